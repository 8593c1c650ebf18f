// A stand-in for the firmware's USB driver in DXE: it installs UsbStackProtocol, whose
// arrival PortExclusionList waits for, and keeps the port skip table it is handed.
#pragma once

#include <optional>
#include <vector>

#include "Base.h"
#include "UefiSystemTable.h"
#include "UsbStackProtocol.h"

namespace host::components {

class UsbDriver {
 public:
  UsbDriver();
  ~UsbDriver();
  UsbDriver(const UsbDriver&) = delete;
  UsbDriver& operator=(const UsbDriver&) = delete;

  // Installs the protocol on a new handle through the boot services (notifications run in
  // the call). Each call is another installation, on a handle of its own, as when the driver
  // starts on another controller or is started again.
  EFI_STATUS Install(EFI_BOOT_SERVICES* BootServices);

  // The entries of the last table handed over (EntryCount × UsbPortSkipEntrySize bytes), or
  // nothing when SetSkipTable was never called.
  const std::optional<std::vector<UINT8>>& SkipTable() const { return skipTable_; }
  unsigned SkipTableCalls() const { return skipTableCalls_; }
  // Calls of the driver's other operations (nothing in this system should make any).
  unsigned OtherCalls() const { return otherCalls_; }

 private:
  static EFI_STATUS EFIAPI SetSkipTable(VOID* SkipTable, UINT8 EntryCount);
  static EFI_STATUS EFIAPI OtherOperation();
  static UsbDriver* active_;

  UsbStackProtocol protocol_{};
  std::optional<std::vector<UINT8>> skipTable_;
  unsigned skipTableCalls_ = 0;
  unsigned otherCalls_ = 0;
};

}  // namespace host::components
