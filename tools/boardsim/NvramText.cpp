/*
 * Converts the fields of a UEFI variable to and from text. GUIDs are written by known name or in
 * registry form, data as hex digits, attributes as a number or as NV/BS/RT words, and names
 * between narrow and UTF-16 strings. Each parser returns false with a message in *error.
 * GuidText's output parses back through ParseGuidText, and HexData's through ParseHexData.
 */
#include "NvramText.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "CommonTypes.h"
#include "Guids.h"
#include "StrictJson.h"

namespace boardsim {

std::string GuidText(const EFI_GUID& g) {
  if (const char* name = GuidName(g)) return name;
  // The braced registry form is 38 characters plus the terminator, well within 48.
  char text[48];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool ParseGuidText(const std::string& text, EFI_GUID* guid, std::string* error) {
  // A known name is tried before any hex parsing, so it always wins.
  for (const GuidNameEntry& e : KnownGuidNames)
    if (text == e.Name) {
      *guid = *e.Guid;
      return true;
    }
  std::string t = text;
  // Braces are stripped only when both are present on a 38-character text.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
  int used = 0;
  // %n records how much sscanf consumed, and used == 36 requires all of it. The dash positions
  // force every field to its full width, because %8x would also accept fewer digits.
  if (t.size() == 36 &&
      std::sscanf(t.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1],
                  &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &used) == 11 &&
      used == 36 && t[8] == '-' && t[13] == '-' && t[18] == '-' && t[23] == '-') {
    bool hex = true;
    // sscanf's %x also accepts whitespace, a sign or a 0x prefix; this loop rejects anything but
    // hex digits and dashes.
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i] != '-' && !std::isxdigit(static_cast<unsigned char>(t[i]))) hex = false;
    if (hex) {
      guid->Data1 = d1;
      guid->Data2 = static_cast<UINT16>(d2);
      guid->Data3 = static_cast<UINT16>(d3);
      for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<UINT8>(b[i]);
      return true;
    }
  }
  *error = "unknown GUID \"" + text + "\" (a name such as SetupVariableGuid, or " +
           "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)";
  return false;
}

std::string HexData(const std::vector<UINT8>& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * data.size());
  for (UINT8 b : data) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

bool ParseHexData(const std::string& text, std::vector<UINT8>* data, std::string* error) {
  data->clear();
  std::string digits;
  for (char c : text) {
    // Spaces and colons are dropped anywhere before pairing, so "de ad:be ef" and "deadbeef" give
    // the same four bytes.
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      *error = "data \"" + text + "\" is not hex";
      return false;
    }
    digits += c;
  }
  if (digits.size() % 2 != 0) {
    *error = "data \"" + text + "\" has an odd number of hex digits";
    return false;
  }
  for (size_t i = 0; i < digits.size(); i += 2)
    data->push_back(static_cast<UINT8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

bool ParseAttributes(const std::string& text, UINT32* attributes, std::string* error) {
  // A leading digit selects the numeric form, bounded to 32 bits by the limit passed to
  // ParseIntegerText.
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    uint64_t v = 0;
    if (host::board::ParseIntegerText(text, 0xFFFFFFFFull, &v)) {
      *attributes = static_cast<UINT32>(v);
      return true;
    }
  } else if (!text.empty()) {
    UINT32 a = 0;
    size_t at = 0;
    bool ok = true;
    // Splits on '+' or ','. "NV+BS+RT" gives 0x7, the same as kDefaultAttributes. An empty word
    // (as in "NV++BS" or a trailing '+') or a lowercase one makes the whole text fail. A repeated
    // word only ORs the same bit again.
    while (at <= text.size()) {
      const size_t end = text.find_first_of("+,", at);
      // With npos as the length, substr takes the rest of the text.
      const std::string word = text.substr(at, end == std::string::npos ? end : end - at);
      if (word == "NV")
        a |= EFI_VARIABLE_NON_VOLATILE;
      else if (word == "BS")
        a |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
      else if (word == "RT")
        a |= EFI_VARIABLE_RUNTIME_ACCESS;
      else
        ok = false;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (ok) {
      *attributes = a;
      return true;
    }
  }
  *error = "attributes \"" + text + "\": a number or NV, BS, RT joined with +";
  return false;
}

std::u16string Widen(const std::string& name) {
  // Each byte becomes one UTF-16 unit, so ASCII names carry over one to one.
  return std::u16string(name.begin(), name.end());
}

std::string Narrow(const std::u16string& name) {
  std::string s;
  // Units at or above 0x80 become '?', so a name with such characters does not survive Narrow then
  // Widen.
  for (char16_t c : name) s += c < 0x80 ? char(c) : '?';
  return s;
}

}  // namespace boardsim
