// A stand-in for the platform's watchdog component: it serves WatchdogTimerPpi to the PEI
// modules and remembers what they asked of it.
//
// The watchdog counts in seconds. An arming that is still live when the board resets counts
// as expired: the next boot's CheckWatchdogStatus reports 1 until StartWatchdog arms it again.
// StopWatchdog only disarms: the status says how the last boot ended, and a module that stops
// the timer early in the boot leaves that answer for the modules after it. The interface functions take no context, so one Watchdog at a time
// serves them; without one they return EFI_NOT_READY (0 for CheckWatchdogStatus).
#pragma once

#include <vector>

#include "Base.h"
#include "PiPei.h"
#include "WatchdogTimerPpi.h"

namespace host::components {

class Watchdog {
 public:
  enum class Call { Start, CheckStatus, Stop, AnnounceReset };

  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Installs WatchdogTimerPpi through the services table.
  EFI_STATUS Install(const EFI_PEI_SERVICES** PeiServices) const;

  const WatchdogTimerPpi& Ppi() const { return ppi_; }
  const EFI_PEI_PPI_DESCRIPTOR& Descriptor() const { return descriptor_; }

  // The board reset: a live arming expires and is reported on the next boot.
  void BoardReset();
  // As if the previous boot had left the watchdog to expire.
  void SetExpired(bool expired) { status_ = expired ? WatchdogStatusExpired : 0; }
  // The answer CheckWatchdogStatus gives until the watchdog is armed again (a board's watchdog
  // may report other values than expired).
  void SetStatus(UINT8 status) { status_ = status; }
  UINT8 Status() const { return status_; }

  bool Armed() const { return armed_; }
  UINT32 ArmedSeconds() const { return seconds_; }
  bool Expired() const { return status_ == WatchdogStatusExpired; }
  unsigned ResetsAnnounced() const { return resetsAnnounced_; }
  const std::vector<Call>& Calls() const { return calls_; }
  unsigned Count(Call call) const;

 private:
  static EFI_STATUS EFIAPI StartWatchdog(UINT32 Value);
  static UINT8 EFIAPI CheckWatchdogStatus();
  static EFI_STATUS EFIAPI StopWatchdog();
  static EFI_STATUS EFIAPI AnnounceReset();

  static Watchdog* active_;

  WatchdogTimerPpi ppi_;
  EFI_PEI_PPI_DESCRIPTOR descriptor_;
  bool armed_ = false;
  UINT32 seconds_ = 0;
  UINT8 status_ = WatchdogStatusNothingPending;
  unsigned resetsAnnounced_ = 0;
  std::vector<Call> calls_;
};

}  // namespace host::components
