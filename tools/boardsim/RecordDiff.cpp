#include "RecordDiff.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>

#include "AccessTrace.h"
#include "RecordFields.h"

namespace boardsim {

namespace {

using nlohmann::json;

// Lines given to one array's items at most; the rest is counted.
constexpr size_t kItemLines = 40;

std::string Text(const json& j) {
  return j.is_string() ? j.get<std::string>() : j.dump();
}

bool IsHex(const std::string& s) {
  return s.size() >= 2 && s.size() % 2 == 0 &&
         s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Hex data of a kept record, where words that point into the image show as "********".
bool IsKeptHex(const std::string& s) {
  return s.size() >= 2 && s.size() % 2 == 0 &&
         s.find_first_not_of("0123456789abcdef*") == std::string::npos;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The key that names an item of an array, when every item has one: steps, drivers, components
// and defaults by "name" (variables by name and GUID).
std::string ItemName(const json& item) {
  if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) return "";
  std::string name = item["name"].get<std::string>();
  if (item.contains("guid") && item["guid"].is_string())
    name += " " + item["guid"].get<std::string>();
  return name;
}

// An access as the text trace writes it, its columns' padding closed up.
std::string AccessText(const json& access) {
  std::string line = FormatAccess(access), out;
  for (char c : line)
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
  return out;
}

bool AllNamed(const json& a) {
  std::map<std::string, int> seen;
  for (const json& item : a) {
    const std::string name = ItemName(item);
    if (name.empty() || seen[name]++) return false;
  }
  return true;
}

class Differ {
 public:
  std::vector<std::string> Lines;

  void Value(const std::string& path, const json& a, const json& b) {
    if (a == b) return;
    if (a.is_object() && b.is_object()) return Object(path, a, b);
    if (a.is_array() && b.is_array()) return Array(path, a, b);
    if (a.is_string() && b.is_string() && IsKeptHex(Text(a)) && IsKeptHex(Text(b)) &&
        a.get<std::string>().size() > 16)
      return HexBytes(path, a.get<std::string>(), b.get<std::string>());
    Lines.push_back(path + ": " + Text(a) + " -> " + Text(b));
  }

 private:
  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  void Object(const std::string& path, const json& a, const json& b) {
    // Registers and published records are maps whose keys are data.
    const bool registers = path == "registers" || path == "pei.registers" ||
                           (path.size() > 10 && path.substr(path.size() - 10) == ".registers");
    for (const auto& [key, value] : a.items()) {
      const std::string at = registers ? path + " " + key : Join(path, key);
      if (!b.contains(key))
        Lines.push_back(at + ": gone (was " + Text(value) + ")");
      else if (path == "pei.records" && value.is_string() && b[key].is_string())
        Record(at, key, value.get<std::string>(), b[key].get<std::string>());
      else
        Value(at, value, b[key]);
    }
    for (const auto& [key, value] : b.items())
      if (!a.contains(key))
        Lines.push_back((registers ? path + " " + key : Join(path, key)) + ": added " +
                        Text(value));
  }

  // A published record field by field, by the names of its layout.
  void Record(const std::string& path, const std::string& name, const std::string& a,
              const std::string& b) {
    if (a == b) return;
    if (a.size() != b.size() || !IsHex(a) || !IsHex(b)) return HexBytes(path, a, b);
    const std::vector<std::string> x = DecodeRecordFields(name, Bytes(a));
    const std::vector<std::string> y = DecodeRecordFields(name, Bytes(b));
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (x[i] == y[i]) continue;
      const size_t colon = x[i].find(": ");
      Lines.push_back(path + "." + x[i].substr(0, colon) + ": " + x[i].substr(colon + 2) +
                      " -> " + y[i].substr(y[i].find(": ") + 2));
    }
  }

  // Long hex data of equal length: the bytes that differ (the first few of them).
  void HexBytes(const std::string& path, const std::string& a, const std::string& b) {
    if (a.size() != b.size())
      return Lines.push_back(path + ": " + std::to_string(a.size() / 2) + " bytes -> " +
                             std::to_string(b.size() / 2) + " bytes: " + b);
    size_t shown = 0, differing = 0;
    for (size_t i = 0; i < a.size(); i += 2) {
      if (a.compare(i, 2, b, i, 2) == 0) continue;
      ++differing;
      if (shown++ >= 8) continue;
      char where[32];
      std::snprintf(where, sizeof where, " byte 0x%zx: ", i / 2);
      Lines.push_back(path + where + a.substr(i, 2) + " -> " + b.substr(i, 2));
    }
    if (differing > 8)
      Lines.push_back(path + ": " + std::to_string(differing - 8) + " more bytes differ");
  }

  void Array(const std::string& path, const json& a, const json& b) {
    if (AllNamed(a) && AllNamed(b)) return Named(path, a, b);
    // Items matched in order (the longest common run), the rest added or gone.
    size_t front = 0;
    while (front < a.size() && front < b.size() && a[front] == b[front]) ++front;
    size_t back = 0;
    while (back < a.size() - front && back < b.size() - front &&
           a[a.size() - 1 - back] == b[b.size() - 1 - back])
      ++back;
    const size_t n = a.size() - front - back, m = b.size() - front - back;
    std::vector<std::string> out;
    // A board access as a line of the text trace.
    const bool trace = path.size() > 6 && path.compare(path.size() - 6, 6, ".trace") == 0;
    const auto item = [&](const json& j) { return trace && j.is_object() ? AccessText(j) : Text(j); };
    const auto gone = [&](size_t i) {
      out.push_back(path + "[" + std::to_string(i) + "]: gone " + item(a[i]));
    };
    const auto added = [&](size_t j) {
      out.push_back(path + "[" + std::to_string(j) + "]: added " + item(b[j]));
    };
    bool objects = n == m;
    for (size_t k = 0; objects && k < n; ++k)
      objects = a[front + k].is_object() && b[front + k].is_object();
    if (objects) {
      // Records replaced one for one: each compared field by field.
      Differ inner;
      for (size_t k = 0; k < n; ++k)
        inner.Value(path + "[" + std::to_string(front + k) + "]", a[front + k], b[front + k]);
      out = std::move(inner.Lines);
    } else if (n * m <= 4'000'000) {
      // The longest common subsequence of the middle parts.
      std::vector<std::vector<uint32_t>> l(n + 1, std::vector<uint32_t>(m + 1, 0));
      for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
          l[i][j] = a[front + i] == b[front + j] ? l[i + 1][j + 1] + 1
                                                 : std::max(l[i + 1][j], l[i][j + 1]);
      size_t i = 0, j = 0;
      while (i < n || j < m) {
        if (i < n && j < m && a[front + i] == b[front + j]) {
          ++i, ++j;
        } else if (j < m && (i == n || l[i][j + 1] >= l[i + 1][j])) {
          added(front + j++);
        } else {
          gone(front + i++);
        }
      }
    } else {
      for (size_t i = 0; i < n; ++i) gone(front + i);
      for (size_t j = 0; j < m; ++j) added(front + j);
    }
    for (size_t k = 0; k < out.size() && k < kItemLines; ++k) Lines.push_back(out[k]);
    if (out.size() > kItemLines)
      Lines.push_back(path + ": " + std::to_string(out.size() - kItemLines) + " more differences");
  }

  // Items with names: matched by name.
  void Named(const std::string& path, const json& a, const json& b) {
    std::map<std::string, const json*> left, right;
    for (const json& item : a) left[ItemName(item)] = &item;
    for (const json& item : b) right[ItemName(item)] = &item;
    std::vector<std::string> order, orderB;
    for (const json& item : a)
      if (right.count(ItemName(item))) order.push_back(ItemName(item));
    for (const json& item : b)
      if (left.count(ItemName(item))) orderB.push_back(ItemName(item));
    for (const json& item : a)
      if (!right.count(ItemName(item))) Lines.push_back(path + "[" + ItemName(item) + "]: gone");
    for (const json& item : b)
      if (!left.count(ItemName(item))) Lines.push_back(path + "[" + ItemName(item) + "]: added");
    if (order != orderB) Lines.push_back(path + ": order changed");
    for (const std::string& name : order) Value(path + "[" + name + "]", *left[name], *right[name]);
  }
};

// Hex data with every aligned 32-bit word that points into the modules' image shown as
// "********": where a constant lies in the image follows the build, not the firmware's behaviour.
std::string MaskImageWords(const std::string& hex, uint64_t low, uint64_t high) {
  if (!IsHex(hex)) return hex;
  std::string out = hex;
  for (size_t i = 0; i + 8 <= hex.size(); i += 8) {
    uint64_t word = 0;
    for (int b = 3; b >= 0; --b) word = word << 8 | std::stoul(hex.substr(i + 2 * b, 2), nullptr, 16);
    if (word >= low && word < high) out.replace(i, 8, "********");
  }
  return out;
}

void MaskImageHobs(json& hobs, uint64_t low, uint64_t high) {
  if (!hobs.is_array()) return;
  for (json& h : hobs)
    if (h.contains("data") && h["data"].is_string())
      h["data"] = MaskImageWords(h["data"].get<std::string>(), low, high);
}

// Leaves out of each step, driver or component what the build decides (its stack figures); masks
// the arguments that point into the firmware stack.
struct Masks {
  uint64_t StackLow = 0, StackHigh = 0, ImageLow = 0, ImageHigh = 0;
};

// Service-call arguments that point into the firmware stack ("Destination=0xFF10CB0") or into
// the modules' image name the place instead: where a buffer lies on the stack depends on the
// frames the compiler made, where a constant lies in the image on the build's layout.
std::string MaskAddresses(const std::string& arguments, const Masks& masks) {
  static const std::regex address("([A-Za-z]+)=0x([0-9A-Fa-f]+)");
  std::string out;
  auto at = arguments.cbegin();
  for (std::sregex_iterator m(arguments.begin(), arguments.end(), address), end; m != end; ++m) {
    const uint64_t value = std::stoull((*m)[2].str(), nullptr, 16);
    const char* place = value >= masks.StackLow && value < masks.StackHigh ? "<firmware stack>"
                        : value >= masks.ImageLow && value < masks.ImageHigh ? "<image>"
                                                                              : nullptr;
    if (place == nullptr) continue;
    out.append(at, (*m)[0].first);
    out += (*m)[1].str() + "=" + place;
    at = (*m)[0].second;
  }
  out.append(at, arguments.cend());
  return out;
}

void EraseBuildFigures(json& parts, const Masks& m) {
  if (!parts.is_array()) return;
  for (json& p : parts) {
    p.erase("stack");
    p.erase("stackBytes");
    if (p.contains("emulator")) p["emulator"].erase("stackBytes");
    if (p.contains("hobs")) MaskImageHobs(p["hobs"], m.ImageLow, m.ImageHigh);
    if (!p.contains("calls")) continue;
    for (json& c : p["calls"])
      if (c.contains("arguments") && c["arguments"].is_string())
        c["arguments"] = MaskAddresses(c["arguments"].get<std::string>(), m);
  }
}

}  // namespace

json KeptRecord(const json& record) {
  json kept = record;
  kept.erase("host");
  // Where the user's files went.
  kept.erase("state");
  if (kept.contains("nvram") && kept["nvram"].is_object()) kept["nvram"].erase("file");
  Masks m;
  if (kept.contains("pei") && kept["pei"].is_object()) {
    json& pei = kept["pei"];
    if (pei.contains("stackRegion") && pei["stackRegion"].contains("top")) {
      m.StackHigh = std::stoull(pei["stackRegion"]["top"].get<std::string>(), nullptr, 16);
      m.StackLow = m.StackHigh - pei["stackRegion"]["bytes"].get<uint64_t>();
    }
    if (pei.contains("image") && pei["image"].is_object()) {
      m.ImageLow = std::stoull(pei["image"]["base"].get<std::string>(), nullptr, 16);
      m.ImageHigh = std::stoull(pei["image"]["end"].get<std::string>(), nullptr, 16);
    }
    pei.erase("stackRegion");
    pei.erase("image");
    if (pei.contains("steps")) EraseBuildFigures(pei["steps"], m);
    if (pei.contains("hobs")) MaskImageHobs(pei["hobs"], m.ImageLow, m.ImageHigh);
    if (pei.contains("records") && pei["records"].is_object())
      for (auto& [name, hex] : pei["records"].items())
        if (hex.is_string()) hex = MaskImageWords(hex.get<std::string>(), m.ImageLow, m.ImageHigh);
  }
  if (kept.contains("dxe") && kept["dxe"].is_object()) {
    json& dxe = kept["dxe"];
    dxe.erase("stackRegion");
    for (const char* parts : {"drivers", "components", "defaults"})
      if (dxe.contains(parts)) EraseBuildFigures(dxe[parts], Masks());
  }
  // The calls of PPI and protocol functions: their service calls point into the firmware stack
  // and the image as the steps' do (their board accesses stay: they are the calls' own).
  if (kept.contains("calls") && kept["calls"].is_array())
    for (json& c : kept["calls"]) {
      if (!c.is_object() || !c.contains("calls")) continue;
      for (json& call : c["calls"])
        if (call.contains("arguments") && call["arguments"].is_string())
          call["arguments"] = MaskAddresses(call["arguments"].get<std::string>(), m);
      if (c.contains("hobs")) MaskImageHobs(c["hobs"], m.ImageLow, m.ImageHigh);
    }
  return kept;
}

std::vector<std::string> DiffRecords(const json& a, const json& b) {
  Differ d;
  d.Value("", a, b);
  return d.Lines;
}

namespace {

// The registers each step, driver and component wrote, first and last value, from its trace,
// for a record that does not carry them.
void AddStepRegisters(json& parts) {
  if (!parts.is_array()) return;
  for (json& p : parts) {
    if (!p.is_object() || p.contains("registers") || !p.contains("trace")) continue;
    json registers = json::object();
    for (const json& a : p["trace"]) {
      const std::string kind = a.value("kind", "");
      if (kind.size() < 6 || kind.compare(kind.size() - 6, 6, "-write") != 0) continue;
      const std::string key = a.value("register", "");
      const json last = a.value("last", a.value("value", json()));
      if (!registers.contains(key))
        registers[key] = {{"first", a.value("value", json())}, {"last", last}};
      else
        registers[key]["last"] = last;
    }
    p["registers"] = registers;
  }
}

// A boot as two are compared: its kept form, each step with its registers, and without what
// repeats another part of the record: the PEI phase's registers (in `registers`, with DXE's)
// and PEI memory as bytes (its HOBs, for the comparison of the two roads).
json ComparedBoot(const json& record) {
  json kept = KeptRecord(record);
  if (kept.contains("pei") && kept["pei"].is_object()) {
    kept["pei"].erase("registers");
    kept["pei"].erase("peiMemory");
    if (kept["pei"].contains("steps")) AddStepRegisters(kept["pei"]["steps"]);
  }
  if (kept.contains("dxe") && kept["dxe"].is_object())
    for (const char* parts : {"drivers", "components"})
      if (kept["dxe"].contains(parts)) AddStepRegisters(kept["dxe"][parts]);
  return kept;
}

}  // namespace

std::vector<std::string> DiffBoots(const json& a, const json& b) {
  std::vector<std::string> lines = DiffRecords(ComparedBoot(a), ComparedBoot(b));
  static const char* const order[] = {"path", "time", "registers", "pei", "dxe", "nvram"};
  const auto rank = [](const std::string& line) {
    const std::string top = line.substr(0, line.find_first_of(".[ :"));
    for (size_t i = 0; i < std::size(order); ++i)
      if (top == order[i]) return i;
    return std::size(order);
  };
  std::stable_sort(lines.begin(), lines.end(), [&](const std::string& x, const std::string& y) {
    return rank(x) < rank(y);
  });
  return lines;
}

}  // namespace boardsim
