// The five modules as firmware files: which volume each goes into, its file name GUID, its
// file type and its dependency expression. The one place these are written down.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "Base.h"
#include "Depex.h"

namespace formats::fv {

enum class VolumeKind {
  Pei,  // executed in place: images rebased to their flash address
  Dxe,  // loaded into memory by the DXE core
};

struct FirmwareFile {
  const char* Name;  // the module name; also the user-interface section
  EFI_GUID FileGuid;
  VolumeKind Volume;
  std::uint8_t FileType;
  std::span<const DepexOp> Depex;
};

std::span<const FirmwareFile> FirmwareFiles();
// The entry of a module by name, or nullptr.
const FirmwareFile* FindFirmwareFile(std::string_view name);
// The module whose file GUID this is, or nullptr.
const FirmwareFile* FindFirmwareFile(const EFI_GUID& fileGuid);

}  // namespace formats::fv
