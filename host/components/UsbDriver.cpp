/*
 * Simulates the USB driver: its protocol's entries are static functions that reach the most
 * recently constructed UsbDriver through active_. That driver keeps the last skip table and counts
 * calls.
 */
#include "UsbDriver.h"

#include "FirmwareStack.h"
#include "Guids.h"

namespace host::components {

UsbDriver* UsbDriver::active_ = nullptr;

UsbDriver::UsbDriver() {
  // Firmware calls these: entered on the host stack when firmware runs on a stack of its own.
  for (VOID*& op : protocol_.OtherOperations)
    op = reinterpret_cast<VOID*>(&host::stack::HostEntry<OtherOperation>::Call);
  protocol_.SetSkipTable = host::stack::HostEntry<SetSkipTable>::Call;
  // The latest construction wins; the destructor clears active_ only while it still points at this
  // driver.
  active_ = this;
}

UsbDriver::~UsbDriver() {
  if (active_ == this) active_ = nullptr;
}

EFI_STATUS UsbDriver::Install(EFI_BOOT_SERVICES* BootServices) {
  EFI_HANDLE handle = nullptr;
  return BootServices->InstallProtocolInterface(
      &handle, const_cast<EFI_GUID*>(&UsbStackProtocolGuid), EFI_NATIVE_INTERFACE, &protocol_);
}

EFI_STATUS EFIAPI UsbDriver::SetSkipTable(VOID* SkipTable, UINT8 EntryCount) {
  if (active_ == nullptr) return EFI_NOT_READY;
  ++active_->skipTableCalls_;
  // The call is counted even when rejected; a null table with zero entries is accepted and stored
  // as empty.
  if (SkipTable == nullptr && EntryCount != 0) return EFI_INVALID_PARAMETER;
  const auto* bytes = static_cast<const UINT8*>(SkipTable);
  // Replaces any earlier table.
  active_->skipTable_.emplace(bytes, bytes + size_t(EntryCount) * UsbPortSkipEntrySize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbDriver::OtherOperation() {
  if (active_ != nullptr) ++active_->otherCalls_;
  return EFI_UNSUPPORTED;
}

}  // namespace host::components
