// The stack depths of the PEI entry points and callbacks, measured while they run, against the
// worst cases that the image build computes from the compiler's call graph: the two must agree
// within the margin docs/performance.md states, so that a change that moves one without the
// other (a new callback, a larger frame, a lost measurement) shows here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;

// Dynamic figures run above the static ones by what the call graph cannot see (calls through
// pointers into other modules' PPIs, the host's entry into a service or primitive, the host
// compiler's frames), and below them by at most the unwritten bottom of a frame.
constexpr long kAboveStatic = 256;
constexpr long kBelowStatic = 64;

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

// Routine -> deepest measured use, over the steps of one PEI phase of the board.
std::map<std::string, long> MeasuredDepths(const std::string& board) {
  const std::string record = (std::filesystem::temp_directory_path() /
                              ("stack-agreement-" + std::to_string(getpid()) + ".json"))
                                 .string();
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

}  // namespace
