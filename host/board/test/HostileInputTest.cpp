// Descriptions and state files as a user with bad files writes them: each is refused with a
// message naming the key (or the file), never thrown past the reader, never read forever.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Board.h"
#include "StrictJson.h"

namespace host::board {
namespace {

std::string Regions(unsigned count, uint64_t size, uint64_t step) {
  std::string j = R"({"memory": [)";
  for (unsigned i = 0; i < count; ++i) {
    if (i) j += ", ";
    j += R"({"base": )" + std::to_string(0x10000000ull + i * step) + R"(, "size": )" +
         std::to_string(size) + "}";
  }
  return j + "]}";
}

std::string CpuidLeaves(unsigned count) {
  std::string j = R"({"processor": {"cpuid": [)";
  for (unsigned i = 0; i < count; ++i)
    j += (i ? ", " : "") + std::string(R"({"leaf": )") + std::to_string(0x40000000u + i) + "}";
  return j + "]}}";
}

std::string MemoryErrors(unsigned count) {
  std::string j = R"({"components": {"memoryErrors": [)";
  for (unsigned i = 0; i < count; ++i) j += (i ? ", " : "") + std::to_string(i);
  return j + "]}}";
}

TEST(HostileDescriptionTest, RefusedWithTheKey) {
  struct Case {
    std::string json;
    const char* message;  // the start of the message
  };
  const Case cases[] = {
      // Numbers no double holds used to escape the reader as exceptions.
      {R"({"name": 1e400})", "not valid JSON"},
      {R"({"name": -1e400})", "not valid JSON"},
      {R"([1e999])", "not valid JSON"},
      {R"({"pch": {"revision": 1e400}})", "not valid JSON"},
      // One key twice: which one counts would be a guess.
      {R"({"name": "a", "name": "b"})", "name: key given twice"},
      {R"({"pch": {"revision": 1, "revision": 2}})", "pch.revision: key given twice"},
      {R"({"cards": [{"slot": "rp1", "slot": "rp2"}]})", "cards.slot: key given twice"},
      {std::string(40, '[') + std::string(40, ']'), "(top level): nested deeper than 32"},
      // Integers as text: no blanks, no sign, no octal.
      {R"({"pch": {"revision": " -1"}})", "pch.revision: not an integer"},
      {R"({"pch": {"revision": "+5"}})", "pch.revision: not an integer"},
      {R"({"pch": {"revision": " 5"}})", "pch.revision: not an integer"},
      {R"({"pch": {"revision": "5 "}})", "pch.revision: not an integer"},
      {R"({"pch": {"revision": "017"}})", "pch.revision: not an integer"},
      {R"({"pch": {"revision": "0x"}})", "pch.revision: not an integer"},
      {R"({"pch": {"revision": ""}})", "pch.revision: not an integer"},
      {R"({"processor": {"msrs": {"0x99999999999999999": 1}}})", "processor.msrs."},
      {R"({"cmos": {"bytes": {"020": 1}}})", "cmos.bytes.020: not an integer"},
      // One index in two spellings: which value counts would be a guess.
      {R"({"cmos": {"bytes": {"0x20": 1, "32": 2}}})", "cmos.bytes.32: the same index as"},
      {R"({"processor": {"msrs": {"0x1b": 1, "27": 2}}})", "processor.msrs.27: the same index"},
      // Memory: bounded count and total, no overlaps (eight 64 MiB regions crashed the 32-bit
      // runner).
      {Regions(8, 64 << 20, 64 << 20), "memory[2]: regions add up to more than 128 MiB"},
      {Regions(17, 4096, 0x10000), "memory: more than 16 regions"},
      {R"({"memory": [{"base": "0x100000", "size": "0x2000"},
                      {"base": "0x101000", "size": "0x1000"}]})",
       "memory[1]: overlaps memory[0]"},
      {CpuidLeaves(4097), "processor.cpuid: more than 4096 leaves"},
      {MemoryErrors(257), "components.memoryErrors: more than 256 errors"},
      // The boot mode from before PEI said two ways that disagree; USB installations.
      {R"({"components": {"recovery": true, "startBootMode": 5}})",
       "components.recovery: disagrees with startBootMode"},
      {R"({"components": {"recovery": false, "startBootMode": "0x20"}})",
       "components.recovery: false, but startBootMode is 0x20"},
      {R"({"components": {"usbStack": ["early"]}})",
       "components.usbStack[0]: unknown moment \"early\""},
      {R"({"components": {"usbStack": "last"}})", "components.usbStack: expected an array"},
      {R"({"components": {"usbStack": ["last", "last", "last", "last", "last", "last", "last",
                                       "last", "last"]}})",
       "components.usbStack: more than 8 installations"},
      {R"({"components": {"watchdog": 0}})", "components.watchdog: expected true or false"},
      // SMBIOS strings end at a NUL and a set ends at an empty string.
      {R"({"smbios": {"version": ""}})", "smbios.version: empty string"},
      {R"({"smbios": {"oem1": "a\u0000b"}})", "smbios.oem1: NUL byte"},
      // A stuck RTC polled with a tiny quantum took a minute of reads.
      {R"({"clock": {"pmTimerQuantum": 15}})", "clock.pmTimerQuantum: value 0xF out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 120));
    std::string error;
    EXPECT_FALSE(ParseMachine(c.json, &error));
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
  }
}

TEST(HostileDescriptionTest, EdgesThatStayAccepted) {
  std::string error;
  auto m = ParseMachine(R"({"pch": {"revision": "0"}, "hostBridge": {"revision": "0x0F"},
                            "clock": {"pmTimerQuantum": 16}})",
                        &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->pchRevision, 0);
  EXPECT_EQ(m->hostBridgeRevision, 0x0F);
  EXPECT_TRUE(ParseMachine(Regions(16, 8 << 20, 8 << 20), &error)) << error;  // 128 MiB
  EXPECT_TRUE(ParseMachine(Regions(2, 0x1000, 0x1000), &error)) << error;     // touching
  // Recovery said both ways alike; a board whose USB driver never installs its protocol.
  auto both = ParseMachine(
      R"({"components": {"recovery": true, "startBootMode": "0x20", "usbStack": []}})", &error);
  ASSERT_TRUE(both) << error;
  EXPECT_EQ(both->components.startBootMode, 0x20u);
  EXPECT_TRUE(both->components.usbStack.empty());
  // A long cpuid list replaces the default leaf in its place and keeps the rest in order.
  EXPECT_TRUE(ParseMachine(MemoryErrors(256), &error)) << error;
  auto leaves = ParseMachine(CpuidLeaves(4000), &error);
  ASSERT_TRUE(leaves) << error;
  auto replaced = ParseMachine(
      R"({"processor": {"cpuid": [{"leaf": 1, "eax": 5}, {"leaf": 9}, {"leaf": 9, "ebx": 2}]}})",
      &error);
  ASSERT_TRUE(replaced) << error;
  const MachineDescription d = DefaultMachine();
  ASSERT_EQ(replaced->cpuid.size(), d.cpuid.size() + 1);
  EXPECT_EQ(replaced->cpuid[1].leaf, 1u);
  EXPECT_EQ(replaced->cpuid[1].regs[0], 5u);
  EXPECT_EQ(replaced->cpuid.back().leaf, 9u);
  EXPECT_EQ(replaced->cpuid.back().regs[1], 2u);
}

class HostileFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "hostileXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir;
};

TEST_F(HostileFileTest, DescriptionFilesOfNoBoundedSizeAreRefused) {
  std::string error;
  EXPECT_FALSE(LoadMachineFile("/dev/zero", &error));
  EXPECT_EQ(error, "/dev/zero: larger than 1048576 bytes");
  EXPECT_FALSE(LoadMachineFile(dir, &error));
  EXPECT_EQ(error, dir + ": is a folder, not a file");
  const std::string huge = Write("huge.json", R"({"name": 1e400})");
  EXPECT_FALSE(Board::FromFile(huge, &error));
  EXPECT_EQ(error.rfind(huge + ": not valid JSON", 0), 0u) << error;
}

TEST_F(HostileFileTest, StateRefusalsNameTheFile) {
  Board board;
  const std::string good = board.Persistent().ToJson();
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"number beyond a double", with("\"pm1Enable\": 0", "\"pm1Enable\": 1e400"),
       "not valid JSON"},
      {"key twice", with("\"pm1Enable\": 0", "\"pm1Enable\": 0, \"pm1Enable\": 1"),
       "pm1Enable: key given twice"},
      // The sleep type is saved twice; a file whose two copies disagree is refused.
      {"sleep type disagrees", with("\"lastSleepType\": 0", "\"lastSleepType\": 5"),
       "lastSleepType: 5 disagrees with the sleep type in pm1Control (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("state.json", c.text);
    std::string error;
    EXPECT_FALSE(board.LoadPersistent(path, &error));
    EXPECT_EQ(error.rfind(path + ": " + c.message, 0), 0u) << error;
  }
  std::string error;
  EXPECT_FALSE(board.LoadPersistent("/dev/zero", &error));
  EXPECT_EQ(error, "/dev/zero: larger than 65536 bytes");
  EXPECT_TRUE(board.LoadPersistent(Write("ok.json", good), &error)) << error;
}

// A state save that fails part-way (the disk fills: a file-size limit stands in for it) keeps
// the old file whole and reports the failure; it used to truncate the file and succeed.
TEST_F(HostileFileTest, FailedStateSaveKeepsTheOldFile) {
  Board board;
  const std::string path = dir + "/state.json";
  std::string error;
  ASSERT_TRUE(board.SavePersistent(path, &error)) << error;
  const std::string old = Read(path);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 64;
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool ok = board.SavePersistent(path, &error);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(ok);
  EXPECT_EQ(error.rfind(path + ": write", 0), 0u) << error;
  EXPECT_EQ(Read(path), old);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
  // Nor is a device or a path in a missing folder written.
  EXPECT_FALSE(board.SavePersistent("/dev/null", &error));
  EXPECT_FALSE(board.SavePersistent(dir + "/missing/state.json", &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

// The strict reader builds the same value as the library's own parser, for what it accepts.
TEST(StrictJsonTest, AcceptedDocumentsReadAsTheLibraryReadsThem) {
  std::string manyObjects = "[";
  for (int i = 0; i < 20000; ++i) manyObjects += i ? ",{}" : "{}";
  manyObjects += "]";
  const std::string documents[] = {
      "{}", "[]", "null", "\"text\"", "-5", "18446744073709551615", "1.5e3",
      R"({"a": [1, {"b": [true, false, null]}, []], "c": {"d": {}, "e": "f"}, "g": -0.25})",
      R"([[[[1]], [2]], {"x": [{"y": {"z": [3]}}]}])", manyObjects,
      std::string(32, '[') + "1" + std::string(32, ']')};
  for (const std::string& text : documents) {
    SCOPED_TRACE(text.substr(0, 80));
    std::string error;
    const auto read = ParseStrictJson(text, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, nlohmann::json::parse(text));
  }
}

TEST(IntegerTextTest, DecimalOrHexOnly) {
  const struct {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"35", true, 35},
      {"0x8C44", true, 0x8C44},
      {"0XFF", true, 255},
      {"017", false, 0},
      {"+5", false, 0},
      {"-1", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"1e3", false, 0},
      {"18446744073709551615", true, ~uint64_t(0)},
      {"18446744073709551616", false, 0},
      {"0x10000000000000000", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 12345;
    EXPECT_EQ(ParseIntegerText(c.text, ~uint64_t(0), &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  uint64_t v = 0;
  EXPECT_FALSE(ParseIntegerText("256", 255, &v));
}

}  // namespace
}  // namespace host::board
