// Saving and loading the state that survives resets and power cycles.
#include <nlohmann/json.hpp>

#include "Board.h"
#include "StrictJson.h"

namespace host::board {

using nlohmann::json;

namespace {

// lastEnd is loaded by matching the saved name against ToString of each of these seven values; any
// other name fails to load.
const PhaseEnd kEnds[] = {PhaseEnd::None,        PhaseEnd::WarmReset, PhaseEnd::ColdReset,
                          PhaseEnd::GlobalReset, PhaseEnd::Sleep,     PhaseEnd::PowerOff,
                          PhaseEnd::DeadLoop};

}  // namespace

std::string PersistentState::ToJson() const {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each CMOS byte becomes two lowercase hex digits, high nibble first: 0x3A gives "3a"; the
  // loader expects 512 digits.
  for (uint8_t b : cmos) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  json j = {{"cmos", hex},
            {"rtcStuck", rtcStuck},
            {"pm1Status", pm1Status},
            {"pm1Enable", pm1Enable},
            {"pm1Control", pm1Control},
            {"genPmCon2", genPmCon2},
            {"genPmCon3", genPmCon3},
            {"lastEnd", ToString(lastEnd)},
            {"lastSleepType", lastSleepType}};
  // Indented by two spaces, with a trailing newline.
  return j.dump(2) + "\n";
}

std::optional<PersistentState> PersistentState::FromJson(const std::string& text,
                                                         std::string* error) {
  // Every failure returns nullopt and, when error is given, leaves the reason there.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
  };
  std::string why;
  const std::optional<json> parsed = ParseStrictJson(text, &why);
  if (!parsed) return fail(why);
  const json& j = *parsed;
  if (!j.is_object()) return fail("(top level): expected an object");
  static const char* kKeys[] = {"cmos",      "rtcStuck",  "pm1Status", "pm1Enable",    "pm1Control",
                                "genPmCon2", "genPmCon3", "lastEnd",   "lastSleepType"};
  // Unknown keys are rejected before missing ones are looked for, so a misspelt key reports as
  // unknown rather than as missing.
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : kKeys) known |= it.key() == k;
    if (!known) return fail(it.key() + ": unknown key");
  }
  for (const char* k : kKeys)
    if (!j.contains(k)) return fail(std::string(k) + ": missing");
  PersistentState s;
  // Length is checked first, so the nibble loop below never indexes past the string.
  if (!j["cmos"].is_string() || j["cmos"].get<std::string>().size() != 512)
    return fail("cmos: expected 512 hex digits");
  std::string hex = j["cmos"].get<std::string>();
  for (size_t i = 0; i < 256; ++i) {
    // Uppercase digits are accepted too, although ToJson writes lowercase.
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("cmos: expected 512 hex digits");
    s.cmos[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  auto num = [&](const char* k, uint64_t max, uint64_t* out) {
    // Only unsigned integers pass: negative numbers, fractions and strings are rejected, as is any
    // value above max.
    if (!j[k].is_number_unsigned() || j[k].get<uint64_t>() > max) return false;
    *out = j[k].get<uint64_t>();
    return true;
  };
  uint64_t v;
  if (!j["rtcStuck"].is_boolean()) return fail("rtcStuck: expected true or false");
  s.rtcStuck = j["rtcStuck"].get<bool>();
  if (!num("pm1Status", 0xFFFF, &v)) return fail("pm1Status: expected 0..0xFFFF");
  s.pm1Status = static_cast<uint16_t>(v);
  if (!num("pm1Enable", 0xFFFF, &v)) return fail("pm1Enable: expected 0..0xFFFF");
  s.pm1Enable = static_cast<uint16_t>(v);
  if (!num("pm1Control", 0xFFFFFFFF, &v)) return fail("pm1Control: expected 0..0xFFFFFFFF");
  s.pm1Control = static_cast<uint32_t>(v);
  if (!num("genPmCon2", 0xFF, &v)) return fail("genPmCon2: expected 0..0xFF");
  s.genPmCon2 = static_cast<uint8_t>(v);
  if (!num("genPmCon3", 0xFFFF, &v)) return fail("genPmCon3: expected 0..0xFFFF");
  s.genPmCon3 = static_cast<uint16_t>(v);
  // Three bits, matching the sleep-type field of PM1 control.
  if (!num("lastSleepType", 7, &v)) return fail("lastSleepType: expected 0..7");
  s.lastSleepType = static_cast<unsigned>(v);
  // The sleep type is saved twice, as a number and inside PM1 control (bits 12..10); the
  // board restores PM1 control, so a file whose two disagree says two things at once.
  if (s.lastSleepType != ((s.pm1Control >> 10) & 7))
    return fail("lastSleepType: " + std::to_string(s.lastSleepType) +
                " disagrees with the sleep type in pm1Control (" +
                std::to_string((s.pm1Control >> 10) & 7) + ")");
  if (!j["lastEnd"].is_string()) return fail("lastEnd: expected a phase-end name");
  bool found = false;
  for (PhaseEnd e : kEnds)
    if (ToString(e) == j["lastEnd"].get<std::string>()) s.lastEnd = e, found = true;
  if (!found) return fail("lastEnd: unknown phase end \"" + j["lastEnd"].get<std::string>() + "\"");
  return s;
}

}  // namespace host::board
