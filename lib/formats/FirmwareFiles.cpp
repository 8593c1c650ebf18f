#include "FirmwareFiles.h"

#include "FfsFormat.h"
#include "Guids.h"

namespace formats::fv {

namespace {

// What each entry point needs before it can do its work. Interfaces that a module looks for
// and goes on without (the watchdog PPI, the board-information protocol) are not listed: a
// board without them must still dispatch the module.

// PchEarlyInit reads "Setup" at entry to build its policy; without the variable service it
// would silently run on defaults whatever the user chose.
constexpr DepexOp PchEarlyInitDepex[] = {
    {EFI_DEP_PUSH, EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID},
    {EFI_DEP_END, {}},
};

// SaEarlyInit reads "Setup" and the saved memory variables at entry, and must run after
// PchEarlyInit: that module stops the watchdog at its entry, while SaEarlyInit arms it as the
// failsafe of the memory profile (run the other way round, the stop would disarm it); it also
// leaves the decode ranges open and the boot mode decided. Its completion marker says so.
constexpr DepexOp SaEarlyInitDepex[] = {
    {EFI_DEP_PUSH, EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID},
    {EFI_DEP_PUSH, PchEarlyInitDonePpiGuid},
    {EFI_DEP_AND, {}},
    {EFI_DEP_END, {}},
};

// FboDataSmm's entry locates the SMM base protocol and fails without it.
constexpr DepexOp FboDataSmmDepex[] = {
    {EFI_DEP_PUSH, EFI_SMM_BASE_PROTOCOL_GUID},
    {EFI_DEP_END, {}},
};

// VarDefaultsProvider's entry only installs its protocol; PortExclusionList's only registers a
// notification. Both need nothing but the boot services every driver gets.
constexpr DepexOp NeedsNothing[] = {
    {EFI_DEP_TRUE, {}},
    {EFI_DEP_END, {}},
};

// In volume order, which is the order the dispatchers run the ready ones in.
constexpr FirmwareFile Files[] = {
    {"PchEarlyInit",
     {0xBBCAB0B5, 0x9F2A, 0x4198, {0xB8, 0xA9, 0x32, 0xA4, 0xB5, 0x39, 0x8D, 0xBD}},
     VolumeKind::Pei,
     EFI_FV_FILETYPE_PEIM,
     PchEarlyInitDepex},
    {"SaEarlyInit",
     {0x80F98A69, 0x848A, 0x44CC, {0x9F, 0xE3, 0x79, 0xD0, 0x95, 0x3A, 0xC7, 0x5A}},
     VolumeKind::Pei,
     EFI_FV_FILETYPE_PEIM,
     SaEarlyInitDepex},
    // Loaded by the DXE core, then loads its own copy into SMRAM: a combined SMM/DXE file.
    {"FboDataSmm",
     {0x39B3A13D, 0xCA6C, 0x48F4, {0xA7, 0x16, 0x7E, 0xF3, 0x0E, 0x64, 0xDC, 0x82}},
     VolumeKind::Dxe,
     EFI_FV_FILETYPE_COMBINED_MM_DXE,
     FboDataSmmDepex},
    {"VarDefaultsProvider",
     {0x30874228, 0x6A09, 0x4501, {0xBE, 0x1C, 0x74, 0xB9, 0x29, 0x52, 0x91, 0x70}},
     VolumeKind::Dxe,
     EFI_FV_FILETYPE_DRIVER,
     NeedsNothing},
    {"PortExclusionList",
     {0x927603B6, 0xCDD5, 0x48C9, {0xB7, 0x5F, 0x8B, 0x0C, 0x3B, 0x6E, 0x97, 0x14}},
     VolumeKind::Dxe,
     EFI_FV_FILETYPE_DRIVER,
     NeedsNothing},
};

constexpr bool DistinctGuids() {
  for (std::size_t i = 0; i < std::size(Files); ++i)
    for (std::size_t j = i + 1; j < std::size(Files); ++j)
      if (Files[i].FileGuid == Files[j].FileGuid) return false;
  return true;
}
static_assert(DistinctGuids(), "every firmware file needs its own name GUID");

}  // namespace

std::span<const FirmwareFile> FirmwareFiles() {
  return Files;
}

const FirmwareFile* FindFirmwareFile(std::string_view name) {
  for (const FirmwareFile& f : Files)
    if (name == f.Name) return &f;
  return nullptr;
}

const FirmwareFile* FindFirmwareFile(const EFI_GUID& fileGuid) {
  for (const FirmwareFile& f : Files)
    if (f.FileGuid == fileGuid) return &f;
  return nullptr;
}

}  // namespace formats::fv
