// A stand-in for the firmware's USB driver: installs UsbStackProtocol on the host DXE core and
// records what reaches its SetSkipTable. SetSkipTable is called without the interface pointer,
// so only one stand-in may exist at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "DxeCore.h"
#include "UsbStackProtocol.h"

namespace host::components {

class UsbStackStandIn {
 public:
  struct SkipTableCall {
    const VOID* Table;
    UINT8 EntryCount;
    std::vector<UINT8> Bytes;  // the EntryCount entries, as they were at the call
  };

  UsbStackStandIn();
  ~UsbStackStandIn();
  UsbStackStandIn(const UsbStackStandIn&) = delete;
  UsbStackStandIn& operator=(const UsbStackStandIn&) = delete;

  // Installs the protocol on a new handle, as the USB driver does when it starts; returns the
  // handle (nullptr when the installation failed).
  EFI_HANDLE Install(host::dxe::DxeCore& core);

  UsbStackProtocol* Interface() { return &interface_; }
  const std::vector<SkipTableCall>& SkipTableCalls() const { return calls_; }
  // Calls through any member other than SetSkipTable.
  size_t OtherCalls() const { return otherCalls_; }

 private:
  static EFI_STATUS EFIAPI SetSkipTable(VOID* table, UINT8 entryCount);
  static EFI_STATUS EFIAPI OtherOperation();
  static UsbStackStandIn* active_;

  UsbStackProtocol interface_{};
  std::vector<SkipTableCall> calls_;
  size_t otherCalls_ = 0;
};

}  // namespace host::components
