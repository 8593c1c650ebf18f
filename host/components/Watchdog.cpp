#include "Watchdog.h"

#include <algorithm>

#include "FirmwareStack.h"
#include "Guids.h"

namespace host::components {

// The one instance the context-free PPI functions reach; the most recently constructed Watchdog
// wins.
Watchdog* Watchdog::active_ = nullptr;

Watchdog::Watchdog()
    // Firmware calls the stand-in on the host stack (FirmwareStack.h).
    : ppi_{host::stack::HostEntry<StartWatchdog>::Call,
           host::stack::HostEntry<CheckWatchdogStatus>::Call,
           host::stack::HostEntry<StopWatchdog>::Call, host::stack::HostEntry<AnnounceReset>::Call},
      descriptor_{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                  &WatchdogTimerPpiGuid, &ppi_} {
  active_ = this;
}

Watchdog::~Watchdog() {
  // Clears the pointer only if it still names this instance, so destroying an older instance
  // leaves a newer one active.
  if (active_ == this) active_ = nullptr;
}

EFI_STATUS Watchdog::Install(const EFI_PEI_SERVICES** PeiServices) const {
  return (*PeiServices)->InstallPpi(PeiServices, &descriptor_);
}

void Watchdog::BoardReset() {
  // Only a live arming expires. After StartWatchdog(10) and then StopWatchdog, status_ keeps its
  // earlier value across the reset.
  if (armed_) status_ = WatchdogStatusExpired;
  armed_ = false;
}

unsigned Watchdog::Count(Call call) const {
  return unsigned(std::count(calls_.begin(), calls_.end(), call));
}

EFI_STATUS EFIAPI Watchdog::StartWatchdog(UINT32 Value) {
  if (active_ == nullptr) return EFI_NOT_READY;
  active_->calls_.push_back(Call::Start);
  active_->armed_ = true;
  active_->seconds_ = Value;
  // A new arming ends any expired or board-set report.
  active_->status_ = WatchdogStatusNothingPending;
  return EFI_SUCCESS;
}

UINT8 EFIAPI Watchdog::CheckWatchdogStatus() {
  // With no instance, this returns nothing-pending, because the function returns a UINT8 status
  // rather than an EFI_STATUS.
  if (active_ == nullptr) return WatchdogStatusNothingPending;
  active_->calls_.push_back(Call::CheckStatus);
  return active_->status_;
}

EFI_STATUS EFIAPI Watchdog::StopWatchdog() {
  if (active_ == nullptr) return EFI_NOT_READY;
  active_->calls_.push_back(Call::Stop);
  // Stopping disarms the timer; how the last boot ended stays readable until the next arming.
  active_->armed_ = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Watchdog::AnnounceReset() {
  if (active_ == nullptr) return EFI_NOT_READY;
  active_->calls_.push_back(Call::AnnounceReset);
  ++active_->resetsAnnounced_;
  return EFI_SUCCESS;
}

}  // namespace host::components
