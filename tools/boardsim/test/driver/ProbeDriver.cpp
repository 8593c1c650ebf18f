// A DXE driver image for the simulator's tests, run in the place of a system driver: on entry
// it writes a non-volatile variable, and, when the variable "BoardSimProbeReset" exists, resets
// the board through the reset control port as a driver that hits a fatal error would.
#include "DxeSupport.h"

namespace {

constexpr EFI_GUID ProbeGuid = {
    0x3A1F0C62, 0x8D47, 0x4E19, {0x9B, 0x2E, 0x64, 0xC1, 0x7A, 0x05, 0xD3, 0x88}};
constexpr UINT32 ProbeAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT16 ResetControlPort = 0xCF9;
constexpr UINT8 ColdReset = 0x06;  // system reset and reset CPU: a cold reset

}  // namespace

EFI_STATUS EFIAPI ProbeDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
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
  return status;
}
