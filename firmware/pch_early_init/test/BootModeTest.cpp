// The boot-mode decision and the warm-reset check, on the virtual board through the PEI
// foundation.
#include <string>
#include <vector>

#include "CommonTypes.h"
#include "Guids.h"
#include "PchBoardFixture.h"
#include "PchEarlyInit.h"

namespace pch_test {
namespace {

// PM1 status and control, general PM configuration 3 and RTC diagnostic status bits.
constexpr uint16_t kWakeStatus = 0x8000;
constexpr uint16_t kButtonOverride = 0x0800;
// Bit 1 of the LPC bridge's register 0xA4 (general PM configuration 3). Arrange sets or clears it
// for the power-failure cases.
constexpr uint16_t kPowerFailure = 0x0002;
constexpr uint8_t kRtcDiagnosticStatus = 0x0E;
// Sleep-type values for PM1 control bits 12..10. 5 << 10 is 0x1400 and 6 << 10 is 0x1800, the S3
// and S4 patterns of PchRegisters.h.
constexpr unsigned kSleepS3 = 5, kSleepS4 = 6;

// One row: the board inputs, and the boot mode DetermineBootMode must publish for them.
struct BootCase {
  const char* Name;
  unsigned SleepType;  // 0: the board did not sleep
  bool Wake;
  bool PowerFailure;
  bool ButtonOverride;
  uint8_t Diagnostic;     // RTC register 0x0E
  EFI_BOOT_MODE Carried;  // what an earlier module left
  EFI_BOOT_MODE Expected;
};

constexpr EFI_BOOT_MODE kFull = BOOT_WITH_FULL_CONFIGURATION;
constexpr EFI_BOOT_MODE kRecovery = BOOT_IN_RECOVERY_MODE;

// Read together, the rows give the precedence. Diagnostic bit 6 or 7 forces default settings over
// every other input. S3 needs its sleep type with wake status, and neither power failure nor
// button override. S4 needs only its sleep type. A carried recovery survives unless S3 or bad CMOS
// wins. Any other carried mode falls back to full configuration.
const BootCase kBootCases[] = {
    {"ColdBoot", 0, false, false, false, 0x00, kFull, kFull},
    {"S3Resume", kSleepS3, true, false, false, 0x00, kFull, BOOT_ON_S3_RESUME},
    {"S3ResumeOverCarriedRecovery", kSleepS3, true, false, false, 0x00, kRecovery,
     BOOT_ON_S3_RESUME},
    {"S3SleepTypeWithoutWake", kSleepS3, false, false, false, 0x00, kFull, kFull},
    {"S4WithWakeClear", kSleepS4, false, false, false, 0x00, kFull, BOOT_ON_S4_RESUME},
    {"CmosChecksumBadOverS3", kSleepS3, true, false, false, 0x40, kFull,
     BOOT_WITH_DEFAULT_SETTINGS},
    {"RtcPowerLostOverS3", kSleepS3, true, false, false, 0x80, kFull, BOOT_WITH_DEFAULT_SETTINGS},
    {"CmosBadOverCarriedRecovery", 0, false, false, false, 0x40, kRecovery,
     BOOT_WITH_DEFAULT_SETTINGS},
    {"RecoveryCarriedOver", 0, false, false, false, 0x00, kRecovery, kRecovery},
    {"CarriedS4IsDropped", 0, false, false, false, 0x00, BOOT_ON_S4_RESUME, kFull},
    {"CarriedFlashUpdateIsDropped", 0, false, false, false, 0x00, BOOT_ON_FLASH_UPDATE, kFull},
    {"CarriedS3IsDropped", 0, false, false, false, 0x00, BOOT_ON_S3_RESUME, kFull},
    {"PowerFailureDefeatsS3", kSleepS3, true, true, false, 0x00, kFull, kFull},
    {"PowerFailureDefeatsS3KeepsRecovery", kSleepS3, true, true, false, 0x00, kRecovery, kRecovery},
    {"PowerFailureAndCmosBad", kSleepS3, true, true, false, 0xC0, kFull,
     BOOT_WITH_DEFAULT_SETTINGS},
    {"ButtonOverrideDefeatsS3", kSleepS3, true, false, true, 0x00, kFull, kFull},
};

class BootModeTest : public PchBoardFixture, public ::testing::WithParamInterface<BootCase> {
 protected:
  // Writes every input the decision reads, so a row takes nothing from an earlier row. Then it
  // empties both logs, so only DetermineBootMode's own calls are checked.
  void Arrange(const BootCase& c) {
    // With SleepType 0 the board's sleep type is left as the fixture set it.
    if (c.SleepType) board.SleptIn(c.SleepType);
    uint32_t pm1 = board.PmRegister(0x00, 2);
    pm1 = c.Wake ? (pm1 | kWakeStatus) : (pm1 & ~kWakeStatus);
    pm1 = c.ButtonOverride ? (pm1 | kButtonOverride) : (pm1 & ~kButtonOverride);
    board.SetPmRegister(0x00, 2, pm1);
    // Read and written as 16 bits, so only the power-failure bit changes.
    const uint32_t genPmCon3 = board.PeekConfig(0, 31, 0, 0xA4, 2);
    board.SetConfig(0, 31, 0, 0xA4, 2,
                    c.PowerFailure ? (genPmCon3 | kPowerFailure) : (genPmCon3 & ~kPowerFailure));
    board.SetCmos(kRtcDiagnosticStatus, c.Diagnostic);
    // Set on the harness directly, so the carried mode never shows up as a SetBootMode call of the
    // module.
    pei.SetBootModeDirect(c.Carried);
    pei.ClearLog();
    board.GetTrace().Clear();
  }

  // The Arguments text of each InstallPpi call, in call order, as the harness names the installed
  // GUIDs.
  std::vector<std::string> InstalledGuids() const {
    std::vector<std::string> out;
    for (const auto& call : pei.CallsOf("InstallPpi")) out.push_back(call.Arguments);
    return out;
  }
};

TEST_P(BootModeTest, DecidesAndPublishes) {
  const BootCase& c = GetParam();
  Arrange(c);

  EXPECT_EQ(DetermineBootMode(Services()), EFI_SUCCESS);

  EXPECT_EQ(pei.BootMode(), c.Expected);
  // The master boot-mode PPI always; the recovery PPI only for a recovery boot, after it.
  std::vector<std::string> expected = {"EFI_PEI_MASTER_BOOT_MODE_PPI"};
  if (c.Expected == BOOT_IN_RECOVERY_MODE) expected.push_back("EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI");
  EXPECT_EQ(InstalledGuids(), expected);
  // Each decision sets the boot mode exactly once.
  EXPECT_EQ(pei.CallsOf("SetBootMode").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootModeTest, ::testing::ValuesIn(kBootCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(BootModeTest, FailingGetBootModeDropsACarriedRecovery) {
  Arrange({"", 0, false, false, false, 0x00, kRecovery, kRecovery});
  // The 1 makes the first GetBootMode call fail. That is the read of the carried mode, so the
  // carried recovery is never seen and the decision falls to full configuration.
  pei.FailService("GetBootMode", EFI_DEVICE_ERROR, 1);

  EXPECT_EQ(DetermineBootMode(Services()), EFI_SUCCESS);

  EXPECT_EQ(pei.BootMode(), kFull);
  EXPECT_EQ(InstalledGuids(), std::vector<std::string>{"EFI_PEI_MASTER_BOOT_MODE_PPI"});
}

// The recovery PPI follows the boot mode read back after it was set: when that read fails, the
// mode the module just set decides, so a recovery boot still gets its PPI and no other does.
TEST_F(BootModeTest, FailingReReadFallsBackOnTheModeJustSet) {
  // A carried recovery and a carried full boot. The fallback must install the recovery PPI for the
  // first and not for the second.
  for (const EFI_BOOT_MODE carried : {kRecovery, kFull}) {
    SCOPED_TRACE(carried);
    // Drops the previous pass's fault. Arrange then clears the logs, so the counts below are per
    // pass.
    pei.ClearFaults();
    Arrange({"", 0, false, false, false, 0x00, carried, carried});
    // The second GetBootMode call, the read-back after SetBootMode, fails.
    pei.FailService("GetBootMode", EFI_DEVICE_ERROR, 2);

    EXPECT_EQ(DetermineBootMode(Services()), EFI_SUCCESS);

    EXPECT_EQ(pei.BootMode(), carried);
    // One read of the carried mode and one read-back.
    EXPECT_EQ(pei.CallsOf("GetBootMode").size(), 2u);
    std::vector<std::string> expected = {"EFI_PEI_MASTER_BOOT_MODE_PPI"};
    if (carried == kRecovery) expected.push_back("EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI");
    EXPECT_EQ(InstalledGuids(), expected);
  }
}

// The S3 tests run in a fixed order and stop at the first that fails.
struct S3TestCase {
  const char* Name;
  bool PowerFailure, ButtonOverride, Wake;
  // Counted in the order the tests run. 1 is the 0xA4 byte alone; 4 is every read, ending with PM1
  // control.
  size_t ReadsBeforeStop;  // configuration and PM1 reads made by IsS3Resume
  bool Result;
};

// Each row fails only the test it names, and every earlier test passes. So the trace must end
// right after that test's read.
const S3TestCase kS3TestCases[] = {
    {"PowerFailure", true, false, true, 1, false},
    {"ButtonOverride", false, true, true, 2, false},
    {"NoWake", false, false, false, 3, false},
    {"AllPass", false, false, true, 4, true},
};

TEST_F(BootModeTest, S3TestsStopAtTheFirstFailure) {
  for (const S3TestCase& t : kS3TestCases) {
    SCOPED_TRACE(t.Name);
    Arrange({"", kSleepS3, t.Wake, t.PowerFailure, t.ButtonOverride, 0, kFull, kFull});

    EXPECT_EQ(IsS3Resume(), t.Result);

    const uint16_t pm1 = static_cast<uint16_t>(board.PmRegister(0x00, 2));
    // The full read sequence. First one byte of config 0xA4, then PM1 status at 0x1800 twice
    // (override, then wake), then PM1 control at 0x1804 for the sleep type.
    const std::vector<Access> all = {CfgRd(1, 31, 0, 0xA4, board.PeekConfig(0, 31, 0, 0xA4, 1)),
                                     IoRd(2, 0x1800, pm1), IoRd(2, 0x1800, pm1),
                                     IoRd(2, 0x1804, board.PmRegister(0x04, 2))};
    // Each row expects the first ReadsBeforeStop entries. For ButtonOverride that is the config
    // byte and one PM1 status read.
    EXPECT_EQ(Accesses(), std::vector<Access>(all.begin(), all.begin() + t.ReadsBeforeStop));
  }
}

TEST_F(BootModeTest, SleepTypeTestsAndCmosHealth) {
  board.SleptIn(kSleepS4);
  // Clearing PM1 status also clears wake status, which S3 requires and S4 does not.
  board.SetPmRegister(0x00, 2, 0);  // S4 needs no wake status
  EXPECT_TRUE(IsS4Resume());
  // On the same board, the S4 sleep type with no wake fails the S3 test.
  EXPECT_FALSE(IsS3Resume());
  board.SleptIn(kSleepS3);
  EXPECT_FALSE(IsS4Resume());

  // 0x3F sets bits 0 to 5. Only bits 6 and 7 make CMOS bad, as the boot cases with 0x40 and 0x80
  // show.
  board.SetCmos(kRtcDiagnosticStatus, 0x3F);  // other diagnostic bits do not count
  board.GetTrace().Clear();
  EXPECT_FALSE(IsCmosBad());
  // Index 0x0E with bit 7 set: NMI stays disabled.
  EXPECT_EQ(Accesses(), (std::vector<Access>{IoWr(1, 0x70, 0x8E), IoRd(1, 0x71, 0x3F)}));
  // Bit 7 alone is enough.
  board.SetCmos(kRtcDiagnosticStatus, 0x80);
  EXPECT_TRUE(IsCmosBad());
}

// ---- Warm-reset check ----

constexpr uint32_t kPm1SciEnable = 0x0001;
// Matched as exactly four bytes; the variable read asks for DataSize=4.
const std::vector<UINT8> kMarker = {0x52, 0x57, 0x73, 0x49};  // "RWsI"

// ExpectRead tells whether the check reads the variable at all.
struct WarmCase {
  const char* Name;
  EFI_BOOT_MODE Mode;
  bool Present;
  std::vector<UINT8> Data;
  bool ExpectRead;
  EFI_BOOT_MODE Expected;
};

// Only the exact four-byte marker on an S3 resume turns the boot into a full boot. An eight-byte
// variable, a two-byte one, a changed last byte or no variable keep S3. Every other mode is left
// alone, without a read.
const WarmCase kWarmCases[] = {
    {"MarkerOnS3", BOOT_ON_S3_RESUME, true, kMarker, true, kFull},
    {"OtherValueOnS3", BOOT_ON_S3_RESUME, true, {0x52, 0x57, 0x73, 0x48}, true, BOOT_ON_S3_RESUME},
    {"OversizedMarkerOnS3",
     BOOT_ON_S3_RESUME,
     true,
     {0x52, 0x57, 0x73, 0x49, 0, 0, 0, 0},
     true,
     BOOT_ON_S3_RESUME},
    {"ShortVariableOnS3", BOOT_ON_S3_RESUME, true, {0x52, 0x57}, true, BOOT_ON_S3_RESUME},
    {"NoVariableOnS3", BOOT_ON_S3_RESUME, false, {}, true, BOOT_ON_S3_RESUME},
    {"MarkerOnFullBoot", kFull, true, kMarker, false, kFull},
    {"MarkerOnRecovery", kRecovery, true, kMarker, false, kRecovery},
    {"MarkerOnS4", BOOT_ON_S4_RESUME, true, kMarker, false, BOOT_ON_S4_RESUME},
    {"MarkerOnDefaults", BOOT_WITH_DEFAULT_SETTINGS, true, kMarker, false,
     BOOT_WITH_DEFAULT_SETTINGS},
};

class WarmResetCheckTest : public PchBoardFixture, public ::testing::WithParamInterface<WarmCase> {
 protected:
  // S3 sleep type in PM1 control, with SCI enable to show that other bits stay.
  void Arrange(const WarmCase& c) {
    // Adds SCI enable to the S3 sleep type, so the check's clear of the sleep type can be told
    // apart from a whole-register write.
    board.SleptIn(kSleepS3);
    board.SetPmRegister(0x04, 4, board.PmRegister(0x04, 4) | kPm1SciEnable);
    if (c.Present)
      nvram.Put(u"SbWarmResetVar", SbWarmResetVarGuid,
                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, c.Data);
    pei.SetBootModeDirect(c.Mode);
    // Registers OnWarmResetCheck for the check-point GUID before the logs are cleared, so the
    // registration is not counted.
    EXPECT_EQ(pei.NotifyPpi(&WarmResetCheckNotifyDescriptor), EFI_SUCCESS);
    pei.ClearLog();
    board.GetTrace().Clear();
  }

  // Another module reaches the warm-reset check point.
  void ReachCheckPoint() {
    // A descriptor with no interface; only its GUID matters for firing the notification.
    static const EFI_PEI_PPI_DESCRIPTOR kCheckPoint = {
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &WarmResetCheckPpiGuid,
        nullptr};
    EXPECT_EQ(pei.InstallPpi(&kCheckPoint), EFI_SUCCESS);
  }
};

TEST_P(WarmResetCheckTest, MarkerTurnsOnlyS3IntoAFullBoot) {
  const WarmCase& c = GetParam();
  Arrange(c);
  // Captured after Arrange. It is the value the check must read, and the value that must stay when
  // nothing changes.
  const uint32_t control = board.PmRegister(0x04, 4);

  ReachCheckPoint();

  EXPECT_EQ(pei.BootMode(), c.Expected);
  const auto reads = pei.CallsOf("GetVariable");
  // ASSERT rather than EXPECT, because reads[0] is indexed below.
  ASSERT_EQ(reads.size(), c.ExpectRead ? 1u : 0u);
  if (c.ExpectRead) {
    EXPECT_NE(reads[0].Arguments.find("Name=SbWarmResetVar"), std::string::npos);
    EXPECT_NE(reads[0].Arguments.find("DataSize=4"), std::string::npos);
  }
  // No boot-mode PPI is installed again.
  EXPECT_EQ(pei.CallsOf("InstallPpi").size(), 1u);  // the check point itself
  // Worked example: control 0x1401 (S3 type 0x1400 plus SCI enable) AND 0xFFFFE3FF clears bits
  // 12..10 and leaves 0x0001.
  if (c.Expected == kFull && c.Mode == BOOT_ON_S3_RESUME) {
    // Sleep type cleared by a 32-bit read-modify-write; the other bits stay.
    EXPECT_EQ(Accesses(), (std::vector<Access>{IoRd(4, 0x1804, control),
                                               IoWr(4, 0x1804, control & 0xFFFFE3FF)}));
    EXPECT_EQ(board.PmRegister(0x04, 4), kPm1SciEnable);
  } else {
    // Without an S3-to-full change there is no PM1 access at all, not even the read.
    EXPECT_TRUE(Accesses().empty());
    EXPECT_EQ(board.PmRegister(0x04, 4), control);
  }
  // The variable is left as it was.
  if (c.Present) {
    EXPECT_EQ(nvram.Find(u"SbWarmResetVar", SbWarmResetVarGuid)->Data, c.Data);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WarmResetCheckTest, ::testing::ValuesIn(kWarmCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(WarmResetCheckTest, WithoutTheVariablePpiTheResumeStaysS3) {
  Arrange(kWarmCases[0]);
  // Hiding the read-only variable PPI leaves the check nothing to read the marker with.
  pei.HidePpi(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);

  ReachCheckPoint();

  EXPECT_EQ(pei.BootMode(), BOOT_ON_S3_RESUME);
  EXPECT_TRUE(pei.CallsOf("GetVariable").empty());
  EXPECT_TRUE(Accesses().empty());
}

}  // namespace
}  // namespace pch_test
