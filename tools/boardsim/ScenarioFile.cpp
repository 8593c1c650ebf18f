/*
 * Checks the JSON of a scenario before anything uses it, and looks up values in a boot record by
 * JSON pointer. ParseScenario parses strictly through ParseStrictJson, then runs CheckScenario,
 * which checks the top-level keys and passes nvram entries, calls and expectations to their own
 * shape checks. Each check returns "" or the first refusal as "key: why", so only the first
 * problem is reported. ReadScenarioFile adds the size limit and the file name. FindInRecord walks
 * a pointer's tokens through objects and arrays and returns null instead of throwing.
 */
#include "ScenarioFile.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "Files.h"
#include "InterfaceCalls.h"
#include "StrictJson.h"

namespace boardsim {

namespace {

using nlohmann::json;

// Each check returns "" or the refusal, "key: why".
std::string Keys(const json& object, const std::string& where,
                 std::initializer_list<const char*> known) {
  // The first unknown key in the object's key order is named, after where and a dot unless at the
  // top level: "expect[0].foo: unknown key".
  for (auto it = object.begin(); it != object.end(); ++it)
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return it.key() == k; }))
      return (where.empty() ? "" : where + ".") + it.key() + ": unknown key";
  return "";
}

// Member("expect[2]", "at") gives "expect[2].at"; at the top level, Member("", "board") gives
// "board".
std::string Member(const std::string& where, const char* key) {
  return where.empty() ? std::string(key) : where + "." + key;
}

// A pointer as RFC 6901 writes it: empty, or "/" tokens in which "~" is followed by 0 or 1.
bool IsPointer(const std::string& text) {
  // An empty pointer means the whole record; any other pointer must start with '/'. "/a~1b"
  // passes, while "/a~2" and a trailing "~" are refused.
  if (!text.empty() && text[0] != '/') return false;
  for (size_t at = 0; at < text.size(); ++at)
    if (text[at] == '~' && (at + 1 == text.size() || (text[at + 1] != '0' && text[at + 1] != '1')))
      return false;
  return true;
}

bool IsHex(const std::string& text) {
  return text.size() % 2 == 0 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string CheckExpectationShape(const json& e, const std::string& where) {
  if (!e.is_object()) return where + ": expected an object";
  if (std::string bad =
          Keys(e, where, {"at", "is", "has", "lacks", "present", "hex", "offset", "atLeast"});
      !bad.empty())
    return bad;
  if (!e.contains("at") || !e["at"].is_string())
    return Member(where, "at") + ": expected a JSON pointer as text (\"/pei/bootMode\")";
  if (!IsPointer(e["at"].get<std::string>()))
    return Member(where, "at") + ": not a JSON pointer: \"" + e["at"].get<std::string>() + "\"";
  // offset is not counted here because it only changes how hex is tested, not which test applies.
  unsigned tests = 0;
  for (const char* test : {"is", "has", "lacks", "present", "hex", "atLeast"})
    tests += e.contains(test) ? 1 : 0;
  if (tests != 1)
    return where + ": needs exactly one of is, has, lacks, present, hex, atLeast";
  if (e.contains("present") && !e["present"].is_boolean())
    return Member(where, "present") + ": expected true or false";
  if (e.contains("atLeast") && !e["atLeast"].is_number())
    return Member(where, "atLeast") + ": expected a number";
  if (e.contains("hex") && (!e["hex"].is_string() || !IsHex(e["hex"].get<std::string>())))
    return Member(where, "hex") + ": expected hex digits, two per byte";
  if (e.contains("offset")) {
    if (!e.contains("hex")) return Member(where, "offset") + ": only with hex";
    // is_number_unsigned refuses negatives and fractions, since the parser stores a non-negative
    // integer as unsigned.
    if (!e["offset"].is_number_unsigned() || e["offset"].get<uint64_t>() > kMaxHexOffset)
      return Member(where, "offset") + ": expected an integer from 0 to " +
             std::to_string(kMaxHexOffset);
  }
  return "";
}

std::string CheckVariableShape(const json& v, const std::string& where) {
  if (!v.is_object()) return where + ": expected an object of name, guid, data, attributes";
  if (std::string bad = Keys(v, where, {"name", "guid", "data", "attributes"}); !bad.empty())
    return bad;
  // name, guid and data are required; attributes may be left out but must be text when present.
  for (const char* key : {"name", "guid", "data"})
    if (!v.contains(key)) return where + ": needs name, guid and data";
  for (const char* key : {"name", "guid", "data", "attributes"})
    if (v.contains(key) && !v[key].is_string()) return Member(where, key) + ": expected text";
  // Only the name is checked for emptiness here.
  if (v["name"].get<std::string>().empty()) return Member(where, "name") + ": empty";
  return "";
}

// The PPI and protocol functions a scenario calls (InterfaceCalls.h).
std::string CheckCalls(const json& s) {
  if (!s.contains("calls")) return "";
  const json& list = s["calls"];
  if (!list.is_array()) return "calls: expected an array of calls";
  if (list.size() > calls::kMaxCalls)
    return "calls: more than " + std::to_string(calls::kMaxCalls) + " calls";
  for (size_t i = 0; i < list.size(); ++i)
    if (std::string bad = calls::CheckCall(list[i]); !bad.empty())
      return "calls[" + std::to_string(i) + "]" + (list[i].is_object() ? "." : ": ") + bad;
  return "";
}

std::string CheckScenario(const json& s) {
  if (!s.is_object()) return "(top level): expected an object";
  if (std::string bad =
          Keys(s, "", {"name", "about", "board", "nvram", "bootsBefore", "setup", "expect",
                       "calls"});
      !bad.empty())
    return bad;
  for (const char* key : {"name", "about"})
    if (s.contains(key) && !s[key].is_string()) return std::string(key) + ": expected text";
  if (s.contains("board") && !s["board"].is_string() && !s["board"].is_object())
    return "board: expected a file name or a description";
  // Capped at kMaxBootsBefore (8), since each boot before is a whole boot.
  if (s.contains("bootsBefore") && (!s["bootsBefore"].is_number_unsigned() ||
                                    s["bootsBefore"].get<uint64_t>() > kMaxBootsBefore))
    return "bootsBefore: expected an integer from 0 to " + std::to_string(kMaxBootsBefore);
  if (s.contains("nvram")) {
    if (!s["nvram"].is_array()) return "nvram: expected an array of variables";
    for (size_t i = 0; i < s["nvram"].size(); ++i)
      if (std::string bad = CheckVariableShape(s["nvram"][i], "nvram[" + std::to_string(i) + "]");
          !bad.empty())
        return bad;
  }
  if (s.contains("setup")) {
    if (!s["setup"].is_array()) return "setup: expected an array of edits";
    for (size_t i = 0; i < s["setup"].size(); ++i)
      if (!s["setup"][i].is_string())
        return "setup[" + std::to_string(i) + "]: expected text (\"UsbConfigure=2\")";
  }
  if (std::string bad = CheckCalls(s); !bad.empty()) return bad;
  if (s.contains("expect")) {
    const json& expect = s["expect"];
    if (!expect.is_array()) return "expect: expected an array of expectations";
    if (expect.size() > kMaxExpectations)
      return "expect: more than " + std::to_string(kMaxExpectations) + " expectations";
    for (size_t i = 0; i < expect.size(); ++i)
      if (std::string bad = CheckExpectationShape(expect[i], "expect[" + std::to_string(i) + "]");
          !bad.empty())
        return bad;
  }
  return "";
}

// "0" or a decimal without a leading zero that fits size_t.
std::optional<size_t> ArrayIndex(const std::string& token) {
  // Leading zeros and "-" are refused. At most 19 digits keeps the value below 10^19, within
  // unsigned long long, so stoull cannot throw.
  if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0') ||
      token.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<size_t>(std::stoull(token));
}

}  // namespace

bool ParseScenario(const std::string& text, json* scenario, std::string* error) {
  std::optional<json> parsed = host::board::ParseStrictJson(text, error);
  if (!parsed) return false;
  if (std::string bad = CheckScenario(*parsed); !bad.empty()) {
    *error = bad;
    return false;
  }
  *scenario = std::move(*parsed);
  return true;
}

bool ReadScenarioFile(const std::string& path, json* scenario, std::string* error) {
  std::string text;
  // The reader's message already names the file, so only the check's refusals get the path prefix
  // below.
  if (host::files::ReadFileLimited(path, kMaxScenarioBytes, &text, error) !=
      host::files::ReadResult::Read)
    return false;  // the message names the file
  if (ParseScenario(text, scenario, error)) return true;
  *error = path + ": " + *error;
  return false;
}

const json* FindInRecord(const json& record, const std::string& pointer) {
  if (!IsPointer(pointer)) return nullptr;
  const json* at = &record;
  // start = 1 skips the leading '/'. The empty pointer skips the loop and returns the whole
  // record, and a trailing '/' yields a final empty token.
  size_t start = 1;
  while (start <= pointer.size() && !pointer.empty()) {
    const size_t end = std::min(pointer.find('/', start), pointer.size());
    std::string token;
    for (size_t i = start; i < end; ++i) {
      if (pointer[i] == '~') {
        // IsPointer ensures that every '~' is followed by 0 or 1, so i + 1 stays inside the token:
        // "~1" becomes '/' and "~0" becomes '~'.
        token += pointer[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    // Objects are entered by key and arrays by index; any step into a number, string, boolean or
    // null ends the walk with null.
    if (at->is_object()) {
      const auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      const std::optional<size_t> index = ArrayIndex(token);
      if (!index || *index >= at->size()) return nullptr;
      at = &(*at)[*index];
    } else {
      return nullptr;
    }
    // Skips past the '/' that ended this token: "/pei/bootMode" yields "pei", then "bootMode".
    start = end + 1;
  }
  return at;
}

}  // namespace boardsim
