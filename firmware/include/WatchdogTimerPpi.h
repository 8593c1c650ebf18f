// WatchdogTimerPpi: the interface of the platform's watchdog component, located by the PEI
// modules under WatchdogTimerPpiGuid. None of its functions receives the services table or
// the interface itself.
#pragma once

#include "Base.h"

// Arms the watchdog; the unit of Value belongs to the component.
typedef EFI_STATUS(EFIAPI* WatchdogStartFunction)(UINT32 Value);
// 0 nothing pending, 1 the previous arming expired.
typedef UINT8(EFIAPI* WatchdogCheckStatusFunction)();
typedef EFI_STATUS(EFIAPI* WatchdogStopFunction)();
// Tells the component that the firmware is about to reset the system.
typedef EFI_STATUS(EFIAPI* WatchdogAnnounceResetFunction)();

inline constexpr UINT8 WatchdogStatusNothingPending = 0;
inline constexpr UINT8 WatchdogStatusExpired = 1;

struct WatchdogTimerPpi {
  WatchdogStartFunction StartWatchdog;
  WatchdogCheckStatusFunction CheckWatchdogStatus;
  WatchdogStopFunction StopWatchdog;
  WatchdogAnnounceResetFunction AnnounceReset;
};

#if defined(__i386__)
static_assert(offsetof(WatchdogTimerPpi, StartWatchdog) == 0);
static_assert(offsetof(WatchdogTimerPpi, CheckWatchdogStatus) == 4);
static_assert(offsetof(WatchdogTimerPpi, StopWatchdog) == 8);
static_assert(offsetof(WatchdogTimerPpi, AnnounceReset) == 12);
static_assert(sizeof(WatchdogTimerPpi) == 16);
#endif
