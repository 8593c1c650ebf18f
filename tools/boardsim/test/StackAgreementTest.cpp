// The stack depths of the PEI entry points and callbacks, and of the DXE drivers' entry points,
// notifications and SMM handlers, measured while they run, against the worst cases that the
// image build computes from the compiler's call graph: the two must agree within the margins
// docs/performance.md states, so that a change that moves one without the other (a new
// callback, a larger frame, a lost measurement) shows here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Dynamic figures run above the static ones by what the call graph cannot see (calls through
// pointers into other modules' PPIs, the host's entry into a service or primitive, the host
// compiler's frames), and below them by at most the unwritten bottom of a frame.
constexpr long kAboveStatic = 256;
constexpr long kBelowStatic = 64;

// DXE, x86-64: the same causes, and two of the host's own. A driver routine is EFIAPI (the
// Microsoft convention) in the host build too, but its internal functions are System V ones,
// and an EFIAPI routine that calls a System V one saves xmm6-xmm15, rsi and rdi first: 176
// bytes the image never spends. The host's entry into a service or primitive is such a
// routine as well: the entry (176 bytes of saves and its frame, 224 in all), the switch back
// to the host stack (80) and the switch itself (16) stay on the firmware stack, 320 bytes.
// The rest, up to 144 bytes, is the host compiler's larger frames (-O2 for Linux against -Os
// for PE32+). A call nested in a routine (a notification its protocol installation fires, the
// SMRAM copy of a driver started by its registration) counts in the routine's figure too.
constexpr long kDxeAboveStatic = 176 + 320 + 144;
constexpr long kDxeBelowStatic = 64;

// Routine -> bytes, from the worst-case stack tables of the image size report.
std::map<std::string, long> StaticDepths(const std::string& report) {
  std::ifstream in(report);
  std::map<std::string, long> depths;
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.rfind("| Routine | Stack bytes |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line.empty() || line[0] != '|') {
      inTable = false;
      continue;
    }
    if (line.rfind("|---", 0) == 0) continue;
    std::stringstream cells(line.substr(1));
    std::string name, bytes;
    std::getline(cells, name, '|');
    std::getline(cells, bytes, '|');
    const auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    depths[trim(name)] = std::stol(trim(bytes));
  }
  return depths;
}

std::string TemporaryFile(const std::string& what) {
  return (std::filesystem::temp_directory_path() /
          ("stack-agreement-" + what + "-" + std::to_string(getpid()) + ".json"))
      .string();
}

// Routine -> deepest measured use, over the steps of one PEI phase of the board.
std::map<std::string, long> MeasuredDepths(const std::string& board) {
  const std::string record = TemporaryFile("pei");
  std::string command = std::string(BOARDSIM_PEI_EMULATOR).empty()
                            ? ""
                            : std::string("'") + BOARDSIM_PEI_EMULATOR + "' ";
  command += std::string("'") + BOARDSIM_PEI_STACK + "' --record '" + record + "'";
  if (!board.empty()) command += " --board 'boards/" + board + ".json'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(record);
  const json pei = json::parse(in, nullptr, false);
  std::filesystem::remove(record);
  std::map<std::string, long> depths;
  if (pei.is_discarded()) {
    ADD_FAILURE() << "no record from " << command;
    return depths;
  }
  EXPECT_EQ(pei["stackRegion"]["build"], "i386 host build, optimised");
  for (const json& step : pei["steps"])
    for (const json& use : step["stack"]) {
      long& d = depths[use["routine"].get<std::string>()];
      d = std::max(d, use["bytes"].get<long>());
    }
  return depths;
}

TEST(StackAgreementTest, MeasuredDepthsAgreeWithTheImageBuild) {
  const std::map<std::string, long> statics = StaticDepths(IMAGE_SIZE_REPORT);
  ASSERT_FALSE(statics.empty()) << IMAGE_SIZE_REPORT;
  // Boards that between them take every entry point and callback down its deepest path: the
  // default board, the graphics card in the first PEG slot (port probing), S3 resume (the
  // end-of-PEI tidy-up).
  std::map<std::string, long> measured;
  for (const char* board : {"", "peg1-card", "s3-resume"})
    for (const auto& [routine, bytes] : MeasuredDepths(board))
      measured[routine] = std::max(measured[routine], bytes);
  for (const char* routine : {"PchEarlyInitEntry", "SaEarlyInitEntry", "OnWarmResetCheck",
                              "OnMemoryDiscovered", "OnEndOfPei"})
    EXPECT_TRUE(measured.count(routine)) << routine << " was not measured";
  for (const auto& [routine, bytes] : measured) {
    const auto s = statics.find(routine);
    if (s == statics.end()) {
      ADD_FAILURE() << routine << " ran on the firmware stack but has no static figure";
      continue;
    }
    EXPECT_LE(bytes, s->second + kAboveStatic) << routine << ": static " << s->second;
    EXPECT_GE(bytes, s->second - kBelowStatic) << routine << ": static " << s->second;
  }
}

// One run of a DXE routine on the firmware stack, and the deepest call nested in it.
struct DxeUse {
  std::string Routine;
  std::string Where;  // the record entry that ran it, for the messages
  long Bytes;
  long Nested;
};

// Every DXE routine that ran in one boot of boardsim-stack (optimised, no sanitizers) with the
// driver images of the same build.
std::vector<DxeUse> MeasuredDxeUses(const std::string& arguments) {
  const std::string record = TemporaryFile("dxe");
  const std::string command = std::string("'") + BOARDSIM_STACK + "' boot --json --images '" +
                              BOARDSIM_DXE_STACK_IMAGES + "' " + arguments + " > '" + record + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(record);
  const json boot = json::parse(in, nullptr, false);
  std::filesystem::remove(record);
  std::vector<DxeUse> uses;
  if (boot.is_discarded() || !boot.contains("dxe") || boot["dxe"].is_null()) {
    ADD_FAILURE() << "no DXE record from " << command;
    return uses;
  }
  const json& dxe = boot["dxe"];
  EXPECT_EQ(dxe["stackRegion"]["build"], "x86-64 host build, optimised");
  for (const char* list : {"drivers", "components", "defaults"})
    for (const json& entry : dxe[list]) {
      // The calls in the order they started, each with its nesting: the calls nested in one are
      // those after it that are one level deeper, up to the next at its own level or above.
      const json& stack = entry["stack"];
      for (size_t i = 0; i < stack.size(); ++i) {
        const long depth = stack[i]["nesting"].get<long>();
        long nested = 0;
        for (size_t j = i + 1; j < stack.size() && stack[j]["nesting"].get<long>() > depth; ++j)
          if (stack[j]["nesting"].get<long>() == depth + 1)
            nested = std::max(nested, stack[j]["bytes"].get<long>());
        uses.push_back({stack[i]["routine"].get<std::string>(),
                        std::string(list) + " " + entry["name"].get<std::string>(),
                        stack[i]["bytes"].get<long>(), nested});
      }
    }
  return uses;
}

TEST(StackAgreementTest, DxeDepthsAgreeWithTheImageBuild) {
  const std::map<std::string, long> statics = StaticDepths(IMAGE_SIZE_REPORT);
  ASSERT_FALSE(statics.empty()) << IMAGE_SIZE_REPORT;
  // The default board runs every driver entry point (FboDataSmm's SMRAM copy nested in its
  // boot-time one), the USB notification, both SMM handlers and the defaults protocol; the
  // second boot takes the defaults protocol down its deepest path (a stored "Setup").
  std::vector<DxeUse> uses = MeasuredDxeUses("");
  for (const DxeUse& u : MeasuredDxeUses("--scenario second-boot")) uses.push_back(u);

  // Per routine: its deepest use, and its deepest use less the deepest call nested in it.
  struct Worst {
    long Bytes = 0;
    long Own = 0;
    std::string Where;
  };
  std::map<std::string, Worst> worst;
  bool smramCopy = false;
  for (const DxeUse& u : uses) {
    Worst& w = worst[u.Routine];
    if (u.Bytes - u.Nested >= w.Own) w.Where = u.Where;
    w.Bytes = std::max(w.Bytes, u.Bytes);
    w.Own = std::max(w.Own, u.Bytes - u.Nested);
    if (u.Routine == "FboDataSmmEntry" && u.Nested > 0) smramCopy = true;
  }
  for (const char* routine :
       {"FboDataSmmEntry", "VarDefaultsProviderEntry", "PortExclusionListEntry",
        "OnUsbStackInstalled", "GetFboDevData", "SetFboDevData", "GetVariableDefault"})
    EXPECT_TRUE(worst.count(routine)) << routine << " was not measured";
  EXPECT_TRUE(smramCopy) << "FboDataSmmEntry's SMRAM copy was not measured inside the first";

  for (const auto& [routine, w] : worst) {
    const auto s = statics.find(routine);
    if (s == statics.end()) {
      ADD_FAILURE() << routine << " (" << w.Where
                    << ") ran on the firmware stack but has no static figure";
      continue;
    }
    EXPECT_LE(w.Own, s->second + kDxeAboveStatic)
        << routine << " (" << w.Where << "), nested calls left out: static " << s->second;
    EXPECT_GE(w.Bytes, s->second - kDxeBelowStatic) << routine << ": static " << s->second;
  }
}

}  // namespace
