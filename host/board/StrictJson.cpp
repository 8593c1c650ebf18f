#include "StrictJson.h"

#include <set>
#include <vector>

namespace host::board {

using nlohmann::json;

namespace {

struct JsonRefusal {
  std::string message;
};

}  // namespace

std::optional<json> ParseStrictJson(const std::string& text, std::string* error) {
  // One set of keys per object being read, innermost last.
  std::vector<std::set<std::string>> objects;
  std::vector<std::string> path;
  auto where = [&] {
    std::string p;
    for (const std::string& k : path) p += (p.empty() ? "" : ".") + k;
    return p.empty() ? std::string("(top level)") : p;
  };
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    if (static_cast<unsigned>(depth) > kMaxJsonDepth)
      throw JsonRefusal{where() + ": nested deeper than " + std::to_string(kMaxJsonDepth)};
    switch (event) {
      case json::parse_event_t::object_start:
        objects.emplace_back();
        break;
      case json::parse_event_t::key: {
        const std::string key = parsed.get<std::string>();
        path.resize(objects.size() - 1);
        path.push_back(key);
        if (!objects.back().insert(key).second) throw JsonRefusal{where() + ": key given twice"};
        break;
      }
      case json::parse_event_t::object_end:
        objects.pop_back();
        path.resize(objects.size());
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text, check);
  } catch (const JsonRefusal& r) {
    if (error) *error = r.message;
  } catch (const json::out_of_range& e) {
    // nlohmann reports a number beyond a double's range as out_of_range.
    if (error) *error = std::string("not valid JSON: ") + e.what();
  } catch (const json::exception& e) {
    if (error) *error = std::string("not valid JSON: ") + e.what();
  }
  return std::nullopt;
}

bool ParseIntegerText(const std::string& text, uint64_t max, uint64_t* value) {
  size_t at = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  } else if (text.size() > 1 && text[0] == '0') {
    return false;
  }
  if (at == text.size()) return false;
  uint64_t v = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = unsigned(c - 'A' + 10);
    else
      return false;
    if (v > (~uint64_t(0) - digit) / base) return false;
    v = v * base + digit;
  }
  if (v > max) return false;
  *value = v;
  return true;
}

}  // namespace host::board
