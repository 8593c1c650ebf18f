/*
 * Writes and checks the kept boot records, one JSON file per board and per scenario under the
 * records folder of the boards directory. KeptRecordsCommand boots each board file in sorted
 * order, then runs each scenario. In write mode it stores each record in the form KeptRecordText
 * produces. Otherwise CompareWithKept reads the stored file with ReadRecord and passes it, with
 * the record reduced by KeptRecord, to DiffRecords. FindRecordFile and the two Format functions
 * serve the commands that compare one record at a time.
 */
#include "KeptRecords.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "RecordDiff.h"
#include "Scenarios.h"

namespace boardsim {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string Stem(const std::string& file) {
  return fs::path(file).stem().string();
}

// With an error code the iterator stops at once when the directory cannot be opened, so that case
// yields an empty list rather than an exception; sorting keeps the order of boards, and so of the
// output, stable.
std::vector<std::string> BoardFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(BoardsDirectory(), ec))
    if (e.path().extension() == ".json") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// The kept record as its file holds it: indented, but each board access of a trace on one line,
// so that a change in the accesses reads in review as the lines of a text trace do.
std::string KeptRecordText(const json& record) {
  json kept = KeptRecord(record);
  std::vector<std::string> accesses;
  // Each access of a trace is dumped on one line and stored, and the access is replaced in the
  // tree by a mark holding its index, so that the indented dump below leaves one string where the
  // access was.
  const auto fold = [&](json& parts) {
    if (!parts.is_array()) return;
    for (json& part : parts)
      if (part.is_object() && part.contains("trace") && part["trace"].is_array())
        for (json& access : part["trace"]) {
          accesses.push_back(access.dump());
          access = "\x01" + std::to_string(accesses.size() - 1) + "\x01";
        }
  };
  // Only the PEI steps, the calls, and the DXE drivers and components are folded; traces anywhere
  // else stay indented.
  if (kept.contains("pei") && kept["pei"].is_object()) fold(kept["pei"]["steps"]);
  if (kept.contains("calls")) fold(kept["calls"]);
  if (kept.contains("dxe") && kept["dxe"].is_object())
    for (const char* parts : {"drivers", "components"})
      if (kept["dxe"].contains(parts)) fold(kept["dxe"][parts]);
  const std::string text = kept.dump(2);
  // A mark dumps as "\u0001N\u0001" (JSON escapes the control character).
  static const std::string open = "\"\\u0001", close = "\\u0001\"";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t m = text.find(open); m != std::string::npos; m = text.find(open, at)) {
    const size_t number = m + open.size(), end = text.find(close, number);
    out.append(text, at, m - at);
    out += accesses.at(std::stoul(text.substr(number, end - number)));
    at = end + close.size();
  }
  out.append(text, at, std::string::npos);
  return out + "\n";
}

}  // namespace

std::string KeptRecordsDirectory() {
  return BoardsDirectory() + "/records";
}

std::string KeptBoardRecordFile(const std::string& boardFile) {
  return KeptRecordsDirectory() + "/boards/" + Stem(boardFile) + ".json";
}

std::string KeptScenarioRecordFile(const std::string& scenario) {
  return KeptRecordsDirectory() + "/scenarios/" + scenario + ".json";
}

// Parsing with exceptions off returns a discarded value for malformed text. Anything that is not
// an object carrying "schema" is refused the same way.
bool ReadRecord(const std::string& file, json* record, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = file + ": cannot be read";
    return false;
  }
  *record = json::parse(in, nullptr, false);
  if (record->is_discarded() || !record->is_object() || !record->contains("schema")) {
    *error = file + ": not a JSON record of a boot";
    return false;
  }
  return true;
}

// A missing kept file is reported as an error, not as a difference, so the caller can tell the two
// apart. Differences are taken from kept to now.
bool CompareWithKept(const json& record, const std::string& file,
                     std::vector<std::string>* differences, std::string* error) {
  if (!fs::exists(file)) {
    *error = file + ": no kept record (make records writes it)";
    return false;
  }
  json kept;
  if (!ReadRecord(file, &kept, error)) return false;
  *differences = DiffRecords(kept, KeptRecord(record));
  return true;
}

// A path to an existing file is used as given. Otherwise ".json" is dropped and the name is looked
// up under both boards/ and scenarios/. Example: "default" matches both folders when each holds
// default.json, which is refused as ambiguous. "boards/default" is checked only in boards/,
// because a name with a slash must start with that folder's prefix.
std::string FindRecordFile(const std::string& given, std::string* error) {
  std::error_code ec;
  if (fs::is_regular_file(given, ec)) return given;
  std::string name = given;
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
    name.resize(name.size() - 5);
  std::vector<std::string> found;
  for (const char* kind : {"boards", "scenarios"}) {
    const std::string prefix = std::string(kind) + "/";
    const std::string file = KeptRecordsDirectory() + "/" + prefix +
                             (name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name) +
                             ".json";
    if (fs::is_regular_file(file, ec) &&
        (name.find('/') == std::string::npos || name.rfind(prefix, 0) == 0))
      found.push_back(file);
  }
  if (found.size() == 1) return found[0];
  if (found.size() > 1) {
    *error = given + ": a board and a scenario of that name have kept records; say which: boards/" +
             name + " or scenarios/" + name;
  } else {
    *error = given + ": no such file, nor a kept record of a board or scenario (" +
             KeptRecordsDirectory() + ")";
  }
  return "";
}

// A file of boards/ as the tree names it ("boards/records/boards/default.json").
std::string Shown(const std::string& file) {
  // Only files inside the boards directory are shortened; other paths are shown unchanged.
  const std::string boards = BoardsDirectory() + "/";
  return file.rfind(boards, 0) == 0 ? "boards/" + file.substr(boards.size()) : file;
}

std::string FormatBootDiff(const std::string& a, const std::string& b,
                           const std::vector<std::string>& differences) {
  std::ostringstream out;
  out << Shown(a) << " -> " << Shown(b) << ": ";
  if (differences.empty()) {
    out << "the same boot\n";
    return out.str();
  }
  out << differences.size() << (differences.size() == 1 ? " difference" : " differences")
      << "\n";
  for (const std::string& d : differences) out << "  " << d << "\n";
  return out.str();
}

std::string FormatKeptDifferences(const std::string& what, const std::string& file,
                                  const std::vector<std::string>& differences) {
  std::ostringstream out;
  out << "the record of " << what << " differs from its kept record " << file << " ("
      << differences.size() << (differences.size() == 1 ? " difference" : " differences")
      << ", kept -> now):\n";
  for (const std::string& d : differences) out << "  " << d << "\n";
  out << "if the change is intended, `make records` rewrites the kept records; say in the commit "
         "message what changed and why\n";
  return out.str();
}

// The first boot or scenario that fails stops the command with its status. A file that cannot be
// written stops it with kFailed. In compare mode, missing and differing records are both counted,
// and the result is 1 when any were found.
int KeptRecordsCommand(bool write, const BootOptions& base) {
  unsigned differing = 0, count = 0;
  // Returns false only when a write fails. Comparison problems are printed and counted, and the
  // loop goes on.
  const auto handle = [&](const std::string& what, const std::string& file, const json& record) {
    ++count;
    if (write) {
      std::error_code ec;
      fs::create_directories(fs::path(file).parent_path(), ec);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << KeptRecordText(record);
      out.close();
      if (!out) {
        std::cerr << "boardsim: " << file << ": cannot be written\n";
        return false;
      }
      std::cout << "wrote " << file << "\n";
      return true;
    }
    std::vector<std::string> differences;
    std::string error;
    if (!CompareWithKept(record, file, &differences, &error)) {
      std::cout << what << ": " << error << "\n";
      ++differing;
    } else if (!differences.empty()) {
      std::cout << FormatKeptDifferences(what, file, differences);
      ++differing;
    } else {
      std::cout << what << ": same as " << file << "\n";
    }
    return true;
  };
  for (const std::string& board : BoardFiles()) {
    BootOptions o = base;
    o.Board = board;
    const BootResult result = RunBoot(o);
    if (result.Status != 0) {
      std::cerr << "boardsim: " << board << ": " << result.Error << "\n";
      return result.Status;
    }
    if (!handle("board " + Stem(board), KeptBoardRecordFile(board), result.Record)) return kFailed;
  }
  const std::string dir = ScenariosDirectory();
  for (const std::string& name : ScenarioNames(dir)) {
    const ScenarioRun run = RunScenario(dir, name, base);
    if (run.Status != 0 || !run.Error.empty()) {
      std::cerr << "boardsim: scenario " << name << ": " << run.Error << "\n";
      // A scenario can report an error with a zero status, and then kFailed is returned so the
      // command still fails.
      return run.Status ? run.Status : kFailed;
    }
    if (!handle("scenario " + name, KeptScenarioRecordFile(name), run.Record)) return kFailed;
  }
  // The summary is printed only when comparing, because writing has no differences to count.
  if (!write)
    std::cout << count - differing << " of " << count << " records as kept\n";
  return differing ? 1 : 0;
}

}  // namespace boardsim
