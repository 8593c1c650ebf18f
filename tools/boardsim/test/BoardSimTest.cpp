// The simulator as a user runs it: the real boardsim executable (which starts the real
// boardsim-pei beside it), its exit status, its report and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Board.h"
#include "ProgramRun.h"
#include "Guids.h"
#include "VariableStore.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using boardsim_test::Outcome;
using boardsim_test::ReadAll;

class BoardSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "boardsim-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a program with these arguments, as an argument vector, and collects its output.
  Outcome Execute(const std::string& program, const std::vector<std::string>& args) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const pid_t pid = boardsim_test::StartProgram(program, args, out, err);
    EXPECT_NE(pid, 0) << program << " did not start";
    const Outcome run = boardsim_test::WaitProgram(pid, out, err);
    EXPECT_TRUE(pid == 0 || run.Status != -1) << program << " did not exit normally";
    return run;
  }
  Outcome BoardSim(const std::vector<std::string>& args) { return Execute(BOARDSIM, args); }
  // The PEI runner on the road of this build: natively, or through the emulator (which needs
  // leak detection off: LeakSanitizer cannot stop emulated threads).
  Outcome PeiRunner(const std::vector<std::string>& args) {
    const std::string emulator = BOARDSIM_PEI_EMULATOR;
    if (emulator.empty()) return Execute(BOARDSIM_PEI, args);
    std::vector<std::string> all = {BOARDSIM_PEI};
    all.insert(all.end(), args.begin(), args.end());
    const char* outer = std::getenv("ASAN_OPTIONS");
    const std::string saved = outer ? outer : "";
    setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=16", 1);
    Outcome run = Execute(emulator, all);
    if (outer)
      setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
    return run;
  }

  // A boot with --json, its record parsed.
  json BootRecord(std::vector<std::string> args) {
    args.insert(args.begin(), "boot");
    args.push_back("--json");
    const Outcome run = BoardSim(args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    json record = json::parse(run.Out, nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << run.Out;
    return record;
  }

  static const json* Step(const json& record, const std::string& name) {
    for (const json& s : record["pei"]["steps"])
      if (s["name"] == name) return &s;
    return nullptr;
  }

  fs::path dir_;
};

// The report section of one step: its heading line and the indented lines under it.
std::string Section(const std::string& report, const std::string& heading) {
  size_t at = report.find("\n  " + heading + ":");
  if (at == std::string::npos) return "";
  std::string section;
  at += 1;
  do {
    const size_t end = report.find('\n', at);
    section += report.substr(at, end - at + 1);
    at = end + 1;
  } while (at < report.size() && report.compare(at, 4, "    ") == 0);
  return section;
}

TEST_F(BoardSimTest, DefaultBootReportsPchEarlyInitBootModeAndPpis) {
  const Outcome run = BoardSim({"boot"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  const std::string pch = Section(run.Out, "PchEarlyInit");
  ASSERT_NE(pch, "") << run.Out;
  EXPECT_NE(pch.find("returned EFI_SUCCESS"), std::string::npos) << pch;
  EXPECT_NE(pch.find("progress 0x00068000"), std::string::npos) << pch;
  EXPECT_NE(pch.find("boot mode: 0x00 (full configuration)"), std::string::npos) << pch;
  for (const char* ppi : {"EFI_PEI_STALL_PPI", "EFI_PEI_MASTER_BOOT_MODE_PPI", "EFI_PEI_RESET_PPI",
                          "EFI_PEI_SMM_CONTROL_PPI", "PchEarlyInitDonePpiGuid"})
    EXPECT_NE(pch.find(ppi), std::string::npos) << ppi << " missing from\n" << pch;
  EXPECT_NE(run.Out.find("\nDXE (64-bit world)\n"), std::string::npos);
  EXPECT_NE(run.Out.find("\nsummary: board default, boot mode 0x00 (full configuration), PEI "
                         "returned EFI_SUCCESS, DXE "),
            std::string::npos)
      << run.Out;
}

// The record comes from the child process: every step it ran, in the order the PEI core
// reaches them, and the DXE drivers in dispatch order.
TEST_F(BoardSimTest, RecordOfTheChildHoldsEveryStepInOrder) {
  const json record = BootRecord({});
  const json& pei = record["pei"];
  ASSERT_TRUE(pei.contains("steps")) << record.dump(2);
  EXPECT_EQ(pei["board"], "default");
  EXPECT_EQ(pei["bootMode"], "0x00");
  EXPECT_EQ(pei["end"]["kind"], "returned");

  std::vector<std::string> names;
  for (const json& s : pei["steps"]) names.push_back(s["name"]);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "PchEarlyInit");
  EXPECT_EQ(names.back(), "EFI_PEI_END_OF_PEI_PHASE_PPI");
  const auto at = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  EXPECT_LT(at("MemoryInit"), at("EFI_PEI_END_OF_PEI_PHASE_PPI"));
  if (at("SaEarlyInit") < static_cast<long>(names.size())) {
    EXPECT_LT(at("PchEarlyInit"), at("SaEarlyInit"));
    EXPECT_LT(at("MemoryInit"), at("SaInitDonePpi"));
    EXPECT_LT(at("SaInitDonePpi"), at("EFI_PEI_END_OF_PEI_PHASE_PPI"));
    // The HOBs a step created are its own: SaEarlyInit's CPU HOB, none from PchEarlyInit's
    // policy work but its pool records.
    bool cpuHob = false;
    for (const json& h : (*Step(record, "SaEarlyInit"))["hobs"]) cpuHob |= h["type"] == "0x6";
    EXPECT_TRUE(cpuHob);
    for (const json& h : (*Step(record, "PchEarlyInit"))["hobs"]) EXPECT_NE(h["type"], "0x6");
  }

  // The memory-initialisation stand-in installs the memory-discovered PPI, which runs the
  // notification that PchEarlyInit registered for it.
  const json* memory = Step(record, "MemoryInit");
  ASSERT_NE(memory, nullptr);
  bool notified = false;
  for (const json& c : (*memory)["calls"])
    notified |=
        c["service"] == "NotifyCallback" && c["arguments"] == "Guid=EFI_PEI_MEMORY_DISCOVERED_PPI";
  EXPECT_TRUE(notified) << memory->dump(2);
  EXPECT_EQ(pei["watchdog"]["armed"], false) << "PchEarlyInit stops the watchdog";

  // Every installed PPI is named, the PEI core's points included.
  std::vector<std::string> ppis;
  for (const json& p : pei["ppis"]) ppis.push_back(p["ppi"]);
  for (const char* ppi :
       {"EFI_PEI_READ_ONLY_VARIABLE2_PPI", "EFI_PEI_STALL_PPI", "EFI_PEI_END_OF_PEI_PHASE_PPI"})
    EXPECT_NE(std::find(ppis.begin(), ppis.end(), ppi), ppis.end()) << ppi;
  EXPECT_EQ(pei["hobs"][0]["type"], "0x1") << "the list starts with the hand-off HOB";
  EXPECT_EQ(pei["hobs"].back()["type"], "0xFFFF");

  ASSERT_TRUE(record["dxe"].is_object());
  std::vector<std::string> drivers;
  for (const json& d : record["dxe"]["drivers"]) {
    drivers.push_back(d["name"]);
    const std::string result = d["result"];
    EXPECT_TRUE(result == "not built" || result.rfind("returned ", 0) == 0) << result;
  }
  EXPECT_EQ(drivers,
            (std::vector<std::string>{"FboDataSmm", "VarDefaultsProvider", "PortExclusionList"}));
  EXPECT_EQ(record["summary"].get<std::string>().rfind("board default, boot mode 0x00", 0), 0u)
      << record["summary"];
}

// The memory code's stand-in runs on SaEarlyInit's published policy: what it reads follows the
// board, "Setup" and "MemCeil.", and the graphics-memory PPI answers with the graphics choice
// it finds in the policy.
TEST_F(BoardSimTest, MemoryInitRunsOnThePublishedPolicy) {
  if (Step(BootRecord({}), "SaEarlyInit") == nullptr) GTEST_SKIP() << "SaEarlyInit not built";
  const fs::path vgaOff = dir_ / "vga-off.json";
  {
    std::ofstream out(vgaOff);
    out << R"({"name": "vga-off", "hostBridge": {"graphicsControl": "0x020A"}})";
  }
  // Setup with the graphics choice 1 (byte 879) and a display mode of 3 (byte 874), and a
  // memory ceiling at 0xD0000000.
  const fs::path nvram = dir_ / "nvram.bin";
  {
    host::nvram::VariableStore store;
    std::vector<UINT8> setup(1126, 0);  // the whole Setup record
    setup[874] = 3;
    setup[879] = 1;
    store.Put(u"Setup", SetupVariableGuid,
              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, setup);
    store.Put(u"MemCeil.", MemCeilGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
              {0x00, 0x00, 0x00, 0xD0});
    ASSERT_EQ(store.SaveFile(nvram.string()), EFI_SUCCESS);
  }
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    unsigned Choice, CeilingCode, MmioMb, PortMode, HostType, GraphicsMemory;
  };
  const Case cases[] = {
      // 0x0228: VGA on, 160 MB and a 2 MB table.
      {"default board", {}, 2, 0, 1024, 0, 1, 5 * 64 + 4},
      {"VGA off, default choice", {"--board", vgaOff.string()}, 2, 0, 1024, 0, 1, 0},
      {"VGA off, choice 1 from Setup",
       {"--board", vgaOff.string(), "--nvram", nvram.string()},
       1,
       12,
       768,
       0,
       1,
       64 + 4},
      {"low-power PCH", {"--board", "boards/lpt-lp.json"}, 2, 0, 1024, 2, 0, 5 * 64 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const json record = BootRecord(c.Args);
    std::vector<std::string> names;
    for (const json& s : record["pei"]["steps"]) names.push_back(s["name"]);
    const auto at = [&](const std::string& n) {
      return std::find(names.begin(), names.end(), n) - names.begin();
    };
    EXPECT_LT(at("SaEarlyInit"), at("MemoryInit"));
    const json* step = Step(record, "MemoryInit");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ((*step)["ppis"], json::array({{{"ppi", "EFI_PEI_MEMORY_DISCOVERED_PPI"},
                                             {"by", "MemoryInit"},
                                             {"routine", "MemoryInit"}}}))
        << "memory is announced when the memory code is done";
    EXPECT_EQ((*step)["kind"], "component");
    const json& m = (*step)["memoryInit"];
    ASSERT_EQ(m["policyFound"], true) << m.dump(2);
    EXPECT_EQ(m["revision"], 15);
    EXPECT_EQ(m["graphicsChoice"], c.Choice);
    EXPECT_EQ(m["memoryCeilingCode"], c.CeilingCode);
    EXPECT_EQ(m["mmioSizeMb"], c.MmioMb);
    EXPECT_EQ(m["pegPortMode"], c.PortMode);
    EXPECT_EQ(m["hostBridgeType"], c.HostType);
    EXPECT_EQ(m["graphicsMemory"], json({0, 0x80050080, c.GraphicsMemory, 0}));
  }

  const Outcome run = BoardSim({"boot", "--board", vgaOff.string(), "--nvram", nvram.string()});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const std::string section = Section(run.Out, "component MemoryInit");
  EXPECT_NE(section.find("ceiling code 12, MMIO 768 MB; graphics choice 1"), std::string::npos)
      << section;
  EXPECT_NE(section.find("graphics memory (SaGraphicsMemoryInfoPpiGuid): 68 units of 512 KB "
                         "(outputs 0x0, 0x80050080, 0x44, 0x0)"),
            std::string::npos)
      << section;
}

// Every step records how deep the firmware routines it ran went on their own stack, by
// routine: the entry points and callbacks by name, host code (services, the board) not counted.
TEST_F(BoardSimTest, StepsRecordTheStackDepthOfTheirRoutines) {
  const json record = BootRecord({});
  const json& pei = record["pei"];
  EXPECT_GT(pei["stackRegion"]["bytes"].get<size_t>(), 4096u);
  const json* entry = Step(record, "PchEarlyInit");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ((*entry)["stack"].size(), 1u) << entry->dump(2);
  EXPECT_EQ((*entry)["stack"][0]["routine"], "PchEarlyInitEntry");
  const size_t bytes = (*entry)["stackBytes"];
  EXPECT_EQ((*entry)["stack"][0]["bytes"], bytes);
  // Far more than a return address, far less than the host code the entry reaches would take.
  EXPECT_GT(bytes, 64u);
  EXPECT_LT(bytes, pei["stackRegion"]["bytes"].get<size_t>() / 2);
  // The memory code's stand-in installs the memory-discovered PPI: the callback it fires.
  const json* memory = Step(record, "MemoryInit");
  ASSERT_NE(memory, nullptr);
  bool callback = false;
  for (const json& u : (*memory)["stack"]) callback |= u["routine"] == "OnMemoryDiscovered";
  EXPECT_TRUE(callback) << memory->dump(2);

  // DXE: each driver's entry point, the SMRAM copy's entry nested in the boot-time copy's
  // registration, the notification a stand-in's protocol fires and the SMM handlers it calls,
  // each under the name the image gives it.
  const json& dxe = record["dxe"];
  const size_t region = dxe["stackRegion"]["bytes"];
  const auto routines = [region](const json& step) {
    std::vector<std::pair<std::string, unsigned>> list;
    for (const json& u : step["stack"]) {
      list.emplace_back(u["routine"].get<std::string>(), u["nesting"].get<unsigned>());
      EXPECT_GT(u["bytes"].get<size_t>(), 16u) << u.dump();
      EXPECT_LE(u["bytes"], step["stackBytes"]) << u.dump();
    }
    EXPECT_LT(step["stackBytes"].get<size_t>(), region / 2);
    return list;
  };
  using Uses = std::vector<std::pair<std::string, unsigned>>;
  EXPECT_EQ(routines(dxe["drivers"][0]), (Uses{{"FboDataSmmEntry", 0}, {"FboDataSmmEntry", 1}}));
  EXPECT_EQ(routines(dxe["drivers"][1]), (Uses{{"VarDefaultsProviderEntry", 0}}));
  EXPECT_EQ(routines(dxe["drivers"][2]), (Uses{{"PortExclusionListEntry", 0}}));
  for (const json& c : dxe["components"]) {
    if (c["name"] == "UsbDriver") {
      EXPECT_EQ(routines(c), (Uses{{"OnUsbStackInstalled", 0}}));
    }
    if (c["name"] == "FboSmmCaller") {
      EXPECT_EQ(routines(c), (Uses{{"GetFboDevData", 0},
                                   {"GetFboDevData", 0},
                                   {"SetFboDevData", 0},
                                   {"SetFboDevData", 0}}));
    }
  }
  EXPECT_EQ(routines(dxe["defaults"][0]), (Uses{{"GetVariableDefault", 0}}));
}

// The benchmark boots the board the number of times asked and reports its figures.
TEST_F(BoardSimTest, BenchReportsTheCostOfABoot) {
  const Outcome run = BoardSim({"bench", "--boots", "2", "--json"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const json figures = json::parse(run.Out, nullptr, false);
  ASSERT_FALSE(figures.is_discarded()) << run.Out;
  EXPECT_EQ(figures["boots"], 2);
  EXPECT_EQ(figures["board"], "default");
  EXPECT_GT(figures["bootsPerSecond"].get<double>(), 0);
  EXPECT_GT(figures["hostMicrosecondsPerBoot"]["pei"].get<double>(), 0);
  EXPECT_GT(figures["hostMicrosecondsPerBoot"]["dxe"].get<double>(), 0);
  // A cold boot waits at least the 70 ms of PchEarlyInit's entry, in virtual time.
  EXPECT_GE(figures["virtualMicrosecondsPerBoot"].get<double>(), 70000);
  EXPECT_GT(figures["boardAccessesPerBoot"]["pei"].get<uint64_t>(), 0u);
  EXPECT_TRUE(figures["peiStackBytes"].contains("PchEarlyInitEntry")) << run.Out;
  EXPECT_TRUE(figures["dxeStackBytes"].contains("FboDataSmmEntry")) << run.Out;
  EXPECT_NE(BoardSim({"bench", "--boots", "0"}).Status, 0);

  // A scenario brings its own board and the stored state its boots start from, in every
  // benchmarked boot: the stored warm-reset marker turns the S3 wake into a full boot, so DXE
  // runs too; without the marker the resume ends with PEI.
  for (const char* boots : {"1", "2"}) {
    const Outcome scenario =
        BoardSim({"bench", "--scenario", "s3-warm-reset-marker", "--boots", boots, "--json"});
    ASSERT_EQ(scenario.Status, 0) << scenario.Err;
    const json s = json::parse(scenario.Out, nullptr, false);
    ASSERT_FALSE(s.is_discarded()) << scenario.Out;
    EXPECT_EQ(s["scenario"], "s3-warm-reset-marker");
    EXPECT_EQ(s["board"], "s3-resume");
    EXPECT_EQ(s["peiBootMode"], "0x00") << boots;
    EXPECT_GT(s["hostMicrosecondsPerBoot"]["dxe"].get<double>(), 0) << boots;
  }
  const Outcome resume =
      BoardSim({"bench", "--board", "boards/s3-resume.json", "--boots", "2", "--json"});
  ASSERT_EQ(resume.Status, 0) << resume.Err;
  const json r = json::parse(resume.Out, nullptr, false);
  EXPECT_EQ(r["peiBootMode"], "0x11");
  EXPECT_EQ(r["hostMicrosecondsPerBoot"]["dxe"].get<double>(), 0);
  EXPECT_EQ(BoardSim({"bench", "--scenario", "no-such-scenario"}).Status, 2);
  EXPECT_EQ(BoardSim({"bench", "--scenario", "cold", "--board", "boards/default.json"}).Status, 2);
}

// The boot mode follows the board's persistent power state and CMOS health.
TEST_F(BoardSimTest, BoardsDecideTheBootMode) {
  const struct {
    const char* board;
    const char* mode;
  } cases[] = {
      {"boards/default.json", "0x00"},
      {"boards/s3-resume.json", "0x11"},
      {"boards/rtc-power-lost.json", "0x04"},
      {"boards/lpt-lp.json", "0x00"},
      {"s3-resume", "0x11"},  // a board by the name `boardsim boards` lists
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    const json record = BootRecord({"--board", c.board});
    EXPECT_EQ(record["pei"]["bootMode"], c.mode);
    const json* pch = Step(record, "PchEarlyInit");
    ASSERT_NE(pch, nullptr);
    EXPECT_EQ((*pch)["bootMode"], c.mode);
  }
  const Outcome text = BoardSim({"boot", "--board", "boards/s3-resume.json"});
  EXPECT_NE(Section(text.Out, "PchEarlyInit").find("boot mode: 0x11 (S3 resume)"),
            std::string::npos)
      << text.Out;
}

// After silicon initialisation SaEarlyInit probes the graphics ports when Setup turns card
// detection on: the port state HOB shows in the step that installed the silicon code's PPI,
// the empty functions leave the host bridge's device enable, and end of PEI runs its callback.
TEST_F(BoardSimTest, GraphicsPortsAreProbedAfterSiliconInitialisation) {
  const json plain = BootRecord({});
  if (Step(plain, "SaInitDonePpi") == nullptr) GTEST_SKIP() << "SaEarlyInit is not built";

  const struct {
    const char* board;
    const char* deviceEnable;  // host bridge 0x54 as the probe leaves it
  } cases[] = {
      {"boards/default.json", "0x0011"},    // no card: functions 0, 1 and 2 switched off
      {"boards/peg1-card.json", "0x001d"},  // card on 1: function 2 off, function 0 kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    // Card detection on (Setup byte 877), port settings 1, 2, 3 (bytes 779..781).
    const fs::path nvram = dir_ / "setup.bin";
    {
      std::vector<UINT8> setup(1126, 0);
      setup[877] = 1;
      setup[779] = 1;
      setup[780] = 2;
      setup[781] = 3;
      host::nvram::VariableStore store;
      store.Put(
          u"Setup", SetupVariableGuid,
          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
          std::move(setup));
      ASSERT_EQ(store.SaveFile(nvram.string()), EFI_SUCCESS);
    }
    const std::vector<std::string> args = {"--board",      c.board,   "--nvram",
                                           nvram.string(), "--trace", "writes,pci:0:0.0"};

    const json record = BootRecord(args);
    const json* done = Step(record, "SaInitDonePpi");
    ASSERT_NE(done, nullptr);
    std::vector<std::string> states;
    for (const json& h : (*done)["hobs"])
      if (h.value("name", "") == "PegPortStateHobGuid") states.push_back(h["data"]);
    ASSERT_EQ(states.size(), 1u) << (*done)["hobs"];
    EXPECT_EQ(states[0].substr(0, 6), "010203") << states[0];
    bool deviceEnable = false;
    for (const json& a : (*done)["trace"])
      deviceEnable |= a["register"] == "pci:00:00.0:0x054" && a["value"] == c.deviceEnable;
    EXPECT_TRUE(deviceEnable) << (*done)["trace"];

    std::vector<std::string> boot = {"boot"};
    boot.insert(boot.end(), args.begin(), args.end());
    const Outcome text = BoardSim(boot);
    const std::string saInitDone = Section(text.Out, "point SaInitDonePpi");
    EXPECT_NE(saInitDone.find("notifications run: SaInitDonePpiGuid"), std::string::npos)
        << text.Out;
    EXPECT_NE(saInitDone.find("PegPortStateHobGuid"), std::string::npos) << saInitDone;
    // PchEarlyInit's and SaEarlyInit's end-of-PEI callbacks.
    EXPECT_NE(Section(text.Out, "point EFI_PEI_END_OF_PEI_PHASE_PPI")
                  .find("notifications run: EFI_PEI_END_OF_PEI_PHASE_PPI, "
                        "EFI_PEI_END_OF_PEI_PHASE_PPI\n"),
              std::string::npos)
        << text.Out;
  }
}

TEST_F(BoardSimTest, BadDescriptionIsRefusedWithTheBoardsMessage) {
  const struct {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"cards": [{"slot": "peg3"}]})", "cards[0].slot"},
      {R"({"pch": {"deviceId": "0x1FFFF"}})", "pch.deviceId"},
      {R"({"power": {"sleepTyp": 5}})", "sleepTyp"},
      {R"({"rtc": {"stuck": 1}})", "rtc.stuck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const fs::path file = dir_ / "bad.json";
    std::ofstream(file) << c.json;
    const Outcome run = BoardSim({"boot", "--board", file.string()});
    EXPECT_NE(run.Status, 0);
    EXPECT_NE(run.Err.find(c.key), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "") << "nothing booted";
  }
  const Outcome missing = BoardSim({"boot", "--board", (dir_ / "absent.json").string()});
  EXPECT_NE(missing.Status, 0);
  EXPECT_NE(missing.Err.find("absent.json"), std::string::npos) << missing.Err;
}

// The PEI runner refuses a bad description on its own too, and writes no record.
TEST_F(BoardSimTest, PeiRunnerRefusesBadDescription) {
  const fs::path file = dir_ / "bad.json";
  std::ofstream(file) << R"({"cards": [{"slot": "rp9"}]})";
  const fs::path record = dir_ / "record.json";
  const Outcome run = PeiRunner({"--board", file.string(), "--record", record.string()});
  EXPECT_EQ(run.Status, 2);
  EXPECT_NE(run.Err.find("cards[0].slot"), std::string::npos) << run.Err;
  EXPECT_FALSE(fs::exists(record));
}

// boardsim finds its PEI half beside its own executable, wherever it is started from.
TEST_F(BoardSimTest, RunnerIsFoundBesideTheExecutable) {
  const fs::path alone = dir_ / "bin";
  fs::create_directory(alone);
  fs::copy_file(BOARDSIM, alone / "boardsim");
  const Outcome run = Execute((alone / "boardsim").string(), {"boot"});
  EXPECT_EQ(run.Status, 3);
  EXPECT_NE(run.Err.find((alone / "boardsim-pei").string() + " is missing"), std::string::npos)
      << run.Err;
  EXPECT_EQ(run.Out, "");
}

TEST_F(BoardSimTest, NvramFileCarriesVariablesThroughBothPhases) {
  const EFI_GUID guid = SetupVariableGuid;
  const fs::path file = dir_ / "nvram.bin";
  {
    host::nvram::VariableStore store;
    store.Put(u"BoardSimProbe", guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
              {1, 2, 3});
    ASSERT_EQ(store.SaveFile(file.string()), EFI_SUCCESS);
  }
  const json record = BootRecord({"--nvram", file.string()});
  EXPECT_EQ(record["nvram"]["file"], file.string());

  host::nvram::VariableStore after;
  ASSERT_EQ(after.LoadFile(file.string()), EFI_SUCCESS);
  const host::nvram::Variable* probe = after.Find(u"BoardSimProbe", guid);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->Data, (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(record["nvram"]["variableCount"], after.List().size());
  EXPECT_EQ(record["nvram"]["variables"].size(), after.List().size());
}

// The probe driver, in the place of system drivers: a folder of images where the named
// drivers are copies of it.
constexpr EFI_GUID ProbeGuid = {
    0x3A1F0C62, 0x8D47, 0x4E19, {0x9B, 0x2E, 0x64, 0xC1, 0x7A, 0x05, 0xD3, 0x88}};

fs::path ProbeImages(const fs::path& dir, const std::vector<std::string>& drivers) {
  const fs::path images = dir / "images";
  fs::create_directories(images);
  for (const std::string& d : drivers) fs::copy_file(PROBE_DRIVER, images / (d + ".so"));
  return images;
}

TEST_F(BoardSimTest, NvramWrittenByDxeIsSavedToTheFile) {
  const fs::path images = ProbeImages(dir_, {"VarDefaultsProvider"});
  const fs::path file = dir_ / "nvram.bin";
  const json record = BootRecord({"--images", images.string(), "--nvram", file.string()});
  const json& drivers = record["dxe"]["drivers"];
  ASSERT_EQ(drivers.size(), 3u);
  EXPECT_EQ(drivers[0]["result"], "not built");
  EXPECT_EQ(drivers[1]["result"], "returned EFI_SUCCESS");
  EXPECT_EQ(drivers[2]["result"], "not built");
  bool reported = false;
  for (const json& v : drivers[1]["variables"])
    reported |= v["access"] == "write" && v["status"] == "EFI_SUCCESS" &&
                v["variable"].get<std::string>().find("BoardSimProbe") != std::string::npos;
  EXPECT_TRUE(reported) << drivers[1].dump(2);

  host::nvram::VariableStore saved;
  ASSERT_EQ(saved.LoadFile(file.string()), EFI_SUCCESS);
  const host::nvram::Variable* probe = saved.Find(u"BoardSimProbe", ProbeGuid);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->Data, (std::vector<UINT8>{0xB0, 0xA2, 0xD5, 0x17}));

  const Outcome text = BoardSim({"boot", "--images", images.string()});
  EXPECT_NE(Section(text.Out, "VarDefaultsProvider").find("variables written: "), std::string::npos)
      << text.Out;
}

// A driver that resets the board ends DXE there: the drivers after it do not run, and what it
// had written before the reset stays in the store.
TEST_F(BoardSimTest, ResetInDxeEndsThePhase) {
  const fs::path images = ProbeImages(dir_, {"FboDataSmm", "PortExclusionList"});
  const fs::path file = dir_ / "nvram.bin";
  {
    host::nvram::VariableStore store;
    store.Put(u"BoardSimProbeReset", ProbeGuid,
              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    ASSERT_EQ(store.SaveFile(file.string()), EFI_SUCCESS);
  }
  const json record = BootRecord({"--images", images.string(), "--nvram", file.string()});
  const json& dxe = record["dxe"];
  EXPECT_EQ(dxe["end"], "cold-reset");
  EXPECT_EQ(dxe["drivers"][0]["result"], "ended by cold-reset");
  EXPECT_EQ(dxe["drivers"][1]["result"], "not run");
  EXPECT_EQ(dxe["drivers"][2]["result"], "not run");
  EXPECT_NE(record["summary"].get<std::string>().find("ended by cold-reset"), std::string::npos)
      << record["summary"];

  host::nvram::VariableStore saved;
  ASSERT_EQ(saved.LoadFile(file.string()), EFI_SUCCESS);
  EXPECT_NE(saved.Find(u"BoardSimProbe", ProbeGuid), nullptr);
}

// SMRAM code that hands the SMM core a pointer from outside SMRAM is an SMM boundary error: the
// call fails, and the report shows it under the driver and counts it in the summary.
TEST_F(BoardSimTest, SmmBoundaryErrorsAreReported) {
  const fs::path images = ProbeImages(dir_, {"FboDataSmm"});
  const fs::path file = dir_ / "nvram.bin";
  {
    host::nvram::VariableStore store;
    store.Put(u"BoardSimProbeSmm", ProbeGuid,
              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    ASSERT_EQ(store.SaveFile(file.string()), EFI_SUCCESS);
  }
  const json record = BootRecord({"--images", images.string(), "--nvram", file.string()});
  const json& driver = record["dxe"]["drivers"][0];
  EXPECT_EQ(driver["result"], "returned EFI_ACCESS_DENIED");
  EXPECT_EQ(driver["smmViolations"],
            json::array({"Smst.SmmInstallConfigurationTable: table outside SMRAM"}));
  EXPECT_NE(record["summary"].get<std::string>().find("1 SMM boundary error"), std::string::npos)
      << record["summary"];

  const Outcome text = BoardSim({"boot", "--images", images.string(), "--nvram", file.string()});
  EXPECT_NE(
      Section(text.Out, "FboDataSmm")
          .find("SMM boundary errors: Smst.SmmInstallConfigurationTable: table outside SMRAM"),
      std::string::npos)
      << text.Out;
}

TEST_F(BoardSimTest, NvramFileIsCreatedWhenAbsentAndRefusedWhenCorrupt) {
  const fs::path file = dir_ / "fresh.bin";
  const Outcome fresh = BoardSim({"boot", "--nvram", file.string()});
  ASSERT_EQ(fresh.Status, 0) << fresh.Err;
  host::nvram::VariableStore store;
  EXPECT_EQ(store.LoadFile(file.string()), EFI_SUCCESS);
  EXPECT_NE(fresh.Out.find("saved to " + file.string()), std::string::npos) << fresh.Out;

  const fs::path corrupt = dir_ / "corrupt.bin";
  std::ofstream(corrupt) << "not a variable store";
  const Outcome refused = BoardSim({"boot", "--nvram", corrupt.string()});
  EXPECT_EQ(refused.Status, 2);
  EXPECT_NE(refused.Err.find(corrupt.string()), std::string::npos) << refused.Err;
  EXPECT_EQ(ReadAll(corrupt), "not a variable store") << "a refused store is left alone";
}

// The board's persistent state carries a fact from one boot to the next: a board that slept
// in S3 resumes.
TEST_F(BoardSimTest, StateFileCarriesThePowerStateIntoTheBoot) {
  const fs::path file = dir_ / "state.json";
  {
    host::board::Board slept;
    slept.SleptIn(5);
    std::string error;
    ASSERT_TRUE(slept.SavePersistent(file.string(), &error)) << error;
  }
  const json record = BootRecord({"--state", file.string()});
  EXPECT_EQ(record["pei"]["bootMode"], "0x11");
  EXPECT_EQ(record["state"], file.string());
  host::board::Board after;
  std::string error;
  EXPECT_TRUE(after.LoadPersistent(file.string(), &error)) << error;

  const fs::path fresh = dir_ / "fresh.json";
  EXPECT_EQ(BootRecord({"--state", fresh.string()})["pei"]["bootMode"], "0x00");
  EXPECT_TRUE(fs::exists(fresh));

  const fs::path corrupt = dir_ / "corrupt.json";
  std::ofstream(corrupt) << "{\"cmos\": 7}";
  const Outcome refused = BoardSim({"boot", "--state", corrupt.string()});
  EXPECT_EQ(refused.Status, 2);
  EXPECT_EQ(refused.Out, "");
}

TEST_F(BoardSimTest, TraceListsTheMatchingAccessesOfEachStep) {
  // A filter keeps the accesses it selects, each an object in the record's words.
  const json record = BootRecord({"--trace", "writes,io:0x70-0x71"});
  const json* pch = Step(record, "PchEarlyInit");
  ASSERT_NE(pch, nullptr);
  ASSERT_FALSE((*pch)["trace"].empty()) << "PchEarlyInit reads the CMOS through 0x70/0x71";
  for (const json& a : (*pch)["trace"]) {
    EXPECT_EQ(a["kind"], "io-write") << a;
    EXPECT_TRUE(a["register"] == "io:0x0070" || a["register"] == "io:0x0071") << a;
    EXPECT_EQ(a["step"], "PchEarlyInit");
    EXPECT_EQ(a["width"], 1);
  }

  // Without a filter the record holds every access; the report lists none.
  const json untraced = BootRecord({});
  const json& all = Step(untraced, "PchEarlyInit")->at("trace");
  ASSERT_GT(all.size(), (*pch)["trace"].size());
  // The RTC update wait polls the PM timer from the boot's start: one folded run, its time in
  // ticks and microseconds, its first and last value and how many reads it holds.
  const json& poll = all[0];
  EXPECT_EQ(poll["register"], "io:0x1808") << poll;
  EXPECT_EQ(poll["kind"], "io-read");
  EXPECT_GT(poll["count"].get<uint64_t>(), 1000u) << poll;
  EXPECT_EQ(poll["last"].get<std::string>().size(), 10u) << poll;
  bool lpcWrite = false;
  for (const json& a : all) {
    EXPECT_EQ(a["microseconds"].get<uint64_t>(), a["ticks"].get<uint64_t>() * 1000000 / 3579545);
    if (a["register"] == "pci:00:1f.0:0x040" && a["kind"] == "cfg-write") {
      lpcWrite = true;
      EXPECT_EQ(a["value"], "0x1800") << "PMBASE";
      EXPECT_EQ(a["road"], "ports");
    }
  }
  EXPECT_TRUE(lpcWrite);
  EXPECT_EQ(BoardSim({"boot"}).Out.find("time/us"), std::string::npos);

  // The text trace: the header names the columns and the unit, a line per access.
  const Outcome text = BoardSim({"boot", "--trace", "writes,pci:00:1f.0:0x040"});
  ASSERT_EQ(text.Status, 0) << text.Err;
  EXPECT_NE(text.Out.find("    trace: 1 records\n"
                          "         time/us time/ticks kind      register          width value\n"
                          "           70027     250668 cfg-write pci:00:1f.0:0x040     2 0x1800 "
                          "(ports)\n"),
            std::string::npos)
      << text.Out;

  const Outcome bad = BoardSim({"boot", "--trace", "port:0x80-0x70"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_NE(bad.Err.find("--trace"), std::string::npos) << bad.Err;
}

TEST_F(BoardSimTest, BoardsListsEveryDescription) {
  const Outcome run = BoardSim({"boards"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  for (const auto& e : fs::directory_iterator("boards")) {
    if (e.path().extension() != ".json") continue;
    EXPECT_NE(run.Out.find(e.path().filename().string() + "  "), std::string::npos)
        << e.path() << " missing from\n"
        << run.Out;
  }
  EXPECT_EQ(run.Out.find("refused"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("s3-resume.json  s3-resume\n"), std::string::npos);
}

TEST_F(BoardSimTest, CommandLineErrorsAreRefused) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"reboot"}, {"boot", "--board"}, {"boot", "--colour"}}) {
    const Outcome run = BoardSim(args);
    EXPECT_EQ(run.Status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.Out.find("summary:"), std::string::npos);
  }
}

// The defaults that VarDefaultsProvider hands out once the drivers have run, by name.
std::vector<uint8_t> AskedDefault(const json& record, const std::string& name) {
  for (const json& d : record["dxe"]["defaults"])
    if (d["name"] == name && d.contains("data")) {
      const std::string hex = d["data"].get<std::string>();
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      return bytes;
    }
  ADD_FAILURE() << name << " default missing from " << record["dxe"]["defaults"];
  return {};
}

// The board-information protocol serves the board's SMBIOS strings: a first OEM string whose
// sixth character is 'J' and whose text after the comma names the other profile changes the
// factory defaults, and the default board (no OEM strings) keeps the stored image.
TEST_F(BoardSimTest, BoardInfoSmbiosStringsSteerTheFactoryDefaults) {
  const json plain = BootRecord({"--board", "boards/default.json"});
  const json other = BootRecord({"--board", "boards/alt-profile.json"});
  for (const json* r : {&plain, &other}) {
    ASSERT_TRUE((*r)["dxe"].is_object());
    EXPECT_TRUE(r->at("summary").get<std::string>().find("DXE 3 of 3 drivers succeeded") !=
                std::string::npos)
        << r->at("summary");
  }
  const json& info = other["dxe"]["boardInfo"];
  EXPECT_EQ(info["oemStrings"], json({"LPT-BJ,SKU00000W", "Chassis 2"}));
  EXPECT_EQ(info["config"],
            json({{"OemStringFlag", 2}, {"OemStringFlagMirror", 2}, {"ProfileFlag", 1}}));
  EXPECT_EQ(plain["dxe"]["boardInfo"]["config"],
            json({{"OemStringFlag", 0}, {"OemStringFlagMirror", 0}, {"ProfileFlag", 0}}));

  // "Setup": exactly the profile's bytes and byte 47 differ between the two boards.
  const std::vector<uint8_t> a = AskedDefault(plain, "Setup"), b = AskedDefault(other, "Setup");
  ASSERT_EQ(a.size(), 1126u);
  ASSERT_EQ(b.size(), 1126u);
  std::map<size_t, std::pair<int, int>> differ;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) differ[i] = {a[i], b[i]};
  const std::map<size_t, std::pair<int, int>> expected = {
      {47, {1, 0}},   {101, {2, 1}},  {137, {0, 1}},  {1083, {2, 1}},
      {1084, {1, 2}}, {1085, {1, 2}}, {1086, {1, 2}},
  };
  EXPECT_EQ(differ, expected);
  for (const char* name : {"NetworkStackVar", "SecureBootSetup"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AskedDefault(plain, name).at(0), 1);
    EXPECT_EQ(AskedDefault(other, name).at(0), 0);
  }

  const Outcome text = BoardSim({"boot", "--board", "boards/alt-profile.json"});
  EXPECT_NE(text.Out.find("configuration block: OemStringFlag 2, OemStringFlagMirror 2, "
                          "ProfileFlag 1\n"),
            std::string::npos)
      << text.Out;
}

// A sixth character 'N' sends the probe to the System Information structure, whose Version
// string the stand-in numbers and serves from the board's strings.
TEST_F(BoardSimTest, BoardInfoServesTheSystemVersion) {
  const struct {
    const char* smbios;
    int oemStringFlag;
  } cases[] = {
      {R"("oem1": "ABCDEN", "manufacturer": "M", "version": "PZ-01")", 0},
      {R"("oem1": "ABCDEN", "version": "PZ-01", "serialNumber": "S")", 0},
      {R"("oem1": "ABCDEN", "manufacturer": "PZ", "version": "Rev 1")", 2},
      {R"("oem1": "ABCDEN")", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smbios);
    const fs::path file = dir_ / "board.json";
    std::ofstream(file) << "{\"smbios\": {" << c.smbios << "}}";
    const json record = BootRecord({"--board", file.string()});
    const json& info = record["dxe"]["boardInfo"];
    EXPECT_EQ(info["smbiosReads"], json({11, 1}));
    EXPECT_EQ(info["config"]["OemStringFlag"], c.oemStringFlag);
    EXPECT_EQ(AskedDefault(record, "Setup").at(47), c.oemStringFlag == 2 ? 0 : 1);
  }
}

TEST_F(BoardSimTest, BoardInfoRefusesBadOemStringNames) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"smbios": {"oem2": "x"}})", "smbios.oem1: missing before smbios.oem2"},
      {R"({"smbios": {"oem1": "x", "oem01": "y"}})", "smbios.oem01"},
      {R"({"smbios": {"oemA": "x"}})", "smbios.oemA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const fs::path file = dir_ / "bad.json";
    std::ofstream(file) << c.json;
    const Outcome run = BoardSim({"boot", "--board", file.string()});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");
  }
}

}  // namespace

// ---- The record (schema 3): scenarios, Setup edits, NVRAM commands, the field reference ----

// Every JSON path of a record, arrays as "[]": "pei.steps[].calls[].service". The maps whose
// keys are data (records by name, registers by key, expectations as written) are not
// descended into.
void CollectPaths(const json& j, const std::string& path, std::set<std::string>* out) {
  if (!path.empty() && path.back() != ']') out->insert(path);
  if (path == "pei.records" || path == "pei.recordSources" || path == "registers" ||
      path == "pei.registers" || path == "scenario.expectations[].expect" ||
      path == "calls[].args" || path == "calls[].outputs" || path == "calls[].registers")
    return;
  // The registers a step wrote: keyed by register, each key documented as "*".
  const bool byRegister = path.size() > 12 && path.compare(path.size() - 12, 12, "[].registers") == 0;
  if (j.is_object()) {
    for (const auto& [key, value] : j.items())
      CollectPaths(value, path.empty() ? key : path + "." + (byRegister ? "*" : key), out);
  } else if (j.is_array()) {
    for (const json& e : j)
      if (e.is_object() || e.is_array()) CollectPaths(e, path + "[]", out);
  }
}

// The record fields the README documents: path -> the "when" column ("" when always there).
std::map<std::string, std::string> DocumentedFields() {
  std::ifstream in("tools/boardsim/README.md");
  std::string line;
  bool inTable = false;
  std::map<std::string, std::string> fields;
  while (std::getline(in, line)) {
    if (line.rfind("## The record", 0) == 0)
      inTable = true;
    else if (line.rfind("## ", 0) == 0)
      inTable = false;
    if (!inTable || line.rfind("| `", 0) != 0) continue;
    const size_t end = line.find("` |");
    const std::string path = line.substr(3, end - 3);
    const size_t whenStart = end + 4;
    std::string when = line.substr(whenStart, line.find(" |", whenStart) - whenStart);
    fields[path] = when;
  }
  return fields;
}

std::vector<uint8_t> Bytes(const json& hex) {
  std::vector<uint8_t> out;
  const std::string s = hex.get<std::string>();
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Every scenario runs once; their records hold the key facts of each boot path, and together
// they use every field of the record that the README documents, and no other.
TEST_F(BoardSimTest, ScenariosRunEveryBootPathAndTheRecordMatchesItsReference) {
  const fs::path records = dir_ / "records";
  fs::create_directories(records);
  const Outcome run = BoardSim({"scenarios", "--records", records.string()});
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  std::istringstream lines(run.Out);
  std::string line;
  unsigned scenarios = 0;
  while (std::getline(lines, line)) {
    if (line.find(" scenarios passed") != std::string::npos) continue;
    ++scenarios;
    EXPECT_NE(line.find(" ms virtual "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "ok") << line;
  }
  EXPECT_GE(scenarios, 14u);

  std::map<std::string, json> r;
  for (const char* name : {"cold", "second-boot", "s3", "s3-warm-reset-marker", "s4", "cmos-bad",
                           "recovery", "lptlp", "peg-card", "rootport-gen1", "rtc-battery-pulled",
                           "rtc-stuck", "memory-errors", "usb-skip-table", "call-reset",
                           "call-sa-service-ppis", "call-fbo-data"}) {
    std::ifstream in(records / (std::string(name) + ".json"));
    r[name] = json::parse(in, nullptr, false);
    ASSERT_TRUE(r[name].is_object()) << name;
    EXPECT_EQ(r[name]["schema"], 3) << name;
    EXPECT_EQ(r[name]["scenario"]["passed"], true) << name;
  }

  // The key facts, read here from the records (not from the scenarios' own expectations).
  const struct {
    const char* scenario;
    const char* at;
    json is;
  } facts[] = {
      {"cold", "/pei/bootMode", "0x00"},
      {"cold", "/path/kind", "full-boot"},
      {"s3", "/pei/bootMode", "0x11"},
      {"s3", "/path/kind", "s3-resume"},
      {"s3", "/dxe", nullptr},
      {"s3-warm-reset-marker", "/pei/bootMode", "0x00"},
      {"s4", "/pei/bootMode", "0x05"},
      {"cmos-bad", "/pei/bootMode", "0x04"},
      {"rtc-battery-pulled", "/pei/bootMode", "0x04"},
      {"recovery", "/pei/bootMode", "0x20"},
      {"lptlp", "/pei/bootMode", "0x00"},
      {"memory-errors", "/pei/components/memoryInit/errorsReported", json::array({0xDDA6, 0xDDA5})},
      {"second-boot", "/dxe/components/0/result/present", json::array({"Setup", "UsbSupport"})},
  };
  for (const auto& f : facts)
    EXPECT_EQ(r[f.scenario].at(json::json_pointer(f.at)), f.is) << f.scenario << " " << f.at;

  // The first boot stores the setup variables; the second finds them and its policy follows
  // the stored "Setup" (StateAfterG3 0 there, 2 in the compiled-in defaults).
  EXPECT_EQ(r["cold"]["dxe"]["components"][0]["result"]["stored"],
            json::array({"Setup", "UsbSupport"}));
  EXPECT_EQ(Bytes(r["cold"]["pei"]["records"]["PchPolicy"])[25], 2);
  EXPECT_EQ(Bytes(r["second-boot"]["pei"]["records"]["PchPolicy"])[25], 0);
  EXPECT_EQ(Bytes(r["second-boot"]["pei"]["records"]["UsbBlock"])[0x58], 0x67)
      << "mode 3, bit 2 for mode 3, bits 5 and 6 from the stored Setup";

  // Every protocol of DXE in order, drivers and stand-ins alike.
  std::vector<std::string> protocols;
  for (const json& p : r["cold"]["dxe"]["protocols"])
    protocols.push_back(p["by"].get<std::string>() + ":" + p["protocol"].get<std::string>());
  for (const char* p :
       {"BoardInfo:BoardInfoProtocolGuid", "FboDataSmm:FboDevDataSmmProtocolGuid",
        "VarDefaultsProvider:VarDefaultsProtocolGuid", "UsbDriver:UsbStackProtocolGuid"})
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), p), protocols.end()) << p;
  EXPECT_TRUE(r["cold"]["dxe"]["skipTable"].is_null());
  ASSERT_TRUE(r["usb-skip-table"]["dxe"]["skipTable"].is_string());
  EXPECT_EQ(r["usb-skip-table"]["dxe"]["skipTable"].get<std::string>().size(), 2u * 2 * 16)
      << "two 16-byte entries";
  // The SMM caller stores the first-boot order once; the next boot only reads it.
  const json& fboFirst = r["cold"]["dxe"]["components"][2]["result"]["accesses"];
  ASSERT_EQ(fboFirst.size(), 4u) << fboFirst.dump();
  EXPECT_EQ(fboFirst[2]["operation"], "set");
  EXPECT_EQ(fboFirst[2]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r["second-boot"]["dxe"]["components"][2]["result"]["accesses"].size(), 2u);

  // The memory-initialisation policy and every record reachable from it, the signal
  // descriptors numbered in pointer order (the graphics port's first, then the four of the GPU).
  for (const char* name : {"SaMemoryInitPolicy", "SaPlatformData", "SaMemoryConfig",
                           "SaPegSignalConfig", "SaSignalDescriptor.0", "SaSignalDescriptor.4"})
    EXPECT_TRUE(r["cold"]["pei"]["records"].contains(name)) << name;
  EXPECT_EQ(r["cold"]["pei"]["records"]["SaSignalDescriptor.0"], "3200")
      << "the graphics-port signal from the default SaPolicy";
  EXPECT_EQ(r["cold"]["pei"]["recordErrors"], json::array());
  // A card behind graphics-port function 1: the port state HOB, function 2 switched off.
  bool portState = false;
  for (const json& h : r["peg-card"]["pei"]["hobs"])
    portState |= h.value("guid", "") == "PegPortStateHobGuid";
  EXPECT_TRUE(portState);
  EXPECT_EQ(r["peg-card"]["registers"]["pci:00:00.0:0x054"], "0x001d");
  // A device that trains only at 2.5 GT/s behind the probed port 2.
  EXPECT_EQ(Bytes(r["rootport-gen1"]["pei"]["records"]["RootPortTable"])[8], 1);
  EXPECT_EQ(Bytes(r["cold"]["pei"]["records"]["RootPortTable"])[8], 0);
  // Recovery: which steps ran.
  for (const json& s : r["recovery"]["path"]["recovery"]) {
    if (s["step"] != "USB block left empty") {
      EXPECT_TRUE(s["ran"].get<bool>()) << s.dump();
    }
  }
  EXPECT_FALSE(r["cold"]["path"].contains("recovery"));
  // A stuck RTC costs the 500 polls of 3 ms.
  EXPECT_GE(r["rtc-stuck"]["time"]["virtualMicroseconds"].get<uint64_t>(), 1500000u);
  EXPECT_GT(r["cold"]["host"]["milliseconds"].get<int64_t>(), 0);

  // HOBs carry their contents: the CPU HOB's address-space sizes (36 and 16 bits).
  bool cpu = false;
  for (const json& h : r["cold"]["pei"]["hobs"])
    if (h["type"] == "0x6") cpu = h["data"] == "2410000000000000";
  EXPECT_TRUE(cpu);
  // Registers of both phases, keyed as documented: the CF9 reset port is never written on a
  // cold boot that runs to its end; the decode base registers are.
  const json& regs = r["cold"]["registers"];
  EXPECT_EQ(regs.value("pci:00:1f.0:0x040", ""), "0x1800") << "PMBASE, a 16-bit write";
  EXPECT_FALSE(regs.contains("io:0x0cf9"));

  // The field reference: every field of a record is documented, and every field documented as
  // always there is in the cold boot's record.
  const std::map<std::string, std::string> documented = DocumentedFields();
  ASSERT_GT(documented.size(), 100u);
  std::set<std::string> seen;
  for (const auto& [name, record] : r) CollectPaths(record, "", &seen);
  for (const std::string& path : seen)
    EXPECT_TRUE(documented.count(path)) << path << " undocumented";
  std::set<std::string> cold;
  CollectPaths(r["cold"], "", &cold);
  for (const auto& [path, when] : documented) {
    if (when.empty()) {
      EXPECT_TRUE(cold.count(path)) << path << " documented but not printed";
    }
  }
}

// Two boots compared in the record's words: `diff` of two records and `boot --diff-against`,
// each by file or by a kept record's name; exit status 0 when the same, 1 when they differ, 2
// when a record is not there.
TEST_F(BoardSimTest, DiffSaysWhatDiffersBetweenTwoBoots) {
  const fs::path file = dir_ / "after-g3.json";
  {
    const Outcome boot = BoardSim({"boot", "--board", "default", "--setup", "StateAfterG3=1",
                                   "--json"});
    ASSERT_EQ(boot.Status, 0) << boot.Err;
    std::ofstream(file) << boot.Out;
  }
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // each printed, in this order
  } cases[] = {
      {{"diff", "default", "boards/records/boards/default.json"},
       0,
       {"boards/records/boards/default.json -> boards/records/boards/default.json: the same "
        "boot\n"}},
      {{"boot", "--board", "default", "--diff-against", "default"}, 0, {"the same boot"}},
      // The edit creates "Setup" from the factory image, whose policy the modules follow: a
      // published record field by field, a step's registers, an access added, the variable.
      {{"diff", "default", file.string()},
       1,
       {"pei.records.PchPolicy.StateAfterG3: 0x02 -> 0x01",
        "pei.steps[SaInitDonePpi].registers io:0x0cf8.last: 0x80001000 -> 0x800008b8",
        "pei.steps[SaInitDonePpi].trace[9]: added 171072 612360 cfg-read pci:00:01.2:0x000 4 "
        "0x0c098086 (ports)",
        "nvram.variables[Setup SetupVariableGuid].data byte 0x1f5: 00 -> 01",
        "setupEdits[0]: added StateAfterG3=1"}},
      {{"boot", "--board", "default", "--setup", "StateAfterG3=1", "--diff-against", "default"},
       1,
       {"boards/records/boards/default.json -> this boot: ",
        "pei.records.PchPolicy.StateAfterG3: 0x02 -> 0x01"}},
      // Another boot path: a resume from S3 runs no DXE.
      {{"diff", "scenarios/cold", "scenarios/s3"}, 1, {"path.kind: full-boot -> s3-resume"}},
      {{"diff", "default", "no-such-record"}, 2, {}},
      {{"diff", "rtc-stuck", "default"}, 2, {}},  // a board and a scenario: say which
      {{"diff", "default"}, 2, {}},
      {{"boot", "--diff-against", "no-such-record"}, 2, {}},
      {{"boot", "--diff-against", "default", "--json"}, 2, {}},
  };
  for (const auto& c : cases) {
    std::string command;
    for (const std::string& a : c.args) command += a + " ";
    SCOPED_TRACE(command);
    const Outcome run = BoardSim(c.args);
    EXPECT_EQ(run.Status, c.status) << run.Out << run.Err;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = run.Out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << run.Out;
      if (found != std::string::npos) at = found;
    }
    if (c.status == 2) {
      EXPECT_EQ(run.Out, "");
    }
  }
  const Outcome ambiguous = BoardSim({"diff", "rtc-stuck", "default"});
  EXPECT_NE(ambiguous.Err.find("boards/rtc-stuck or scenarios/rtc-stuck"), std::string::npos)
      << ambiguous.Err;
}

// A Setup edit reaches the policy that PchEarlyInit builds, and its register.
TEST_F(BoardSimTest, SetupEditChangesThePolicyByte) {
  const fs::path svg = dir_ / "boot.svg";
  const json record = BootRecord({"--setup", "StateAfterG3=1", "--setup", "@504=1", "--setup",
                                  "RootPortEnable[1]=1", "--timeline", svg.string()});
  const std::vector<uint8_t> policy = Bytes(record["pei"]["records"]["PchPolicy"]);
  ASSERT_GE(policy.size(), 73u);
  EXPECT_EQ(policy[25], 1) << "StateAfterG3";
  EXPECT_EQ(policy[28], 1) << "UsbMode, byte 504";
  EXPECT_EQ(policy[2], 1) << "RootPortEnable[1] (factory image: 0)";
  EXPECT_EQ(policy[1 + 4], 0) << "RootPortEnable[4] as the factory image has it";
  // StateAfterG3 not 0: the board powers on when power returns (bit 0 of 0xA4 clear).
  const std::string a4 = record["registers"].value("pci:00:1f.0:0x0a4", "");
  ASSERT_EQ(a4.size(), 6u) << a4;
  EXPECT_EQ(std::stoul(a4, nullptr, 16) & 1u, 0u) << a4;
  EXPECT_EQ(record["setupEdits"], json::array({"StateAfterG3=1", "@504=1", "RootPortEnable[1]=1"}));

  const std::string picture = ReadAll(svg);
  EXPECT_EQ(picture.rfind("<svg", 0), 0u);
  for (const char* bar : {"PEI PchEarlyInit", "PEI MemoryInit", "DXE PortExclusionList"})
    EXPECT_NE(picture.find(bar), std::string::npos) << bar;
}

// Every event is owned by the routine that made it, not only by the step it happened in: in the
// recovery boot the memory stand-in's half second is PchEarlyInit's callback polling the timer,
// and the PPI that appears in the storage driver's step is PchEarlyInit's channel routine's. The
// timeline and the Chrome trace show the same routines, nested in their steps.
TEST_F(BoardSimTest, EventsAreOwnedByTheRoutineThatMadeThem) {
  const fs::path trace = dir_ / "boot.trace.json", svg = dir_ / "boot.svg";
  // The trace is an output like the others: checked before anything boots.
  const Outcome refused = BoardSim(
      {"boot", "--chrome-trace", (dir_ / "no-such-folder" / "t.json").string()});
  EXPECT_EQ(refused.Status, 2) << refused.Err;
  EXPECT_EQ(refused.Out, "");

  const Outcome run = BoardSim({"boot", "--scenario", "recovery", "--json", "--chrome-trace",
                                trace.string(), "--timeline", svg.string()});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const json record = json::parse(run.Out);
  const json* memory = Step(record, "MemoryInit");
  ASSERT_NE(memory, nullptr);
  const json* longest = nullptr;
  for (const json& r : (*memory)["routines"])
    if (longest == nullptr || r["endMicroseconds"].get<uint64_t>() - r["startMicroseconds"].get<uint64_t>() >
                                  (*longest)["endMicroseconds"].get<uint64_t>() -
                                      (*longest)["startMicroseconds"].get<uint64_t>())
      longest = &r;
  ASSERT_NE(longest, nullptr) << memory->dump(2);
  EXPECT_EQ((*longest)["module"], "PchEarlyInit");
  EXPECT_EQ((*longest)["routine"], "OnMemoryDiscovered");
  EXPECT_EQ((*longest)["kind"], "callback");
  EXPECT_GE((*longest)["endMicroseconds"].get<uint64_t>() - (*longest)["startMicroseconds"].get<uint64_t>(),
            500000u);
  for (const json& c : (*memory)["statusCodes"])
    EXPECT_EQ(c["routine"], "OnMemoryDiscovered") << c.dump();

  const json* storage = Step(record, "StorageDriver");
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ((*storage)["ppis"], json::array({{{"ppi", "IdeChannelAddressPpi"},
                                              {"by", "PchEarlyInit"},
                                              {"routine", "EnableChannels"}}}));
  // The whole phase's list names the same owners, in installation order.
  bool found = false;
  for (const json& p : record["pei"]["ppis"])
    if (p["ppi"] == "IdeChannelAddressPpi") found = p["by"] == "PchEarlyInit";
  EXPECT_TRUE(found);
  // A DXE callback is its driver's, though the USB stand-in's installation fired it.
  const json& usb = record["dxe"]["components"][1];
  ASSERT_EQ(usb["name"], "UsbDriver");
  ASSERT_FALSE(usb["routines"].empty());
  EXPECT_EQ(usb["routines"][0]["module"], "PortExclusionList");

  // Per step, the first and last value of each register written; the step that wrote a register
  // last leaves the value the whole phase reports.
  std::map<std::string, std::string> lastByStep;
  for (const json& step : record["pei"]["steps"])
    for (const auto& [key, value] : step["registers"].items()) {
      ASSERT_TRUE(value.contains("first")) << key;
      lastByStep[key] = value["last"];
    }
  ASSERT_FALSE(lastByStep.empty());
  for (const auto& [key, value] : record["pei"]["registers"].items())
    EXPECT_EQ(lastByStep[key], value) << key;

  // The Chrome trace: complete events with name, category, microsecond times, process and
  // thread; every routine lies inside the event of its caller (the last one before it, on its
  // thread, one level up), and the steps are the outermost.
  const json events = json::parse(ReadAll(trace))["traceEvents"];
  std::map<int, std::vector<const json*>> open;  // per thread: the last event of each level
  size_t complete = 0;
  bool callbackShown = false;
  for (const json& e : events) {
    if (e["ph"] != "X") continue;
    ++complete;
    ASSERT_TRUE(e["name"].is_string() && e["cat"].is_string()) << e.dump();
    ASSERT_TRUE(e["ts"].is_number() && e["dur"].is_number() && e["dur"].get<double>() >= 0)
        << e.dump();
    ASSERT_TRUE(e["pid"].is_number_integer() && e["tid"].is_number_integer()) << e.dump();
    const size_t level = e["args"]["nesting"];
    std::vector<const json*>& stack = open[e["tid"].get<int>()];
    ASSERT_LE(level, stack.size()) << "no caller for " << e.dump();
    stack.resize(level);
    if (level > 0) {
      const json& parent = *stack.back();
      EXPECT_GE(e["ts"].get<double>(), parent["ts"].get<double>()) << e.dump();
      EXPECT_LE(e["ts"].get<double>() + e["dur"].get<double>(),
                parent["ts"].get<double>() + parent["dur"].get<double>())
          << e.dump() << " outside " << parent.dump();
    }
    stack.push_back(&e);
    callbackShown |= e["name"] == "PchEarlyInit OnMemoryDiscovered" && e["cat"] == "callback" &&
                     e["dur"].get<double>() >= 500000;
  }
  EXPECT_GT(complete, record["pei"]["steps"].size());
  EXPECT_TRUE(callbackShown);
  EXPECT_NE(ReadAll(svg).find("PchEarlyInit: OnMemoryDiscovered"), std::string::npos);
}

// Bad edits and bad variables are refused before anything runs, naming the item.
TEST_F(BoardSimTest, BadEditsAndVariablesAreRefusedNamingThem) {
  const std::string store = (dir_ / "store.bin").string();
  const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"boot", "--setup", "NoSuchField=1"}, "NoSuchField"},
      {{"boot", "--setup", "UsbMode=256"}, "256"},
      {{"boot", "--setup", "DdrFrequencyOverride=65536"}, "65536"},
      {{"boot", "--setup", "@1126=1"}, "1126"},
      {{"boot", "--setup", "RootPortProbe[8]=1"}, "index 8"},
      {{"boot", "--setup", "RootPortProbe=1"}, "RootPortProbe[i]"},
      {{"boot", "--setup", "UsbMode=-1"}, "-1"},
      {{"boot", "--setup", "UsbMode"}, "UsbMode"},
      {{"boot", "--scenario", "no-such-scenario"}, "no-such-scenario"},
      // Misspelt names get the nearest ones.
      {{"boot", "--setup", "UsbMod=1"}, "unknown field UsbMod (did you mean UsbMode?)"},
      {{"boot", "--scenario", "rtc-stuk"}, "(did you mean rtc-stuck?)"},
      {{"check", "--scenario", "s3-warm-reset"}, "(did you mean s3-warm-reset-marker?)"},
      {{"boot", "--board", "s3-resum"}, "(did you mean s3-resume?)"},
      {{"bench", "--board", "rtc-stuck.jsn"}, "(did you mean rtc-stuck?)"},
      {{"boot", "--scenario", "/nonexistent/mine.json"}, "no such scenario file"},
      {{"setup", "set", "--nvram", store, "Bogus=1"}, "Bogus"},
      {{"nvram", "set", store, "X", "--guid", "NoSuchGuid", "--data", "00"}, "NoSuchGuid"},
      {{"nvram", "set", store, "X", "--data", "0g"}, "0g"},
      {{"nvram", "set", store, "X", "--data", "00", "--attributes", "XX"}, "XX"},
      // A command that only reads the store refuses a missing one; delete starts from an
      // empty store and refuses the absent variable.
      {{"nvram", "get", store, "Missing"}, "store.bin: no such file"},
      {{"nvram", "delete", store, "Missing"}, "Missing"},
  };
  for (const auto& c : cases) {
    const Outcome run = BoardSim(c.args);
    EXPECT_EQ(run.Status, 2) << c.named << run.Out;
    EXPECT_NE(run.Err.find(c.named), std::string::npos) << run.Err;
    EXPECT_FALSE(fs::exists(store)) << c.named << ": a refused command wrote the store";
  }
}

// A call of a PPI or protocol function with wrong arguments is refused before anything boots,
// with exit status 2 and a message naming what is wrong; the same from a scenario file and
// from the PEI runner's own list. Nothing crashes.
TEST_F(BoardSimTest, CallsWithWrongArgumentsAreRefusedCleanly) {
  const struct {
    const char* call;
    const char* named;
  } cases[] = {
      {"NoSuch.Function[]", "no function \"NoSuch.Function\" can be called"},
      {"EFI_PEI_STALL_PPI.Stall[\"long\"]", "args[0] (Microseconds): expected a number"},
      {"EFI_PEI_STALL_PPI.Stall[-1]", "args[0] (Microseconds): expected a number"},
      {"EFI_PEI_STALL_PPI.Stall[1,2]", "2 given, EFI_PEI_STALL_PPI.Stall(Microseconds) takes 1"},
      {"VarDefaultsProtocol.GetVariableDefault[\"Setup\"]", "1 given"},
      {"EFI_PEI_RESET_PPI.ResetSystem[0]", "1 given, EFI_PEI_RESET_PPI.ResetSystem() takes 0"},
      {"IdeChannelEnablePpi.EnableChannels[256]", "(ChannelMask): expected a number from 0 to 255"},
      {"EFI_PEI_SMM_CONTROL_PPI.Clear[\"yes\"]", "(Periodic): expected true, false"},
      {"SaGraphicsMemoryInfoPpi.GetGraphicsMemoryInfo[null,0,0,0]",
       "args[0] (Out1): null is not allowed"},
      {"VarDefaultsProtocol.GetVariableDefault[\"Setup\",\"NoSuchGuid\",8,{\"size\":8}]",
       "args[1] (VendorGuid): unknown GUID \"NoSuchGuid\""},
      {"VarDefaultsProtocol.GetVariableDefault[\"Setup\",null,64,{\"size\":16}]",
       "64 is more than the 16 bytes of Data"},
      {"VarDefaultsProtocol.GetVariableDefault[\"Setup\",null,0,{\"bytes\":3}]",
       "args[3] (Data): expected {\"size\": N}"},
      {"VarDefaultsProtocol.GetVariableDefault[\"S\xc3\xa9tup\",null,0,null]",
       "only printable ASCII"},
      {"FboDevDataSmmProtocol.SetFboDevData[0,\"0g\",1]", "args[1] (Data): expected hex digits"},
      {"Memoryinit:EFI_PEI_STALL_PPI.Stall[1]", "\"Memoryinit\" is no step of PEI"},
      {"FboDataSmm:EFI_PEI_STALL_PPI.Stall[1]", "\"FboDataSmm\" is no step of PEI"},
      {"PchEarlyInit:VarDefaultsProtocol.GetVariableDefault[null,null,null,null]",
       "\"PchEarlyInit\" is no step of DXE"},
      {"EFI_PEI_STALL_PPI.Stall[1", "no JSON array"},
      {"{\"call\":\"EFI_PEI_STALL_PPI.Stall\",\"args\":[1],\"at\":\"x\"}", "at: unknown key"},
      {"{\"call\":3}", "call: expected the function's name"},
  };
  for (const auto& c : cases) {
    const Outcome run = BoardSim({"boot", "--call", c.call});
    EXPECT_EQ(run.Signal, 0) << c.call;
    EXPECT_EQ(run.Status, 2) << c.call << "\n" << run.Err;
    EXPECT_NE(run.Err.find(c.named), std::string::npos) << c.call << "\n" << run.Err;
    EXPECT_EQ(run.Out, "") << c.call;
  }
  // A scenario file's calls are checked when it is read.
  const fs::path scenario = dir_ / "bad-call.json";
  std::ofstream(scenario) << R"({"calls": [{"call": "EFI_PEI_STALL_PPI.Stall", "args": []}]})";
  Outcome run = BoardSim({"boot", "--scenario", scenario.string()});
  EXPECT_EQ(run.Status, 2) << run.Err;
  EXPECT_NE(run.Err.find("calls[0].args: 0 given"), std::string::npos) << run.Err;
  // The PEI runner checks the list it is handed as well, and refuses a DXE function.
  const fs::path calls = dir_ / "calls.json";
  std::ofstream(calls) << R"([{"call": "FboDevDataSmmProtocol.FboDevDataReserved", "args": [0]}])";
  run = PeiRunner({"--record", (dir_ / "pei.json").string(), "--calls", calls.string()});
  EXPECT_EQ(run.Status, 2) << run.Err;
  EXPECT_NE(run.Err.find("is no PEI function"), std::string::npos) << run.Err;
}

// The stored-file commands: a missing file is a new store; edits and variables round-trip.
TEST_F(BoardSimTest, SetupAndNvramCommandsEditAStoredFile) {
  const std::string store = (dir_ / "nvram.bin").string();
  // A store without "Setup": every field with the factory default a first boot stores.
  ASSERT_EQ(BoardSim({"nvram", "set", store, "Other", "--data", "00"}).Status, 0);
  Outcome run = BoardSim({"setup", "show", "--nvram", store});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out.rfind("no \"Setup\" variable in " + store, 0), 0u) << run.Out;
  EXPECT_NE(run.Out.find("StateAfterG3             @501   0\n"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("MemoryTimingOverride "), std::string::npos) << run.Out;
  run = BoardSim({"setup", "set", "--nvram", store, "UsbMode=2", "MemoryTimingOverride[1]=0x1234"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  run = BoardSim({"setup", "show", "--nvram", store});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("\"Setup\": 1126 bytes"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("UsbMode                  @504   2\n"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("StateAfterG3             @501   0\n"), std::string::npos)
      << "the rest from the factory image";
  EXPECT_NE(run.Out.find(" 4 4660 3 "), std::string::npos) << run.Out;

  host::nvram::VariableStore loaded;
  ASSERT_EQ(loaded.LoadFile(store), EFI_SUCCESS);
  const host::nvram::Variable* setup = loaded.Find(u"Setup", SetupVariableGuid);
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->Attributes, 7u);
  EXPECT_EQ(setup->Data[992], 0x34);
  EXPECT_EQ(setup->Data[993], 0x12);

  ASSERT_EQ(BoardSim({"nvram", "set", store, "SbWarmResetVar", "--guid", "SbWarmResetVarGuid",
                      "--data", "52 57 73 49", "--attributes", "NV+BS"})
                .Status,
            0);
  run = BoardSim({"nvram", "get", store, "SbWarmResetVar", "--guid",
                  "{2E4D7C9F-0000-0000-0000-000000000000}"});
  EXPECT_EQ(run.Status, 2) << "another GUID names another variable";
  run = BoardSim({"nvram", "get", store, "SbWarmResetVar", "--guid", "SbWarmResetVarGuid"});
  EXPECT_EQ(run.Out, "52577349\n");
  run = BoardSim({"nvram", "list", store});
  EXPECT_NE(run.Out.find("SbWarmResetVar  SbWarmResetVarGuid  0x00000003       4 bytes"),
            std::string::npos)
      << run.Out;
  ASSERT_EQ(
      BoardSim({"nvram", "delete", store, "SbWarmResetVar", "--guid", "SbWarmResetVarGuid"}).Status,
      0);
  run = BoardSim({"nvram", "list", store});
  EXPECT_EQ(run.Out.find("SbWarmResetVar"), std::string::npos) << run.Out;
}

// A scenario whose expectation does not hold fails, with the reason on its line; a scenario
// file of one's own runs by its path, its board named as `boardsim boards` lists it.
TEST_F(BoardSimTest, FailedExpectationFailsTheScenarioRun) {
  const fs::path scenarios = dir_ / "scenarios";
  fs::create_directories(scenarios);
  std::ofstream(scenarios / "wrong.json") << R"({"name": "wrong", "board": {"name": "plain"},
            "expect": [{"at": "/pei/bootMode", "is": "0x11"}]})";
  std::ofstream(scenarios / "mine.json") << R"({"board": "s3-resume",
            "expect": [{"at": "/pei/bootMode", "is": "0x11"}]})";
  Outcome run = BoardSim({"scenarios", "--dir", scenarios.string()});
  EXPECT_EQ(run.Status, 1) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("wrong"), std::string::npos);
  EXPECT_NE(run.Out.find("FAILED: at /pei/bootMode: expected \"0x11\", got \"0x00\""),
            std::string::npos)
      << run.Out;
  EXPECT_NE(run.Out.find("1 of 2 scenarios passed"), std::string::npos) << run.Out;

  run = BoardSim({"boot", "--scenario", (scenarios / "wrong.json").string()});
  EXPECT_EQ(run.Status, 1) << run.Out << run.Err;
  const json mine = BootRecord({"--scenario", (scenarios / "mine.json").string()});
  EXPECT_EQ(mine["scenario"]["name"], "mine");
  EXPECT_EQ(mine["scenario"]["passed"], true) << mine["scenario"];
}

// Scenarios spread over machines: each shard runs its share of the names in sorted order, and
// the merge of the shards' reports is the whole run, in name order, with the JUnit XML of it.
TEST_F(BoardSimTest, ScenarioShardsMergeIntoTheWholeRun) {
  const fs::path scenarios = dir_ / "scenarios";
  fs::create_directories(scenarios);
  for (const char* name : {"a", "b", "c"})
    std::ofstream(scenarios / (std::string(name) + ".json"))
        << R"({"name": ")" << name << R"(", "board": {"name": "plain"}, "expect": [{"at":
              "/pei/bootMode", "is": ")" << (name[0] == 'b' ? "0x11" : "0x00") << R"("}]})";
  const std::string one = (dir_ / "1.json").string(), two = (dir_ / "2.json").string();
  Outcome run = BoardSim({"scenarios", "--dir", scenarios.string(), "--shard", "1/2", "--report", one});
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("2 of 2 scenarios passed (shard 1/2 of 3 scenarios)"), std::string::npos)
      << run.Out;
  EXPECT_EQ(run.Out.find("\nb "), std::string::npos) << run.Out;
  run = BoardSim({"scenarios", "--dir", scenarios.string(), "--shard", "2/2", "--report", two});
  EXPECT_EQ(run.Status, 1) << run.Out << run.Err;

  const fs::path junit = dir_ / "all.xml";
  run = BoardSim({"scenarios", "--merge", two, one, "--junit", junit.string()});
  EXPECT_EQ(run.Status, 1) << run.Out << run.Err;
  const size_t a = run.Out.find("a "), b = run.Out.find("\nb "), c = run.Out.find("\nc ");
  EXPECT_TRUE(a == 0 && a < b && b < c && c != std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("2 of 3 scenarios passed\n"), std::string::npos) << run.Out;
  std::stringstream xml;
  xml << std::ifstream(junit).rdbuf();
  EXPECT_NE(xml.str().find(R"(<testsuite name="scenarios" tests="3" failures="1")"),
            std::string::npos)
      << xml.str();
  EXPECT_NE(xml.str().find(R"(<failure message="at /pei/bootMode: expected &quot;0x11&quot;)"),
            std::string::npos)
      << xml.str();

  // A shard missing, or a bad shard, is refused.
  run = BoardSim({"scenarios", "--merge", one});
  EXPECT_EQ(run.Status, 2);
  EXPECT_NE(run.Err.find("scenario b is in no report (a shard is missing)"), std::string::npos)
      << run.Err;
  for (const char* bad : {"0/2", "3/2", "1/0", "x", "1/"})
    EXPECT_EQ(BoardSim({"scenarios", "--dir", scenarios.string(), "--shard", bad}).Status, 2)
        << bad;
}
