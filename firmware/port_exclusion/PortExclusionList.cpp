// PortExclusionList: waits for the USB driver's protocol and, when the user's "UsbSupport"
// settings ask for it, hands the driver the table of ports to skip.
#include "DxeSupport.h"
#include "Guids.h"
#include "UsbStackProtocol.h"

namespace {

// The ports the USB driver skips: two entries, passed with their count. Entry 0 holds 1 in
// byte 0 and the 16-bit value 0x00FF in bytes 2-3; entry 1 is empty. Constant data of the
// image, so it stays valid for as long as the driver is loaded.
constexpr UINT8 PortSkipEntryCount = 2;
constexpr UINT8 PortSkipTable[PortSkipEntryCount][UsbPortSkipEntrySize] = {
    {0x01, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00},
};
static_assert(sizeof PortSkipTable == 32);
static_assert((PortSkipTable[0][2] | PortSkipTable[0][3] << 8) == 0x00FF);

// "UsbSupport" under SetupVariableGuid: the user's USB settings record.
constexpr UINTN UsbSupportSize = 32;
constexpr UINTN UsbSupportSkipPortsByte = 1;  // 1: hand the USB driver the skip table
constexpr UINT8 UsbSupportSkipPorts = 1;

// Runs at each installation of the USB driver's protocol until one of them finds the settings
// readable; then the event is closed, whether the table was handed over or not.
VOID EFIAPI OnUsbStackInstalled(EFI_EVENT Event, VOID*) {
  EFI_BOOT_SERVICES* bs = DriverGlobals.BootServices;
  VOID* interface = nullptr;
  if (EFI_ERROR(
          bs->LocateProtocol(const_cast<EFI_GUID*>(&UsbStackProtocolGuid), nullptr, &interface)))
    return;
  auto* usbStack = static_cast<UsbStackProtocol*>(interface);

  // A record shorter than its full size reads as zeros past its end, so one too short to hold
  // the setting does not ask for the table.
  UINT8 usbSupport[UsbSupportSize];
  FillBytes(usbSupport, sizeof usbSupport, 0);
  UINTN size = sizeof usbSupport;
  EFI_STATUS status = DriverGlobals.RuntimeServices->GetVariable(
      const_cast<CHAR16*>(u"UsbSupport"), const_cast<EFI_GUID*>(&SetupVariableGuid), nullptr, &size,
      usbSupport);
  if (status != EFI_SUCCESS) return;  // tried again at the next installation

  if (usbSupport[UsbSupportSkipPortsByte] == UsbSupportSkipPorts) {
    // The driver reads the table and does not write it.
    usbStack->SetSkipTable(const_cast<UINT8*>(&PortSkipTable[0][0]), PortSkipEntryCount);
  }
  bs->CloseEvent(Event);
}

}  // namespace

EFI_STATUS EFIAPI PortExclusionListEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  CaptureDriverGlobals(ImageHandle, SystemTable);
  // The callback receives the event; nothing else needs it or the registration.
  EFI_EVENT event = nullptr;
  VOID* registration = nullptr;
  return RegisterProtocolCallback(&UsbStackProtocolGuid, OnUsbStackInstalled, nullptr, &event,
                                  &registration);
}
