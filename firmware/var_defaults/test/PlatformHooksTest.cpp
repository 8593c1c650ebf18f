#include <optional>
#include <string>
#include <vector>

#include "SetupDefaultImage.h"
#include "VarDefaultsFixture.h"

namespace {

using host::components::BoardInfoStandIn;

// The board as the probe meets it: its first OEM string, its system version (none: no
// system-information structure) and its "CNFG" variable (none: not in NVRAM).
struct BoardFacts {
  std::optional<std::string> Oem1{};  // none: an OEM-strings structure without strings
  std::optional<std::string> Version{};
  std::optional<std::vector<UINT8>> Cnfg{};
  UINT8 VersionNumber = 3;  // the Version field of the system information
};

std::vector<UINT8> Cnfg(size_t size, std::optional<UINT8> byte250) {
  std::vector<UINT8> v(size, 0x20);
  if (byte250 && size > 250) v[250] = *byte250;
  return v;
}

class PlatformHooksTest : public VarDefaultsTest {
 protected:
  void SetBoard(const BoardFacts& f) {
    boardInfo_.SetStructure(
        11, BoardInfoStandIn::OemStrings(f.Oem1 ? std::vector<std::string>{*f.Oem1, "second"}
                                                : std::vector<std::string>{}));
    if (f.Version)
      boardInfo_.SetStructure(1, BoardInfoStandIn::SystemInformation(*f.Version, f.VersionNumber));
    if (f.Cnfg) store_.Put(u"CNFG", CnfgVariableGuid, 7, *f.Cnfg);
  }

  // Installs the board information, loads the driver and runs the probe with a first call.
  void Probe(const BoardFacts& f) {
    SetBoard(f);
    InstallBoardInfo();
    ASSERT_NE(Load(), nullptr);
    EXPECT_EQ(Default(u"Timeout", SetupVariableGuid), (std::vector<UINT8>{1, 0}));
  }

  // A board whose probe sets no flag and reads no "CNFG": the flags are the block's own.
  void WithFlags(UINT8 oemFlag, UINT8 profileFlag) {
    boardInfo_.Config()[OemStringFlag] = oemFlag;
    boardInfo_.Config()[ProfileFlag] = profileFlag;
    Probe({});
  }

  unsigned MsrReads() {
    unsigned n = 0;
    for (const auto& r : board().GetTrace().Select({{host::board::AccessKind::MsrRead}})) {
      if (r.address == 0x1A2) n += r.count;
    }
    return n;
  }
};

// ---- The probe ----

TEST_F(PlatformHooksTest, FirstCallProbesOnceWhateverTheVariableAndEditsNothingElse) {
  Probe({"ABCDEJ,12345678W", std::nullopt, std::nullopt});
  EXPECT_EQ(Flag(OemStringFlag), 2);
  EXPECT_EQ(Flag(OemStringFlagMirror), 2);
  EXPECT_EQ(Flag(ProfileFlag), 1);
  EXPECT_EQ(boardInfo_.Reads(11), 1u);
  EXPECT_EQ(core_.CountCalls("GetVariable"), 1u);

  // Later calls do not probe again, even when the board changes its mind.
  boardInfo_.Config()[ProfileFlag] = 0;
  Default(u"Setup", SetupVariableGuid);
  Default(u"Timeout", OtherVendorGuid);
  EXPECT_EQ(boardInfo_.Reads(11), 1u);
  EXPECT_EQ(core_.CountCalls("LocateProtocol"), 1u);
  EXPECT_EQ(core_.CountCalls("GetVariable"), 1u);
  EXPECT_EQ(Flag(ProfileFlag), 0);
}

TEST_F(PlatformHooksTest, WithoutBoardInfoNothingIsEditedAndTheProbeIsRetried) {
  SetBoard({"ABCDEJ", std::nullopt, Cnfg(256, 'A')});
  ASSERT_NE(Load(), nullptr);
  EXPECT_EQ(Default(u"NetworkStackVar", NetworkStackVarGuid), (std::vector<UINT8>{0, 1, 1, 0}));
  EXPECT_EQ(Default(u"Setup", SetupVariableGuid)[47], 1);
  EXPECT_EQ(core_.CountCalls("LocateProtocol"), 2u);
  EXPECT_EQ(boardInfo_.Reads(11), 0u);

  InstallBoardInfo();
  std::vector<UINT8> setup = Default(u"Setup", SetupVariableGuid);
  EXPECT_EQ(setup[47], 0);   // the OEM-string test fired
  EXPECT_EQ(setup[101], 1);  // "CNFG" byte 250 'A': the alternative profile
  EXPECT_EQ(boardInfo_.Reads(11), 1u);
}

TEST_F(PlatformHooksTest, NoOemStringsEndsTheProbeBeforeCnfg) {
  boardInfo_.Config()[ProfileFlag] = 1;  // left by the block's owner
  Probe({std::nullopt, std::nullopt, Cnfg(256, 'A')});
  EXPECT_EQ(Flag(OemStringFlag), 0);
  EXPECT_EQ(Flag(OemStringFlagMirror), 0);
  EXPECT_EQ(core_.CountCalls("GetVariable"), 0u);
  // Setup follows the flags the block already holds.
  EXPECT_EQ(Default(u"Setup", SetupVariableGuid)[137], 1);
}

TEST_F(PlatformHooksTest, FailedOemStringsReadEndsTheProbe) {
  // Too big for the 200-byte buffer: the read fails.
  boardInfo_.SetStructure(11, BoardInfoStandIn::OemStrings({std::string(250, 'J')}));
  store_.Put(u"CNFG", CnfgVariableGuid, 7, Cnfg(256, 'A'));
  InstallBoardInfo();
  ASSERT_NE(Load(), nullptr);
  Default(u"Timeout", SetupVariableGuid);
  EXPECT_EQ(boardInfo_.Reads(11), 1u);
  EXPECT_EQ(Flag(OemStringFlag), 0);
  EXPECT_EQ(Flag(ProfileFlag), 0);
  EXPECT_EQ(core_.CountCalls("GetVariable"), 0u);
}

// Board information installed without an interface is none: nothing is read or edited until
// a real one comes.
TEST_F(PlatformHooksTest, BoardInfoWithoutAnInterfaceCountsAsAbsent) {
  SetBoard({"ABCDEJ"});
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(core_.InstallProtocol(&handle, BoardInfoProtocolGuid, nullptr), EFI_SUCCESS);
  ASSERT_NE(Load(), nullptr);
  EXPECT_EQ(Default(u"Setup", SetupVariableGuid)[47], 1);
  EXPECT_EQ(boardInfo_.Reads(11), 0u);

  ASSERT_EQ(core_.UninstallProtocol(handle, BoardInfoProtocolGuid, nullptr), EFI_SUCCESS);
  InstallBoardInfo();
  EXPECT_EQ(Default(u"Setup", SetupVariableGuid)[47], 0);
  EXPECT_EQ(boardInfo_.Reads(11), 1u);
}

// A board-support driver that falls short is used as far as it goes.
struct ShortfallCase {
  const char* What;
  void (BoardInfoStandIn::*Shortfall)();
  std::string Oem1;
  unsigned Reads;      // of the OEM strings
  unsigned CnfgReads;  // GetVariable calls
  UINT8 Byte47;        // of Setup as handed out: 0 once the OEM-string test fired
};

class ShortfallTest : public PlatformHooksTest,
                      public ::testing::WithParamInterface<ShortfallCase> {};

TEST_P(ShortfallTest, ProbeAndEditsUseWhatIsThere) {
  (boardInfo_.*GetParam().Shortfall)();
  Probe({GetParam().Oem1});
  EXPECT_EQ(boardInfo_.Reads(11), GetParam().Reads);
  EXPECT_EQ(core_.CountCalls("GetVariable"), GetParam().CnfgReads);
  EXPECT_EQ(Default(u"Setup", SetupVariableGuid)[47], GetParam().Byte47);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, ShortfallTest,
    ::testing::Values(
        ShortfallCase{"no SMBIOS reader: no probe", &BoardInfoStandIn::DropReader, "ABCDEJ", 0, 0,
                      1},
        // The flags read as 0 and go nowhere: the standard profile, the OEM-string byte set.
        ShortfallCase{"no configuration block", &BoardInfoStandIn::DropConfigBlock, "ABCDEJ", 1, 1,
                      1},
        // 200 bytes are read of a structure of more, and the unterminated string is read to
        // their end (an address sanitizer sees any read beyond).
        ShortfallCase{"reader that reports more than it copied", &BoardInfoStandIn::OverstateSizes,
                      "ABCDEJ" + std::string(300, 'x'), 1, 1, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- The OEM-string test ----

struct OemCase {
  const char* What;
  BoardFacts Facts;
  UINT8 Expected;  // OemStringFlag and its mirror
};

class OemStringTest : public PlatformHooksTest, public ::testing::WithParamInterface<OemCase> {};

TEST_P(OemStringTest, SetsTheFlagAndTheSetupByte) {
  Probe(GetParam().Facts);
  EXPECT_EQ(Flag(OemStringFlag), GetParam().Expected);
  EXPECT_EQ(Flag(OemStringFlagMirror), GetParam().Expected);
  EXPECT_EQ(Default(u"Setup", SetupVariableGuid)[47], GetParam().Expected == 2 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, OemStringTest,
    ::testing::Values(OemCase{"J", {"ABCDEJ"}, 2},
                      OemCase{"N with a PZ version", {"ABCDEN", "PZ-07"}, 0},
                      OemCase{"N with another version", {"ABCDEN", "PA-07"}, 2},
                      OemCase{"N with the version P alone", {"ABCDEN", "P"}, 2},
                      OemCase{"N with the version number on string 1", {"ABCDEN", "PZ", {}, 1}, 2},
                      OemCase{"N with the version number 0", {"ABCDEN", "PZ", {}, 0}, 2},
                      OemCase{
                          "N with a version number past the strings", {"ABCDEN", "PZ", {}, 9}, 2},
                      OemCase{"N without system information", {"ABCDEN"}, 2},
                      OemCase{"another letter", {"ABCDEK"}, 0},
                      OemCase{"J elsewhere", {"JJJJJ"}, 0}, OemCase{"lower-case j", {"ABCDEj"}, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- The configuration test ----

struct ProfileCase {
  const char* What;
  BoardFacts Facts;
  UINT8 Expected;  // ProfileFlag
};

class ProfileTest : public PlatformHooksTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileTest, SetsTheProfileFlag) {
  Probe(GetParam().Facts);
  EXPECT_EQ(Flag(ProfileFlag), GetParam().Expected);
}

// The comma text of "A,12345678W" is 10 characters long, its tenth 'W'.
INSTANTIATE_TEST_SUITE_P(
    Boards, ProfileTest,
    ::testing::Values(
        ProfileCase{"CNFG X", {"A,12345678W", {}, Cnfg(256, 'X')}, 0},
        ProfileCase{"CNFG Y", {"A,12345678W", {}, Cnfg(256, 'Y')}, 0},
        ProfileCase{"CNFG other", {"ABCDEF", {}, Cnfg(256, 'A')}, 1},
        ProfileCase{"CNFG zero", {"ABCDEF", {}, Cnfg(256, 0)}, 1},
        ProfileCase{"CNFG of 100 bytes", {"ABCDEF", {}, Cnfg(100, {})}, 1},
        ProfileCase{"CNFG of 251 bytes", {"ABCDEF", {}, Cnfg(251, 'X')}, 0},
        ProfileCase{"CNFG unset, W", {"A,12345678W", {}, Cnfg(256, 0xFF)}, 1},
        ProfileCase{"CNFG unset, comma text of 9", {"A,1234567W", {}, Cnfg(256, 0xFF)}, 0},
        ProfileCase{"CNFG unset, W not tenth", {"A,123456789W", {}, Cnfg(256, 0xFF)}, 0},
        ProfileCase{"CNFG of 300 bytes, R", {"AB,12345678R", {}, Cnfg(300, 'X')}, 1},
        ProfileCase{"CNFG of 300 bytes, no comma", {"ABCDEFGHIJKLW", {}, Cnfg(300, 'X')}, 0},
        ProfileCase{"no CNFG, P", {"ABCDEN,12345678P,more", "PZ"}, 1},
        ProfileCase{"no CNFG, V", {"A,12345678V"}, 1},
        ProfileCase{"no CNFG, other letter", {"A,12345678Q"}, 0},
        ProfileCase{"no CNFG, first comma decides", {"A,1234,23456789W"}, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- Edits of the defaults ----

// Setup bytes that follow the flags: {offset, standard profile, alternative profile}.
struct SetupByte {
  size_t Offset;
  UINT8 Standard, Alternative;
};
constexpr SetupByte kProfileBytes[] = {{29, 1, 1},   {101, 2, 1},  {134, 1, 1},  {137, 0, 1},
                                       {1083, 2, 1}, {1084, 1, 2}, {1085, 1, 2}, {1086, 1, 2},
                                       {504, 3, 3},  {22, 1, 1},   {213, 8, 8}};

TEST_F(PlatformHooksTest, StandardProfileHandsOutSetupAsStored) {
  WithFlags(0, 0);
  std::vector<UINT8> setup = Default(u"Setup", SetupVariableGuid);
  EXPECT_TRUE(std::equal(setup.begin(), setup.end(), SetupDefaultImage));
}

TEST_F(PlatformHooksTest, AlternativeProfileRewritesItsBytesOnly) {
  WithFlags(2, 1);
  std::vector<UINT8> setup = Default(u"Setup", SetupVariableGuid);
  std::vector<UINT8> expected(SetupDefaultImage, SetupDefaultImage + SetupDataSize);
  for (const SetupByte& b : kProfileBytes) expected[b.Offset] = b.Alternative;
  expected[47] = 0;
  EXPECT_EQ(setup, expected);
}

TEST_F(PlatformHooksTest, SetupEditsNeedTheSetupGuid) {
  WithFlags(2, 1);
  std::vector<UINT8> setup = Default(u"Setup", OtherVendorGuid);
  EXPECT_TRUE(std::equal(setup.begin(), setup.end(), SetupDefaultImage));
}

TEST_F(PlatformHooksTest, NetworkStackByteFollowsTheProfileUnderItsGuidOnly) {
  struct Case {
    UINT8 Profile;
    const EFI_GUID* Guid;
    UINT8 Byte0;
  };
  for (const Case& c : {Case{0, &NetworkStackVarGuid, 1}, Case{1, &NetworkStackVarGuid, 0},
                        Case{0, &OtherVendorGuid, 0}, Case{0, &SetupVariableGuid, 0}}) {
    boardInfo_.Config()[ProfileFlag] = c.Profile;
    if (protocol_ == nullptr) WithFlags(0, c.Profile);
    std::vector<UINT8> v = Default(u"NetworkStackVar", *c.Guid);
    EXPECT_EQ(v, (std::vector<UINT8>{c.Byte0, 1, 1, 0})) << int(c.Profile);
  }
}

TEST_F(PlatformHooksTest, SecureBootByteFollowsTheProfileUnderAnyGuid) {
  WithFlags(0, 0);
  for (const EFI_GUID& guid : {SetupVariableGuid, NetworkStackVarGuid, OtherVendorGuid}) {
    for (UINT8 profile : {0, 1}) {
      boardInfo_.Config()[ProfileFlag] = profile;
      EXPECT_EQ(Default(u"SecureBootSetup", guid),
                (std::vector<UINT8>{UINT8(profile == 0 ? 1 : 0), 0, 0, 0, 4, 4, 4}));
    }
  }
}

// "S" begins both "Setup" and "SecureBootSetup": the Setup default comes back with both edits.
TEST_F(PlatformHooksTest, NameThatBeginsSetupAndSecureBootGetsBothEdits) {
  WithFlags(0, 1);
  std::vector<UINT8> setup = Default(u"S", SetupVariableGuid);
  ASSERT_EQ(setup.size(), SetupDataSize);
  EXPECT_EQ(setup[0], 0);    // SecureBootSetup byte 0 for the alternative profile
  EXPECT_EQ(setup[101], 1);  // Setup edit
  boardInfo_.Config()[ProfileFlag] = 0;
  setup = Default(u"S", SetupVariableGuid);
  EXPECT_EQ(setup[0], 1);
  EXPECT_EQ(setup[101], 2);
}

// A default asked for without a vendor GUID gets none of the edits that name a GUID (Setup's,
// the temperature target's, NetworkStackVar's); SecureBootSetup's names none.
TEST_F(PlatformHooksTest, DefaultAskedForWithoutAGuidGetsOnlyEditsThatNameNone) {
  WithFlags(2, 1);
  board().GetTrace().Clear();
  auto get = [&](std::u16string name) {
    std::vector<UINT8> data(4096, kUntouched);
    UINTN size = data.size();
    EXPECT_EQ(protocol_->GetVariableDefault(core_.SystemTable(), name.data(), nullptr, &size,
                                            data.data()),
              EFI_SUCCESS);
    data.resize(size);
    return data;
  };
  std::vector<UINT8> setup = get(u"Setup");
  EXPECT_TRUE(std::equal(setup.begin(), setup.end(), SetupDefaultImage));
  EXPECT_EQ(MsrReads(), 0u);
  boardInfo_.Config()[ProfileFlag] = 0;
  EXPECT_EQ(get(u"NetworkStackVar"), (std::vector<UINT8>{0, 1, 1, 0}));
  EXPECT_EQ(get(u"SecureBootSetup"), (std::vector<UINT8>{1, 0, 0, 0, 4, 4, 4}));
}

TEST_F(PlatformHooksTest, EveryFlagAccessAsksForTheBlockAfresh) {
  WithFlags(0, 0);
  const unsigned before = boardInfo_.ConfigCalls();
  Default(u"Setup", SetupVariableGuid);
  EXPECT_GE(boardInfo_.ConfigCalls(), before + 2);  // the profile and the OEM-string flags
}

// Bytes that the factory image holds at the value the edit would give them, shown on a record
// that holds others; an empty record is left alone. BoardProfileHook, called directly, keeps
// the interface it found in this executable's data for the rest of the program: it gets one
// that lives as long.
TEST_F(PlatformHooksTest, EditsKeepToTheRecordTheyAreGiven) {
  static BoardInfoStandIn* const board = new BoardInfoStandIn();
  board->MakeActive();
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(core_.InstallProtocol(&handle, BoardInfoProtocolGuid, board->Interface()), EFI_SUCCESS);
  auto run = [&](UINT8 profile, UINT8 byte22, UINT8 byte29) {
    board->Config()[ProfileFlag] = profile;
    std::vector<UINT8> setup(SetupDefaultImage, SetupDefaultImage + SetupDataSize);
    setup[22] = byte22;
    setup[29] = byte29;
    BoardProfileHook(core_.SystemTable(), SetupVariableName, &SetupVariableGuid, setup.data(),
                     setup.size());
    return setup;
  };
  std::vector<UINT8> alternative = run(1, 0, 7);
  EXPECT_EQ(alternative[504], 0);  // no USB mode source
  EXPECT_EQ(alternative[29], 7);
  EXPECT_EQ(alternative[134], 7);  // copied from byte 29
  std::vector<UINT8> standard = run(0, 5, 7);
  EXPECT_EQ(standard[504], 3);
  EXPECT_EQ(standard[29], 1);
  EXPECT_EQ(standard[134], 1);
  // An empty record has no byte to edit.
  UINT8 beyond = 0xA5;
  BoardProfileHook(core_.SystemTable(), u"NetworkStackVar", &NetworkStackVarGuid, &beyond, 0);
  EXPECT_EQ(beyond, 0xA5);
  boardInfo_.MakeActive();
}

// ---- The temperature target ----

TEST_F(PlatformHooksTest, TemperatureTargetIsReadForSetupOnly) {
  WithFlags(0, 0);
  board().GetTrace().Clear();
  Default(u"Timeout", SetupVariableGuid);
  Default(u"Setup", OtherVendorGuid);
  EXPECT_EQ(MsrReads(), 0u);
  EXPECT_EQ(Default(u"Setup", SetupVariableGuid)[213], 8);
  EXPECT_EQ(MsrReads(), 1u);
}

TEST(ThermalTargetHook, SetsByte213OnlyForATargetOf100) {
  // The factory value is already 8, so the hook is run on a record holding another value.
  for (auto [target, expected] : {std::pair{100, 8}, {95, 0x33}, {105, 0x33}, {0, 0x33}}) {
    host::board::MachineDescription m = host::board::DefaultMachine();
    m.temperatureTarget = static_cast<uint8_t>(target);
    host::board::Board board(m);
    host::board::testing::MakeStrict(board);
    host::board::AttachBoard(&board);
    std::vector<UINT8> setup(SetupDefaultImage, SetupDefaultImage + SetupDataSize);
    setup[213] = 0x33;
    ThermalTargetHook(nullptr, SetupVariableName, &SetupVariableGuid, setup.data(), setup.size());
    EXPECT_EQ(setup[213], expected) << target;
    host::board::AttachBoard(nullptr);
  }
}

// ---- SMBIOS structures that end early ----

struct TruncatedCase {
  const char* What;
  std::vector<UINT8> Type11;
  UINT8 Expected;  // OemStringFlag
};

class TruncatedSmbiosTest : public PlatformHooksTest,
                            public ::testing::WithParamInterface<TruncatedCase> {};

TEST_P(TruncatedSmbiosTest, StringsAreReadWithinTheReturnedBytes) {
  boardInfo_.SetStructure(11, GetParam().Type11);
  InstallBoardInfo();
  ASSERT_NE(Load(), nullptr);
  EXPECT_EQ(Default(u"Timeout", SetupVariableGuid), (std::vector<UINT8>{1, 0}));
  EXPECT_EQ(Flag(OemStringFlag), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Structures, TruncatedSmbiosTest,
    ::testing::Values(
        // First string without its NUL: its sixth character is the last byte returned.
        TruncatedCase{"unterminated string", {11, 5, 0, 0, 1, 'A', 'B', 'C', 'D', 'E', 'J'}, 2},
        TruncatedCase{"string cut before its sixth character", {11, 5, 0, 0, 1, 'A', 'B', 'C'}, 0},
        TruncatedCase{"formatted length beyond the structure", {11, 200, 0, 0, 1, 0, 0}, 0},
        TruncatedCase{"structure shorter than its count byte", {11, 4, 0, 0}, 0},
        TruncatedCase{"structure without its length byte", {11}, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
