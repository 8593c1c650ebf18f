#include <gtest/gtest.h>

#include "Watchdog.h"

namespace host::components {
namespace {

TEST(Watchdog, ArmingLiveAtResetIsReportedExpiredOnce) {
  Watchdog dog;
  const WatchdogTimerPpi& ppi = dog.Ppi();
  EXPECT_EQ(ppi.CheckWatchdogStatus(), WatchdogStatusNothingPending);
  EXPECT_EQ(ppi.StartWatchdog(10), EFI_SUCCESS);
  EXPECT_TRUE(dog.Armed());
  EXPECT_EQ(dog.ArmedSeconds(), 10u);

  dog.BoardReset();
  EXPECT_FALSE(dog.Armed());
  EXPECT_EQ(ppi.CheckWatchdogStatus(), WatchdogStatusExpired);
  // Stopping the timer (as the first module of a boot does) leaves the report readable for the
  // modules after it; only a new arming ends it.
  EXPECT_EQ(ppi.StopWatchdog(), EFI_SUCCESS);
  EXPECT_EQ(ppi.CheckWatchdogStatus(), WatchdogStatusExpired);
  ppi.StartWatchdog(10);
  EXPECT_EQ(ppi.CheckWatchdogStatus(), WatchdogStatusNothingPending);
}

TEST(Watchdog, StoppedBeforeResetDoesNotExpire) {
  Watchdog dog;
  dog.Ppi().StartWatchdog(10);
  EXPECT_EQ(dog.Ppi().StopWatchdog(), EFI_SUCCESS);
  dog.BoardReset();
  EXPECT_EQ(dog.Ppi().CheckWatchdogStatus(), WatchdogStatusNothingPending);
  EXPECT_EQ(dog.Ppi().AnnounceReset(), EFI_SUCCESS);
  EXPECT_EQ(dog.ResetsAnnounced(), 1u);
  const std::vector<Watchdog::Call> expected = {Watchdog::Call::Start, Watchdog::Call::Stop,
                                                Watchdog::Call::CheckStatus,
                                                Watchdog::Call::AnnounceReset};
  EXPECT_EQ(dog.Calls(), expected);
}

// A board's watchdog may answer other values than expired; the answer lasts through a stop
// until the firmware arms the watchdog again.
TEST(Watchdog, StatusAnswerFromTheBoardLastsUntilArmedAgain) {
  Watchdog dog;
  dog.SetStatus(0x02);
  EXPECT_EQ(dog.Ppi().CheckWatchdogStatus(), 0x02);
  dog.Ppi().StopWatchdog();
  EXPECT_EQ(dog.Ppi().CheckWatchdogStatus(), 0x02);
  EXPECT_FALSE(dog.Expired());
  dog.Ppi().StartWatchdog(10);
  EXPECT_EQ(dog.Ppi().CheckWatchdogStatus(), WatchdogStatusNothingPending);
}

TEST(Watchdog, InterfaceWithoutAStandInRefusesCalls) {
  WatchdogTimerPpi ppi;
  {
    Watchdog dog;
    ppi = dog.Ppi();
  }
  EXPECT_EQ(ppi.StartWatchdog(1), EFI_NOT_READY);
  EXPECT_EQ(ppi.StopWatchdog(), EFI_NOT_READY);
  EXPECT_EQ(ppi.CheckWatchdogStatus(), WatchdogStatusNothingPending);
}

}  // namespace
}  // namespace host::components
