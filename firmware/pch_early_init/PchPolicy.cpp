// PchPolicy: compiled-in defaults, the user's choices from "Setup", and the soft-strap bit.
#include "PchPolicy.h"

#include "ChipsetAccess.h"
#include "Guids.h"
#include "PeiVariable.h"
#include "PiPei.h"

namespace {

// ---- Flash descriptor access (SPI controller registers in the RCBA range) ----

// SPI hardware-sequencing flash status (HSFS), 16-bit, RCBA + 0x3804.
constexpr UINT64 SpiHsfsAddress = 0xFED1F804;
// HSFS bit 14: the flash descriptor is valid, so the observability registers decode it.
constexpr UINT16 SpiHsfsDescriptorValid = 1u << 14;
constexpr UINT16 SpiHsfsNotDecoded = 0xFFFF;  // what a read of an undecoded range returns
// Flash descriptor observability control (FDOC), 32-bit, RCBA + 0x38B0: bits 14..12 select
// the descriptor section, bits 11..2 the dword within it.
constexpr UINT64 SpiFdocAddress = 0xFED1F8B0;
constexpr UINT32 SpiFdocSelectKeepMask = 0xFFFF8003;  // every bit but section and index
constexpr UINT32 SpiFdocSectionPchStraps = 4u << 12;  // section 4: PCH soft straps
constexpr UINT32 SpiFdocDwordIndexShift = 2;
constexpr UINT32 PchStrapDwordIndex = 15;
constexpr UINT32 SpiFdocPchStrap15 =
    SpiFdocSectionPchStraps | (PchStrapDwordIndex << SpiFdocDwordIndexShift);
static_assert(SpiFdocPchStrap15 == 0x0000403C);
static_assert((SpiFdocPchStrap15 & SpiFdocSelectKeepMask) == 0);
// Flash descriptor observability data (FDOD), 32-bit, RCBA + 0x38B4: the selected dword.
constexpr UINT64 SpiFdodAddress = 0xFED1F8B4;
// PCH soft-strap dword 15, bit 14: when clear, the policy's SoftStrapFlag is 1.
constexpr UINT32 PchStrap15Bit14 = 1u << 14;

// The hooks see the variable as sought through the PEI variable PPI.
constexpr UINT8 SetupSoughtThroughVariablePpi = 1;

// ---- Defaults ----

constexpr PchPolicy PchPolicyDefaults = {
    .StrapGatedFlag = 1,
    .RootPortEnable = {1, 1, 1, 1, 1, 1, 1, 1},
    .RootPortSpeed = {},
    .RootPortProbe = {},
    .StateAfterG3 = 2,
    .InfoSelector = 0,
    .UsbConfigure = 0,
    .UsbMode = 3,
    .UsbEnableA = 1,
    .UsbEnableB = 1,
    .UsbPerPortControl = 0,
    .Usb2PortEnable = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    .UsbModeBit2 = 1,
    .UsbModeBit5 = 1,
    .UsbModeBit6 = 0,
    .Usb2PortByteMode = 1,
    .Usb2PortByte = {},
    .Usb3PortByteMode = 1,
    .Usb3PortByte = {},
    .GenerationValue = 0,  // per generation, below
    .SoftStrapFlag = 0,    // from the descriptor; stays 0 when the descriptor is not valid
};

// What depends on the PCH generation: GenerationValue's default and its source byte in Setup.
struct GenerationPolicy {
  PchGeneration Generation;
  UINT8 DefaultGenerationValue;
  UINT16 GenerationValueSource;  // byte offset in SetupData
};

// The last row serves every generation that no row names.
constexpr GenerationPolicy GenerationPolicies[] = {
    {LptH, 0, offsetof(SetupData, PchGenerationValueH)},
    {LptLp, 1, offsetof(SetupData, PchGenerationValueLp)},
    {OtherPch, 0, offsetof(SetupData, PchGenerationValueH)},
};

constexpr const GenerationPolicy& PolicyForGeneration(PchGeneration generation) {
  for (const GenerationPolicy& g : GenerationPolicies)
    if (g.Generation == generation) return g;
  return GenerationPolicies[sizeof(GenerationPolicies) / sizeof(GenerationPolicies[0]) - 1];
}

// ---- Setup overlay ----

// One run of bytes copied unchanged from Setup into the policy.
struct SetupCopy {
  UINT8 PolicyOffset;
  UINT16 SetupOffset;
  UINT8 Count;
};

#define PCH_SETUP_COPY(Field)                                                        \
  SetupCopy {                                                                        \
    offsetof(PchPolicy, Field), offsetof(SetupData, Field), sizeof(PchPolicy::Field) \
  }

constexpr SetupCopy PchSetupCopyMap[] = {
    PCH_SETUP_COPY(StrapGatedFlag),    PCH_SETUP_COPY(RootPortEnable),
    PCH_SETUP_COPY(RootPortSpeed),     PCH_SETUP_COPY(RootPortProbe),
    PCH_SETUP_COPY(StateAfterG3),      PCH_SETUP_COPY(InfoSelector),
    PCH_SETUP_COPY(UsbConfigure),      PCH_SETUP_COPY(UsbMode),
    PCH_SETUP_COPY(UsbEnableA),        PCH_SETUP_COPY(UsbEnableB),
    PCH_SETUP_COPY(UsbPerPortControl), PCH_SETUP_COPY(Usb2PortEnable),
    PCH_SETUP_COPY(UsbModeBit2),       PCH_SETUP_COPY(UsbModeBit5),
    PCH_SETUP_COPY(UsbModeBit6),       PCH_SETUP_COPY(Usb2PortByteMode),
    PCH_SETUP_COPY(Usb2PortByte),      PCH_SETUP_COPY(Usb3PortByteMode),
    PCH_SETUP_COPY(Usb3PortByte),
};

#undef PCH_SETUP_COPY

// The map copies every policy byte exactly once, except GenerationValue (its source depends
// on the generation) and SoftStrapFlag (read from the descriptor), and each run has the same
// width on both sides.
constexpr bool CopyMapCoversPolicy() {
  UINT8 copied[sizeof(PchPolicy)] = {};
  for (const SetupCopy& c : PchSetupCopyMap) {
    if (c.PolicyOffset + c.Count > sizeof(PchPolicy)) return false;
    if (c.SetupOffset + c.Count > sizeof(SetupData)) return false;
    for (UINTN k = 0; k < c.Count; ++k) ++copied[c.PolicyOffset + k];
  }
  for (UINTN i = 0; i < sizeof(PchPolicy); ++i) {
    const bool uncopied =
        i == offsetof(PchPolicy, GenerationValue) || i == offsetof(PchPolicy, SoftStrapFlag);
    if (copied[i] != (uncopied ? 0 : 1)) return false;
  }
  return true;
}
static_assert(CopyMapCoversPolicy());
static_assert(sizeof(PchPolicy::RootPortEnable) == sizeof(SetupData::RootPortEnable));
static_assert(sizeof(PchPolicy::RootPortSpeed) == sizeof(SetupData::RootPortSpeed));
static_assert(sizeof(PchPolicy::RootPortProbe) == sizeof(SetupData::RootPortProbe));
static_assert(sizeof(PchPolicy::Usb2PortEnable) == sizeof(SetupData::Usb2PortEnable));
static_assert(sizeof(PchPolicy::Usb2PortByte) == sizeof(SetupData::Usb2PortByte));
static_assert(sizeof(PchPolicy::Usb3PortByte) == sizeof(SetupData::Usb3PortByte));

// A "Setup" variable may read back shorter than the record. The hooks always receive a whole
// record, so every byte from the returned size on is rewritten here: source bytes of the
// policy get the value the policy holds now (its default), so that the overlay leaves those
// fields alone; every other byte, StrapGateOverride included, becomes 0. No byte past the
// returned size is left as the variable service or the stack had it.
void CompleteShortSetup(SetupData* setup, UINTN returnedSize, const PchPolicy& defaults,
                        const GenerationPolicy& generation) {
  if (returnedSize >= sizeof(SetupData)) return;
  auto* bytes = reinterpret_cast<UINT8*>(setup);
  const auto* policy = reinterpret_cast<const UINT8*>(&defaults);
  for (UINTN i = returnedSize; i < sizeof(SetupData); ++i) bytes[i] = 0;
  for (const SetupCopy& c : PchSetupCopyMap) {
    for (UINTN k = 0; k < c.Count; ++k) {
      if (c.SetupOffset + k >= returnedSize) bytes[c.SetupOffset + k] = policy[c.PolicyOffset + k];
    }
  }
  if (generation.GenerationValueSource >= returnedSize)
    bytes[generation.GenerationValueSource] = defaults.GenerationValue;
}

// Reads "Setup" into buffer. Returns the record for the hooks, or nullptr when the variable
// PPI or the variable is missing or the read fails (a stored variable larger than the record
// fails with EFI_BUFFER_TOO_SMALL).
const SetupData* ReadSetup(const EFI_PEI_SERVICES** PeiServices, SetupData* buffer,
                           const PchPolicy& defaults, const GenerationPolicy& generation) {
  UINTN size = sizeof(SetupData);
  if (EFI_ERROR(ReadPeiVariable(PeiServices, SetupVariableName, &SetupVariableGuid, &size, buffer)))
    return nullptr;
  CompleteShortSetup(buffer, size, defaults, generation);
  return buffer;
}

// Inverse of bit 14 of PCH soft-strap dword 15; 0 when the flash descriptor is not valid, in
// which case neither observability register is touched. HSFS has reserved bits that read 0, so
// all ones means that nothing decodes the SPI registers (RCBA not enabled yet): no descriptor
// to read either.
UINT8 ReadSoftStrapFlag() {
  const UINT16 status = MmioRead16(SpiHsfsAddress);
  if (status == SpiHsfsNotDecoded || (status & SpiHsfsDescriptorValid) == 0) return 0;
  const UINT32 control = MmioRead32(SpiFdocAddress);
  MmioWrite32(SpiFdocAddress, (control & SpiFdocSelectKeepMask) | SpiFdocPchStrap15);
  return (MmioRead32(SpiFdodAddress) & PchStrap15Bit14) == 0 ? 1 : 0;
}

}  // namespace

const PchPolicyHook PchPolicyHookList[] = {
    ApplySetupToPchPolicy,
    nullptr,
};

void ApplySetupToPchPolicy(const EFI_PEI_SERVICES** /*PeiServices*/, PchPolicy* Policy,
                           const SetupData* Setup, UINT8 /*Flag*/) {
  if (Setup == nullptr) return;
  const auto* source = reinterpret_cast<const UINT8*>(Setup);
  auto* target = reinterpret_cast<UINT8*>(Policy);
  for (const SetupCopy& c : PchSetupCopyMap) {
    for (UINTN k = 0; k < c.Count; ++k) target[c.PolicyOffset + k] = source[c.SetupOffset + k];
  }
  if (Setup->StrapGateOverride != 0) Policy->StrapGatedFlag = 0;
  Policy->GenerationValue = source[PolicyForGeneration(GetPchGeneration()).GenerationValueSource];
}

void BuildPchPolicy(const EFI_PEI_SERVICES** PeiServices, PchPolicy* Policy) {
  const GenerationPolicy& generation = PolicyForGeneration(GetPchGeneration());
  *Policy = PchPolicyDefaults;
  Policy->GenerationValue = generation.DefaultGenerationValue;

  SetupData buffer;
  const SetupData* setup = ReadSetup(PeiServices, &buffer, *Policy, generation);
  for (const PchPolicyHook* hook = PchPolicyHookList; *hook != nullptr; ++hook)
    (*hook)(PeiServices, Policy, setup, SetupSoughtThroughVariablePpi);

  Policy->SoftStrapFlag = ReadSoftStrapFlag();
}
