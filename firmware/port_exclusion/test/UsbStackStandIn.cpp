/*
 * Records what a driver sends through UsbStackProtocol. The constructor makes this instance the
 * one active_ points to and fills the interface. Install publishes that interface on the host
 * core. The static callbacks receive no instance pointer, so they record into the active instance.
 */
#include "UsbStackStandIn.h"

#include <cassert>
#include <utility>

#include "Guids.h"

namespace host::components {

UsbStackStandIn* UsbStackStandIn::active_ = nullptr;

UsbStackStandIn::UsbStackStandIn() {
  assert(active_ == nullptr);
  active_ = this;
  for (VOID*& member : interface_.OtherOperations)
    member = reinterpret_cast<VOID*>(&UsbStackStandIn::OtherOperation);
  interface_.SetSkipTable = &UsbStackStandIn::SetSkipTable;
}

UsbStackStandIn::~UsbStackStandIn() {
  active_ = nullptr;
}

EFI_HANDLE UsbStackStandIn::Install(host::dxe::DxeCore& core) {
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(core.InstallProtocol(&handle, UsbStackProtocolGuid, &interface_))) return nullptr;
  return handle;
}

EFI_STATUS EFIAPI UsbStackStandIn::SetSkipTable(VOID* table, UINT8 entryCount) {
  SkipTableCall call{table, entryCount, {}};
  if (table != nullptr) {
    const auto* bytes = static_cast<const UINT8*>(table);
    // Copies the table as it is at the call: entryCount entries of UsbPortSkipEntrySize bytes
    // each, so 2 entries give 32 bytes.
    call.Bytes.assign(bytes, bytes + entryCount * UsbPortSkipEntrySize);
  }
  active_->calls_.push_back(std::move(call));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbStackStandIn::OtherOperation() {
  ++active_->otherCalls_;
  return EFI_SUCCESS;
}

}  // namespace host::components
