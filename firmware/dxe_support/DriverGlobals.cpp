// Service tables of the image, and the protocol-arrival callback built on them.
#include "DxeSupport.h"

DriverGlobalSet DriverGlobals;

void CaptureDriverGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (DriverGlobals.SystemTable != nullptr) return;
  DriverGlobals.SystemTable = SystemTable;
  DriverGlobals.BootServices = SystemTable->BootServices;
  DriverGlobals.RuntimeServices = SystemTable->RuntimeServices;
  DriverGlobals.ImageHandle = ImageHandle;
}

EFI_STATUS RegisterProtocolCallback(const EFI_GUID* Protocol, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID* NotifyContext, EFI_EVENT* Event, VOID** Registration) {
  EFI_BOOT_SERVICES* bs = DriverGlobals.BootServices;
  EFI_STATUS status =
      bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyFunction, NotifyContext, Event);
  if (EFI_ERROR(status)) return status;
  // Not signalled now: only installations after this point run the callback.
  status = bs->RegisterProtocolNotify(const_cast<EFI_GUID*>(Protocol), *Event, Registration);
  if (EFI_ERROR(status)) {
    // An event left open would keep a notify function that may be unloaded with the driver
    // whose entry now fails.
    bs->CloseEvent(*Event);
    *Event = nullptr;
  }
  return status;
}
