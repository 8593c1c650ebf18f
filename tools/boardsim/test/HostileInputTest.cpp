// The simulator's command line with bad files and arguments, as a user would give them: each is
// refused before anything boots (exit status 2, a message that names the file once, nothing
// written), and an interrupt ends the PEI child and leaves no scratch folder behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"
#include "ScenarioFile.h"

namespace {

namespace fs = std::filesystem;

using boardsim_test::Outcome;
using boardsim_test::ReadAll;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class HostileCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "boardsim-hostile.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "tmp");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts boardsim with these arguments; its scratch folder goes below dir_/tmp.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"TMPDIR=" + (dir_ / "tmp").string()};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid =
        boardsim_test::StartProgram(BOARDSIM, args, dir_ / "stdout", dir_ / "stderr", envp.data());
    EXPECT_NE(pid, 0) << "boardsim did not start";
    return pid;
  }
  Outcome Wait(pid_t pid) {
    return boardsim_test::WaitProgram(pid, dir_ / "stdout", dir_ / "stderr");
  }
  Outcome BoardSim(const std::vector<std::string>& args) { return Wait(Start(args)); }
  std::string File(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(HostileCommandTest, RefusedBeforeTheBoot) {
  const std::string hugeNumber = File("huge.json", R"({"name": 1e400})");
  const std::string devZero = "/dev/zero";
  const std::string nvramFolder = Path("nvram-folder");
  fs::create_directory(nvramFolder);
  const std::string same = Path("same");
  const std::string badState = File("bad-state.json", R"({"cmos": 1, "cmos": 2})");
  const std::string badNvram = File("bad.bin", "HNVSTORE damaged");
  // A store with one variable, and a state file, that no refusal may touch.
  const std::string store = Path("store.bin");
  ASSERT_EQ(BoardSim({"nvram", "set", store, "Foo", "--data", "0102"}).Status, 0);
  const std::string storeBytes = ReadAll(store);
  const std::string keptState = File("kept-state.json", "{}");
  const std::string longName = Path(std::string(256, 'n'));
  const std::string longPath = "/" + std::string(5000, 'p');
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;  // part of the message
    size_t mentions = 0;  // how often the message names `named` (0: not checked)
    std::string named = {};
  };
  const Case cases[] = {
      {"number beyond a double", {"boot", "--board", hugeNumber}, "not valid JSON", 1, hugeNumber},
      {"board from /dev/zero", {"boot", "--board", devZero}, "larger than 1048576 bytes"},
      {"NVRAM store is a folder", {"boot", "--nvram", nvramFolder}, "is a folder", 1, nvramFolder},
      {"NVRAM store damaged",
       {"boot", "--nvram", badNvram},
       "not a variable store file",
       1,
       badNvram},
      {"state refused", {"boot", "--state", badState}, "cmos: key given twice", 1, badState},
      {"NVRAM and state one file",
       {"boot", "--nvram", same, "--state", same},
       "--nvram and --state name the same file"},
      {"board and state one file",
       {"boot", "--board", "boards/default.json", "--state", "boards/default.json"},
       "--board and --state name the same file"},
      {"output in a missing folder",
       {"boot", "--nvram", Path("missing/nvram.bin")},
       "does not exist"},
      {"state on a device", {"boot", "--state", "/dev/null"}, "not a regular file"},
      {"images folder missing", {"boot", "--images", Path("no-images")}, "no such folder"},
      {"empty board", {"boot", "--board", ""}, "--board: empty value"},
      {"empty NVRAM", {"boot", "--nvram", ""}, "--nvram: empty value"},
      {"empty state", {"boot", "--state="}, "--state"},
      {"trace port in octal", {"boot", "--trace", "port:017"}, "bad port range \"017\""},
      {"trace port with a sign", {"boot", "--trace", "port:+80"}, "bad port range"},
      // Outputs are checked against the inputs and each other, and where they go, first.
      {"timeline in a missing folder",
       {"boot", "--timeline", Path("missing/x.svg")},
       "folder " + Path("missing") + " does not exist"},
      {"timeline over the state",
       {"boot", "--state", keptState, "--timeline", keptState},
       "--state and --timeline name the same file"},
      {"timeline over the board",
       {"boot", "--board", "boards/default.json", "--timeline", "boards/default.json"},
       "--board and --timeline name the same file"},
      {"nvram get --out over the store",
       {"nvram", "get", store, "Foo", "--out", store},
       "names the store itself"},
      {"nvram get --out to a device that fails writes",
       {"nvram", "get", store, "Foo", "--out", "/dev/full"},
       "/dev/full: not a regular file"},
      // Names the file system cannot take, for an input and an output.
      {"state name too long", {"boot", "--state", longName}, "a name longer than 255 bytes"},
      {"board path too long", {"boot", "--board", longPath}, "a path longer than 4095 bytes"},
      {"store name too long", {"nvram", "list", longName}, "a name longer than 255 bytes"},
      // Data files: a folder, a device without end.
      {"data file is a folder",
       {"nvram", "set", store, "Foo", "--data-file", nvramFolder},
       "is a folder, not a file"},
      {"data file without end",
       {"nvram", "set", store, "Foo", "--data-file", "/dev/zero"},
       "/dev/zero: larger than 1048576 bytes"},
      // A store that is not there is an error for the commands that only read it.
      {"nvram list of a missing store", {"nvram", "list", Path("typo.bin")}, "no such file"},
      {"nvram get from a missing store", {"nvram", "get", Path("typo.bin"), "Foo"}, "no such file"},
      {"setup show of a missing store",
       {"setup", "show", "--nvram", Path("typo.bin")},
       "no such file"},
      // Numbers are read one strict way everywhere.
      {"Setup value with a leading zero",
       {"setup", "set", "--nvram", store, "UsbConfigure=017"},
       "017"},
      {"Setup value with a blank", {"setup", "set", "--nvram", store, "UsbConfigure= 1"}, "1"},
      {"attributes in octal",
       {"nvram", "set", store, "Foo", "--data", "01", "--attributes", "07"},
       "attributes \"07\""},
      {"bench boots with a leading zero", {"bench", "--boots", "017"}, "not an integer: \"017\""},
      {"bench images folder missing",
       {"bench", "--images", Path("no-images")},
       "--images " + Path("no-images") + ": no such folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = BoardSim(c.args);
    EXPECT_EQ(run.Status, 2) << run.Err;
    EXPECT_EQ(run.Out, "");  // nothing booted
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
    if (c.mentions) {
      EXPECT_EQ(Count(run.Err, c.named), c.mentions) << run.Err;
    }
  }
  EXPECT_FALSE(fs::exists(same));
  EXPECT_FALSE(fs::exists(Path("typo.bin")));
  EXPECT_EQ(ReadAll(store), storeBytes);
  EXPECT_EQ(ReadAll(keptState), "{}");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));  // no scratch folder left
}

// Volumes a board adds are named relative to the board file, whatever the folder boardsim runs
// in, and each is checked before anything boots: there, a regular file, a volume that reads
// clean, no module that the boot's own volume holds too.
TEST_F(HostileCommandTest, ExtraVolumesAreFoundBesideTheBoardAndCheckedFirst) {
  fs::create_directory(dir_ / "boards");
  fs::copy_file("boards/volumes/oem-dxe.fv", dir_ / "boards" / "oem.fv");
  File("boards/damaged.fv", std::string(8192, '\xff'));
  fs::create_directory(dir_ / "boards" / "folder.fv");
  const auto board = [&](const std::string& name, const std::string& firmware) {
    return File("boards/" + name + ".json",
                R"({"name": ")" + name + R"(", "firmware": )" + firmware + "}");
  };
  const std::string added =
      board("added", R"({"leaveOut": ["PortExclusionList"], "extraVolumes": ["oem.fv"]})");
  const Outcome run = BoardSim({"boot", "--board", added, "--json"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const nlohmann::json record = nlohmann::json::parse(run.Out);
  EXPECT_EQ(record["dxe"]["drivers"][2]["name"], "PortExclusionList");
  EXPECT_EQ(record["dxe"]["drivers"][2]["volume"], "oem.fv");
  EXPECT_EQ(record["dxe"]["notDispatched"][0]["name"], "OemAudioDxe");

  struct Case {
    const char* what;
    std::string firmware;
    std::string message;
  };
  const Case cases[] = {
      {"missing", R"({"extraVolumes": ["none.fv"]})",
       "firmware.extraVolumes[0]: " + Path("boards/none.fv") + ": no such file"},
      {"a folder", R"({"extraVolumes": ["folder.fv"]})", "folder.fv: not a regular file"},
      {"damaged", R"({"extraVolumes": ["damaged.fv"]})", "damaged.fv: not a firmware volume"},
      {"in the boot's own volume too", R"({"extraVolumes": ["oem.fv"]})",
       "holds PortExclusionList, which the boot's own volume holds too"},
      {"twice", R"({"leaveOut": ["PortExclusionList"], "extraVolumes": ["oem.fv", "oem.fv"]})",
       "is in two of the added volumes"},
      {"not a name", R"({"extraVolumes": [""]})", "expected the name of a volume file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome refused = BoardSim({"boot", "--board", board("refused", c.firmware)});
    EXPECT_EQ(refused.Status, 2) << refused.Err;
    EXPECT_EQ(refused.Out, "");
    EXPECT_NE(refused.Err.find(c.message), std::string::npos) << refused.Err;
  }
}

TEST_F(HostileCommandTest, BoardListingNamesTheRefusedFile) {
  fs::create_directory(dir_ / "boards");
  std::ofstream(dir_ / "boards" / "a.json") << R"({"name": "fine"})";
  std::ofstream(dir_ / "boards" / "b.json") << R"({"name": 1e400})";
  const Outcome run = BoardSim({"boards", "--dir", (dir_ / "boards").string()});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("a.json  fine\n"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("b.json  refused: "), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("not valid JSON"), std::string::npos) << run.Out;
}

// Scenario files of every wrong kind: each refused with its key, nothing booted, no abort.
TEST_F(HostileCommandTest, ScenarioFilesAreRefusedWithTheKey) {
  fs::create_directory(dir_ / "scenarios");
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"bootsBefore": -1})", "bootsBefore: expected an integer from 0 to 8"},
      {R"({"bootsBefore": "1"})", "bootsBefore: expected an integer from 0 to 8"},
      {R"({"bootsBefore": 9})", "bootsBefore: expected an integer from 0 to 8"},
      {R"({"about": 5})", "about: expected text"},
      {R"({"board": 5})", "board: expected a file name or a description"},
      {R"({"nvram": [{"name": "A", "guid": 1, "data": "00"}]})", "nvram[0].guid: expected text"},
      {R"({"nvram": [{"name": "A", "guid": "SetupVariableGuid"}]})", "nvram[0]: needs name"},
      {R"({"setup": [1]})", "setup[0]: expected text"},
      {R"({"expect": {"at": "/pei"}})", "expect: expected an array"},
      {R"({"expect": [{"at": 5, "is": 1}]})", "expect[0].at: expected a JSON pointer"},
      {R"({"expect": [{"at": "pei", "is": 1}]})", "expect[0].at: not a JSON pointer"},
      {R"({"expect": [{"at": "/a~2", "is": 1}]})", "expect[0].at: not a JSON pointer"},
      {R"({"expect": [{"at": "/a", "present": "yes"}]})", "expect[0].present: expected true"},
      {R"({"expect": [{"at": "/a", "atLeast": "5"}]})", "expect[0].atLeast: expected a number"},
      {R"({"expect": [{"at": "/a", "hex": "0g"}]})", "expect[0].hex: expected hex digits"},
      {R"({"expect": [{"at": "/a", "hex": "00", "offset": -1}]})", "expect[0].offset"},
      {R"({"expect": [{"at": "/a", "is": 1, "has": 1}]})", "expect[0]: needs exactly one"},
      {R"({"expect": [{"at": "/a", "is": )" + deep + "}]}", "nested deeper than 32"},
      {R"({"about": "a", "about": "b"})", "about: key given twice"},
      {R"({"abuot": "a"})", "abuot: unknown key"},
      {R"({"expect": [{"at": "/a", "is": 1, "why": 2}]})", "expect[0].why: unknown key"},
      {"[1]", "(top level): expected an object"},
      {R"({"about": 1e400})", "not valid JSON"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    std::ofstream(dir_ / "scenarios" / ("s" + std::to_string(100 + i) + ".json")) << cases[i].first;
  const Outcome run = BoardSim({"scenarios", "--dir", (dir_ / "scenarios").string()});
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_NE(run.Out.find("0 of " + std::to_string(std::size(cases)) + " scenarios passed"),
            std::string::npos)
      << run.Out;
  std::istringstream lines(run.Out);
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    std::string line;
    std::getline(lines, line);
    EXPECT_NE(line.find("FAILED: "), std::string::npos) << line;
    EXPECT_NE(line.find(message), std::string::npos) << line;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// Pointers into a record: what leads nowhere is nothing, never an exception.
TEST(ScenarioPointerTest, PointersThatLeadNowhereFindNothing) {
  const nlohmann::json record = {{"pei", {{"steps", {1, 2}}, {"a/b", 3}, {"m~n", 4}}}};
  const struct {
    const char* pointer;
    std::optional<nlohmann::json> found;
  } cases[] = {
      {"", record},
      {"/pei/steps/1", 2},
      {"/pei/a~1b", 3},
      {"/pei/m~0n", 4},
      {"/pei/steps/2", std::nullopt},                        // past the end
      {"/pei/steps/-", std::nullopt},                        // the end itself
      {"/pei/steps/01", std::nullopt},                       // a leading zero
      {"/pei/steps/99999999999999999999999", std::nullopt},  // beyond any size
      {"/pei/steps/1/x", std::nullopt},                      // into a number
      {"/pei/none", std::nullopt},
      {"pei", std::nullopt},
      {"/pei/~2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const nlohmann::json* found = boardsim::FindInRecord(record, c.pointer);
    ASSERT_EQ(found != nullptr, c.found.has_value());
    if (found) {
      EXPECT_EQ(*found, *c.found);
    }
  }
}

// The boot's outputs: the state and the NVRAM store come out together, and a state written by
// one boot is read back by the next.
TEST_F(HostileCommandTest, StateAndStoreAreWrittenTogether) {
  const std::string state = Path("state.json"), nvram = Path("nvram.bin");
  Outcome run = BoardSim({"boot", "--state", state, "--nvram", nvram});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(fs::exists(state));
  EXPECT_TRUE(fs::exists(nvram));
  run = BoardSim({"boot", "--state", state, "--nvram", nvram});
  EXPECT_EQ(run.Status, 0) << run.Err;
  size_t entries = 0;  // no temporary left beside them
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 5u);  // tmp, stdout, stderr, state.json, nvram.bin
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// Writes that fail are failures: each command whose standard output is /dev/full, and each
// whose output files go to a full file system (a small tmpfs, mounted in a user and mount
// namespace of the test's own), exits with status 3 and says so, writes nothing in place and
// leaves its inputs as they were.
TEST_F(HostileCommandTest, FailedWritesAreReportedAndLeaveTheInputs) {
  const std::string store = Path("store.bin"), state = Path("state.json");
  ASSERT_EQ(BoardSim({"boot", "--state", state, "--nvram", store}).Status, 0);
  ASSERT_EQ(BoardSim({"nvram", "set", store, "Foo", "--data", "0102"}).Status, 0);
  const std::string storeBytes = ReadAll(store), stateText = ReadAll(state);

  const std::vector<std::vector<std::string>> printing = {
      {"boot"},
      {"boot", "--json"},
      {"nvram", "list", store},
      {"nvram", "get", store, "Foo"},
      {"setup", "show", "--nvram", store},
      {"boards"},
  };
  for (const std::vector<std::string>& args : printing) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const pid_t pid = boardsim_test::StartProgram(BOARDSIM, args, "/dev/full", dir_ / "stderr");
    ASSERT_NE(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(ReadAll(dir_ / "stderr").find("the standard output could not be written"),
              std::string::npos)
        << ReadAll(dir_ / "stderr");
  }
  EXPECT_EQ(ReadAll(store), storeBytes);

  // On a full file system. The inputs are copied there, then the rest is filled.
  const fs::path full = dir_ / "full", out = dir_ / "out";
  fs::create_directory(full);
  fs::create_directory(dir_ / "scenarios");
  fs::copy_file("boards/scenarios/cold.json", dir_ / "scenarios" / "cold.json");
  const std::string f = full.string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"state and store of a boot", {"boot", "--state", f + "/state.json", "--nvram", f + "/store.bin"}},
      {"timeline", {"boot", "--timeline", f + "/boot.svg"}},
      {"nvram get --out", {"nvram", "get", f + "/store.bin", "Foo", "--out", f + "/foo.bin"}},
      {"nvram set", {"nvram", "set", f + "/store.bin", "Bar", "--data", "01"}},
      {"nvram delete", {"nvram", "delete", f + "/store.bin", "Foo"}},
      {"setup set", {"setup", "set", "--nvram", f + "/store.bin", "UsbConfigure=1"}},
      {"scenario report",
       {"scenarios", "--dir", (dir_ / "scenarios").string(), "--report", f + "/report.json"}},
  };
  const auto quote = [](const std::string& w) { return "'" + w + "'"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::create_directory(out);
    std::string command = quote(BOARDSIM);
    for (const std::string& a : c.args) command += " " + quote(a);
    const std::string script =
        "mount -t tmpfs -o size=512k none " + quote(f) + " || exit 97\n"
        "cp " + quote(store) + " " + quote(f + "/store.bin") + " && cp " + quote(state) + " " +
        quote(f + "/state.json") + " || exit 98\n"
        "cat /dev/zero > " + quote(f + "/filler") + " 2>/dev/null\n" + command +
        " 2> " + quote((out / "stderr").string()) + "\necho $? > " + quote((out / "status").string()) +
        "\ncp " + quote(f + "/store.bin") + " " + quote(f + "/state.json") + " " +
        quote(out.string()) + "\nls -A " + quote(f) + " > " + quote((out / "listing").string()) + "\n";
    std::vector<std::string> env = {"TMPDIR=" + (dir_ / "tmp").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = boardsim_test::StartProgram(
        "/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "/bin/sh", "-c", script},
        dir_ / "stdout", dir_ / "stderr", envp.data());
    const Outcome ns = boardsim_test::WaitProgram(pid, dir_ / "stdout", dir_ / "stderr");
    if (ns.Status == 97 || (ns.Status != 0 && !fs::exists(out / "status")))
      GTEST_SKIP() << "no user and mount namespace for a full file system here: " << ns.Err;
    ASSERT_EQ(ns.Status, 0) << ns.Err;
    EXPECT_EQ(ReadAll(out / "status"), "3\n") << ReadAll(out / "stderr");
    EXPECT_NE(ReadAll(out / "stderr").find("No space left on device"), std::string::npos)
        << ReadAll(out / "stderr");
    EXPECT_EQ(ReadAll(out / "store.bin"), storeBytes);
    EXPECT_EQ(ReadAll(out / "state.json"), stateText);
    EXPECT_EQ(ReadAll(out / "listing"), "filler\nstate.json\nstore.bin\n");  // nothing beside
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  }
}

// Processes whose command line mentions text (the PEI child names its scratch folder).
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadAll(e.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(text) != std::string::npos) found.push_back(pid_t(std::stoi(name)));
  }
  return found;
}

// Two boots on one state and store at once: the second waits for the first, so it starts from
// what the first saved and both Setup edits are kept, and no temporary is left.
TEST_F(HostileCommandTest, BootsOnTheSameFilesTakeTurns) {
  const std::string state = Path("state.json"), nvram = Path("nvram.bin");
  const auto start = [&](const char* edit, const char* out) {
    pid_t pid = 0;
    std::vector<std::string> all = {BOARDSIM, "boot",  "--state", state,
                                    "--nvram", nvram, "--setup", edit};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, Path(out).c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, Path(out).c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(posix_spawn(&pid, BOARDSIM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  };
  const pid_t first = start("UsbConfigure=2", "first.out");
  const pid_t second = start("StateAfterG3=1", "second.out");
  for (pid_t pid : {first, second}) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << ReadAll(Path("first.out")) << ReadAll(Path("second.out"));
  }
  const Outcome shown = BoardSim({"setup", "show", "--nvram", nvram});
  ASSERT_EQ(shown.Status, 0) << shown.Err;
  const auto value = [&](const std::string& field) {
    std::istringstream lines(shown.Out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(field + " ", 0) == 0) return line.substr(line.find_last_of(' ') + 1);
    return std::string("?");
  };
  EXPECT_EQ(value("UsbConfigure"), "2") << shown.Out;
  EXPECT_EQ(value("StateAfterG3"), "1") << shown.Out;
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 7u);  // tmp, stdout, stderr, the two outputs, state.json, nvram.bin
}

TEST_F(HostileCommandTest, InterruptEndsTheChildAndRemovesTheScratchFolder) {
  // SIGQUIT would leave a core file where the test runs.
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(signal);
    const std::string state = Path("state.json");
    const pid_t pid = Start({"boot", "--board", "boards/rtc-stuck.json", "--state", state});
    // Wait until the PEI child runs in its scratch folder.
    const std::string scratch = (dir_ / "tmp" / "boardsim.").string();
    bool running = false;
    for (int i = 0; i < 2000 && !running; ++i) {
      running = !ProcessesMentioning(scratch).empty();
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(running);
    kill(pid, signal);
    const Outcome run = Wait(pid);
    // Either the interrupt ended it, or the boot had already passed the point of no return.
    if (run.Signal != 0) {
      EXPECT_EQ(run.Signal, signal);
      if (run.Err.find("interrupted: nothing written") != std::string::npos) {
        EXPECT_FALSE(fs::exists(state));
      }
    } else {
      EXPECT_EQ(run.Status, 0) << run.Err;
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_TRUE(ProcessesMentioning(scratch).empty());
    fs::remove(state);
  }
}

// The simulator killed outright: its PEI child ends with it (by a parent-death signal), and the
// next boardsim to start removes the scratch folder it left.
TEST_F(HostileCommandTest, ChildEndsWithAKilledParentAndTheNextRunCleansUp) {
  const pid_t pid = Start({"boot", "--board", "boards/rtc-stuck.json"});
  const std::string scratch = (dir_ / "tmp" / "boardsim.").string();
  bool running = false;
  for (int i = 0; i < 2000 && !running; ++i) {
    running = !ProcessesMentioning(scratch).empty();
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(running);
  kill(pid, SIGKILL);
  EXPECT_EQ(Wait(pid).Signal, SIGKILL);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = ProcessesMentioning(scratch).empty();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(fs::is_empty(dir_ / "tmp"));  // nobody removed it yet
  // The next run, whatever it does, removes the folder of the dead one.
  EXPECT_EQ(BoardSim({"nvram", "list", Path("none.bin")}).Status, 2);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

}  // namespace
