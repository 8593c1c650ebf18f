#include "Differential.h"

#include <fstream>
#include <iterator>
#include <cctype>
#include <cstring>

#include "AccessTrace.h"

namespace boardsim {

using nlohmann::json;

namespace {

std::string Text(const json& j) {
  return j.is_string() ? j.get<std::string>() : j.dump();
}

// First index where two arrays differ (as normalised by key), or -1; *a/*b get the items.
template <typename Key>
long FirstDifference(const json& a, const json& b, Key key, std::string* left, std::string* right) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string x = i < a.size() ? key(a[i]) : "(none)";
    const std::string y = i < b.size() ? key(b[i]) : "(none)";
    if (x != y) {
      *left = x;
      *right = y;
      return long(i);
    }
  }
  return -1;
}

std::string CallKey(const json& c) {
  std::string s = Text(c["service"]) + "(" + MaskAddresses(Text(c["arguments"])) + ")";
  s += c.value("returned", false) ? " -> " + Text(c["status"]) : " did not return";
  if (c.value("injected", false)) s += " [injected]";
  return s + " depth " + std::to_string(c.value("depth", 0u));
}

std::string Plain(const json& j) {
  return MaskAddresses(Text(j));
}

// A board access as the text trace writes it.
std::string AccessKey(const json& a) {
  return a.is_object() ? FormatAccess(a) : Text(a);
}

// A HOB by its type, length and name: its bytes are compared as PEI memory, where the words
// that point into a module are compared by what they point to.
std::string HobKey(const json& h) {
  json k = h;
  k.erase("data");
  return k.dump();
}

// The HOB that holds byte offset of the HOB list bytes (hexadecimal text).
std::string HobAt(const std::string& hex, size_t offset) {
  size_t at = 0;
  unsigned index = 0;
  while (2 * (at + 4) <= hex.size()) {
    const unsigned type = std::stoul(hex.substr(2 * at, 2), nullptr, 16) |
                          std::stoul(hex.substr(2 * at + 2, 2), nullptr, 16) << 8;
    const unsigned length = std::stoul(hex.substr(2 * at + 4, 2), nullptr, 16) |
                            std::stoul(hex.substr(2 * at + 6, 2), nullptr, 16) << 8;
    if (offset < at + length || length == 0) {
      char text[64];
      std::snprintf(text, sizeof text, "HOB %u (type 0x%X) +0x%zX", index, type, offset - at);
      return text;
    }
    at += length;
    ++index;
  }
  return "past the HOB list";
}

void CompareBytes(const std::string& step, const std::string& what, const std::string& a,
                  const std::string& b, bool hobs, std::vector<Divergence>* out) {
  if (a == b) return;
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const size_t byte = i / 2;
  char where[48];
  std::snprintf(where, sizeof where, "byte 0x%zX", byte);
  std::string w = where;
  if (hobs) w += " (" + HobAt(a, byte) + ")";
  const auto around = [byte](const std::string& s) {
    const size_t from = byte >= 8 ? byte - 8 : 0;
    if (2 * from >= s.size())
      return std::string("(ends at byte ") + std::to_string(s.size() / 2) + ")";
    return s.substr(2 * from, 48);
  };
  out->push_back({step, what, w, around(a), around(b)});
}

void CompareStep(const json& a, const json& b, std::vector<Divergence>* out) {
  const std::string step = Text(a["name"]);
  // A component that serves the host build only runs on one road: nothing to compare.
  if (b.contains("skipped") || a.contains("skipped")) return;
  std::string x, y;
  long i = FirstDifference(a.value("trace", json::array()), b.value("trace", json::array()),
                           AccessKey, &x, &y);
  if (i >= 0) out->push_back({step, "board access", "access " + std::to_string(i + 1), x, y});
  i = FirstDifference(a["calls"], b["calls"], CallKey, &x, &y);
  if (i >= 0) out->push_back({step, "service call", "call " + std::to_string(i + 1), x, y});
  for (const char* key : {"ppis", "statusCodes"}) {
    i = FirstDifference(a[key], b[key], Plain, &x, &y);
    if (i >= 0) out->push_back({step, key, "item " + std::to_string(i + 1), x, y});
  }
  i = FirstDifference(a["hobs"], b["hobs"], HobKey, &x, &y);
  if (i >= 0) out->push_back({step, "hobs", "item " + std::to_string(i + 1), x, y});
  for (const char* key : {"end", "bootMode", "memoryInit", "routines", "registers"})
    if (a.value(key, json()) != b.value(key, json()))
      out->push_back({step, key, "", Text(a.value(key, json())), Text(b.value(key, json()))});
  // What stopped the emulated processor, when something did.
  if (b.contains("emulator") && b["emulator"].contains("fault"))
    out->push_back({step, "processor fault", "", "(none)", Text(b["emulator"]["fault"])});
}

}  // namespace

std::string MaskAddresses(const std::string& arguments) {
  // Scanned by hand rather than with std::regex: the check masks whole step records (their
  // traces included), and the library's backtracking matcher took seconds per record.
  const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  const auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  const auto isStop = [](char c) { return c == ' ' || c == '(' || c == ')' || c == '"'; };
  const auto endsWith = [](const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
  };

  // Pointer arguments: Destination=0x..., Source=0x..., Buffer=0x... name no address.
  std::string masked;
  masked.reserve(arguments.size());
  for (size_t i = 0; i < arguments.size();) {
    if (arguments.compare(i, 3, "=0x") == 0 && i + 3 < arguments.size() &&
        isHex(arguments[i + 3]) &&
        (endsWith(masked, "Destination") || endsWith(masked, "Source") ||
         endsWith(masked, "Buffer"))) {
      masked += "=<address>";
      for (i += 3; i < arguments.size() && isHex(arguments[i]);) ++i;
      continue;
    }
    masked += arguments[i++];
  }

  // A driver is a host image (.so) on one road and a PE image (.efi) on the other: a path
  // .../NAME.so or .../NAME.efi becomes <image NAME>, from the start of the word that holds it.
  std::string out;
  out.reserve(masked.size());
  for (size_t i = 0; i < masked.size();) {
    if (isStop(masked[i])) {
      out += masked[i++];
      continue;
    }
    size_t wordEnd = i;
    while (wordEnd < masked.size() && !isStop(masked[wordEnd])) ++wordEnd;
    // The last slash of the word that a file name with either extension follows.
    size_t matchEnd = 0, nameBegin = 0, nameEnd = 0;
    for (size_t slash = wordEnd; slash-- > i;) {
      if (masked[slash] != '/') continue;
      size_t e = slash + 1;
      while (e < wordEnd && isName(masked[e])) ++e;
      if (e == slash + 1 || e >= wordEnd || masked[e] != '.') continue;
      if (masked.compare(e + 1, 2, "so") == 0) {
        matchEnd = e + 3;
      } else if (masked.compare(e + 1, 3, "efi") == 0) {
        matchEnd = e + 4;
      } else {
        continue;
      }
      nameBegin = slash + 1;
      nameEnd = e;
      break;
    }
    if (matchEnd == 0) {
      out.append(masked, i, wordEnd - i);
      i = wordEnd;
      continue;
    }
    out += "<image " + masked.substr(nameBegin, nameEnd - nameBegin) + ">";
    i = matchEnd;
  }
  return out;
}

// The first of keys in which two parts of the records (a step, a call, a driver) differ, as one
// divergence: the first item that differs where both are lists, the whole values otherwise.
static void FirstDifferingPart(const std::string& step, const json& l, const json& r,
                               std::initializer_list<const char*> keys,
                               std::vector<Divergence>* out) {
  for (const char* key : keys) {
    const json a = l.value(key, json()), b = r.value(key, json());
    if (MaskAddresses(Text(a)) == MaskAddresses(Text(b))) continue;
    const std::string name = key;
    std::string p, q;
    const long k = a.is_array() && b.is_array()
                       ? FirstDifference(a, b,
                                         name == "calls"   ? CallKey
                                         : name == "trace" ? AccessKey
                                                           : Plain,
                                         &p, &q)
                       : -1;
    if (k >= 0)
      out->push_back({step, key, "item " + std::to_string(k + 1), p, q});
    else
      out->push_back({step, key, "", Text(a), Text(b)});
    return;
  }
}

std::vector<Divergence> CompareBoots(const json& host, const json& images) {
  std::vector<Divergence> out;
  const json& a = host["pei"];
  const json& b = images["pei"];
  const size_t n = std::max(a["steps"].size(), b["steps"].size());
  for (size_t i = 0; i < n; ++i) {
    if (i >= a["steps"].size() || i >= b["steps"].size() ||
        a["steps"][i]["name"] != b["steps"][i]["name"]) {
      out.push_back({"", "steps", "step " + std::to_string(i + 1),
                     i < a["steps"].size() ? Text(a["steps"][i]["name"]) : "(none)",
                     i < b["steps"].size() ? Text(b["steps"][i]["name"]) : "(none)"});
      break;
    }
    CompareStep(a["steps"][i], b["steps"][i], &out);
  }
  for (const char* key : {"end", "bootMode", "statusCodes", "ppis", "violations",
                          "virtualMicroseconds", "watchdog", "components", "registers"})
    if (a.value(key, json()) != b.value(key, json()))
      out.push_back({"", std::string("PEI ") + key, "", Text(a.value(key, json())),
                     Text(b.value(key, json()))});
  {
    std::string x, y;
    const long k = FirstDifference(a["hobs"], b["hobs"], HobKey, &x, &y);
    if (k >= 0) out.push_back({"", "PEI hobs", "item " + std::to_string(k + 1), x, y});
  }
  if (a.contains("peiMemory") && b.contains("peiMemory")) {
    if (a["peiMemory"]["base"] != b["peiMemory"]["base"])
      out.push_back(
          {"", "PEI memory base", "", Text(a["peiMemory"]["base"]), Text(b["peiMemory"]["base"])});
    CompareBytes("", "PEI memory (HOB list)", Text(a["peiMemory"]["hobList"]),
                 Text(b["peiMemory"]["hobList"]), true, &out);
    std::string x, y;
    const long k =
        FirstDifference(a["peiMemory"].value("modulePointers", json::array()),
                        b["peiMemory"].value("modulePointers", json::array()), Plain, &x, &y);
    if (k >= 0)
      out.push_back(
          {"", "PEI memory (pointers into the modules)", "pointer " + std::to_string(k + 1), x, y});
    CompareBytes("", "PEI memory (pages)", Text(a["peiMemory"]["pages"]),
                 Text(b["peiMemory"]["pages"]), false, &out);
  }
  // The calls of PPI and protocol functions: per call, the first part of its record that differs.
  {
    const json none = json::array();
    const json& ca = host.value("calls", none);
    const json& cb = images.value("calls", none);
    for (size_t i = 0; i < std::max(ca.size(), cb.size()); ++i) {
      const json l = i < ca.size() ? ca[i] : json::object();
      const json r = i < cb.size() ? cb[i] : json::object();
      const std::string step = "call " + std::to_string(i) + " " + Text(l.value("call", json("?")));
      FirstDifferingPart(step, l, r,
                         {"ran", "why", "end", "status", "value", "outputs", "calls", "trace",
                          "ppis", "statusCodes", "registers"},
                         &out);
    }
  }
  // The DXE phase: per driver, the first part of its record that differs; then the rest.
  const json& x = host["dxe"];
  const json& y = images["dxe"];
  if (x != y) {
    if (!x.is_object() || !y.is_object()) {
      out.push_back({"", "DXE", "", Text(x), Text(y)});
      return out;
    }
    const json none = json::array();
    const json& dx = x.value("drivers", none);
    const json& dy = y.value("drivers", none);
    for (size_t i = 0; i < std::max(dx.size(), dy.size()); ++i) {
      const json l = i < dx.size() ? dx[i] : json::object();
      const json r = i < dy.size() ? dy[i] : json::object();
      const std::string step = Text(l.value("name", r.value("name", json("?"))));
      FirstDifferingPart(step, l, r,
                         {"result", "calls", "protocols", "notifications", "variables", "resets",
                          "smmCopies", "smmViolations", "trace"},
                         &out);
    }
    // Stack figures are measured on the host build only (the images road runs the drivers on
    // the emulated processor's stack): left out of the comparison.
    const auto withoutStack = [](json j) {
      if (j.is_array())
        for (json& e : j)
          if (e.is_object()) {
            e.erase("stack");
            e.erase("stackBytes");
          }
      return j;
    };
    for (const char* key : {"defaults", "end", "poolBlocksInUse", "violations", "boardInfo",
                            "components", "skipTable", "protocols"}) {
      const json l = withoutStack(x.value(key, json())), r = withoutStack(y.value(key, json()));
      if (MaskAddresses(Text(l)) != MaskAddresses(Text(r)))
        out.push_back({"", std::string("DXE ") + key, "", Text(l), Text(r)});
    }
  }
  // The whole boot: the registers both phases wrote last, the path it took (not its recovery
  // steps, which read the records by name: the images road does not decode them), and the
  // variables it left.
  if (host.value("registers", json()) != images.value("registers", json()))
    out.push_back({"", "registers", "", Text(host.value("registers", json())),
                   Text(images.value("registers", json()))});
  for (const char* key : {"kind", "text"}) {
    const json l = host.contains("path") ? host["path"].value(key, json()) : json();
    const json r = images.contains("path") ? images["path"].value(key, json()) : json();
    if (l != r) out.push_back({"", std::string("boot path ") + key, "", Text(l), Text(r)});
  }
  const json noVariables = json::array();
  const json& hv =
      host.contains("nvram") ? host["nvram"].value("variables", noVariables) : noVariables;
  const json& iv =
      images.contains("nvram") ? images["nvram"].value("variables", noVariables) : noVariables;
  std::string p, q;
  const long k = FirstDifference(hv, iv, Plain, &p, &q);
  if (k >= 0) out.push_back({"", "NVRAM variables", "variable " + std::to_string(k + 1), p, q});
  return out;
}

std::vector<Divergence> CompareFiles(const std::string& what, const std::string& hostFile,
                                     const std::string& imagesFile) {
  std::ifstream a(hostFile, std::ios::binary), b(imagesFile, std::ios::binary);
  const std::string x((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  const std::string y((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  if (x == y) return {};
  size_t i = 0;
  while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
  return {{"", what, "byte " + std::to_string(i), std::to_string(x.size()) + " bytes",
           std::to_string(y.size()) + " bytes"}};
}

std::string FormatDivergence(const Divergence& d) {
  std::string s = d.What;
  if (!d.Step.empty()) s += " in " + d.Step;
  if (!d.Where.empty()) s += ", " + d.Where;
  s += ":\n    host build: " + d.Host + "\n    images:     " + d.Images;
  return s;
}

}  // namespace boardsim
