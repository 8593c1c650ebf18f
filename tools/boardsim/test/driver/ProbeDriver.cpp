// A DXE driver image for the simulator's tests, run in the place of a system driver: on entry
// it writes a non-volatile variable, and, when the variable "BoardSimProbeReset" exists, resets
// the board through the reset control port as a driver that hits a fatal error would. When
// "BoardSimProbeSmm" exists it then registers itself into SMM, and its SMRAM copy hands the SMM
// core a configuration table outside SMRAM, as a driver that crosses the SMRAM boundary would.
#include "DxeSupport.h"
#include "Guids.h"

namespace {

constexpr EFI_GUID ProbeGuid = {
    0x3A1F0C62, 0x8D47, 0x4E19, {0x9B, 0x2E, 0x64, 0xC1, 0x7A, 0x05, 0xD3, 0x88}};
constexpr UINT32 ProbeAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT16 ResetControlPort = 0xCF9;
constexpr UINT8 ColdReset = 0x06;  // system reset and reset CPU: a cold reset

// The SMRAM copy: the system table lies outside SMRAM.
EFI_STATUS EFIAPI ProbeInSmm(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  return SmmRegistration.Smst->SmmInstallConfigurationTable(
      SmmRegistration.Smst, const_cast<EFI_GUID*>(&ProbeGuid), SystemTable, 0);
}

bool RunsInSmm(EFI_SYSTEM_TABLE* SystemTable) {
  VOID* smmBase = nullptr;
  BOOLEAN inSmm = FALSE;
  if (EFI_ERROR(SystemTable->BootServices->LocateProtocol(
          const_cast<EFI_GUID*>(&EFI_SMM_BASE_PROTOCOL_GUID), nullptr, &smmBase)))
    return false;
  auto* base = static_cast<EFI_SMM_BASE_PROTOCOL*>(smmBase);
  return !EFI_ERROR(base->InSmm(base, &inSmm)) && inSmm;
}

}  // namespace

EFI_STATUS EFIAPI ProbeDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (RunsInSmm(SystemTable))
    return RegisterSelfInSmm(ImageHandle, SystemTable, ProbeInSmm, nullptr);
  CaptureDriverGlobals(ImageHandle, SystemTable);
  UINT8 written[4] = {0xB0, 0xA2, 0xD5, 0x17};
  const EFI_STATUS status = DriverGlobals.RuntimeServices->SetVariable(
      const_cast<CHAR16*>(u"BoardSimProbe"), const_cast<EFI_GUID*>(&ProbeGuid), ProbeAttributes,
      sizeof written, written);
  UINT8 flag = 0;
  UINTN size = sizeof flag;
  if (DriverGlobals.RuntimeServices->GetVariable(const_cast<CHAR16*>(u"BoardSimProbeReset"),
                                                 const_cast<EFI_GUID*>(&ProbeGuid), nullptr, &size,
                                                 &flag) == EFI_SUCCESS)
    PortWrite8(ResetControlPort, ColdReset);
  size = sizeof flag;
  if (DriverGlobals.RuntimeServices->GetVariable(const_cast<CHAR16*>(u"BoardSimProbeSmm"),
                                                 const_cast<EFI_GUID*>(&ProbeGuid), nullptr, &size,
                                                 &flag) == EFI_SUCCESS)
    return RegisterSelfInSmm(ImageHandle, SystemTable, ProbeInSmm, nullptr);
  return status;
}
