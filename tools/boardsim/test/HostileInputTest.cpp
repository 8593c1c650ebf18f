// The simulator's command line with bad files and arguments, as a user would give them: each is
// refused before anything boots (exit status 2, a message that names the file once, nothing
// written), and an interrupt ends the PEI child and leaves no scratch folder behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int Status = -1;
  int Signal = 0;
  std::string Out, Err;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {BOARDSIM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"TMPDIR=" + (dir_ / "tmp").string()};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, BOARDSIM, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  Outcome Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome run;
    if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
    run.Out = ReadAll(dir_ / "stdout");
    run.Err = ReadAll(dir_ / "stderr");
    return run;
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
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;  // part of the message
    size_t mentions = 0;  // how often the message names `named` (0: not checked)
    std::string named;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = BoardSim(c.args);
    EXPECT_EQ(run.Status, 2) << run.Err;
    EXPECT_EQ(run.Out, "");  // nothing booted
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
    if (c.mentions) EXPECT_EQ(Count(run.Err, c.named), c.mentions) << run.Err;
  }
  EXPECT_FALSE(fs::exists(same));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));  // no scratch folder left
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

TEST_F(HostileCommandTest, InterruptEndsTheChildAndRemovesTheScratchFolder) {
  for (int signal : {SIGTERM, SIGINT}) {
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
      if (run.Err.find("interrupted: nothing written") != std::string::npos)
        EXPECT_FALSE(fs::exists(state));
    } else {
      EXPECT_EQ(run.Status, 0) << run.Err;
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_TRUE(ProcessesMentioning(scratch).empty());
    fs::remove(state);
  }
}

}  // namespace
