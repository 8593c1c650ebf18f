/*
 * Reads a board's machine description from JSON text or from a file into a MachineDescription, and
 * gives its enums the names that text uses. LoadMachineFile reads the file under a size cap and
 * hands the text to ParseMachine, then resolves the extra volume paths against the file's folder.
 * ParseMachine parses strict JSON and runs Parse. Parse starts from DefaultMachine and reads each
 * known section in a fixed order, whatever the key order in the text. Its small readers leave a
 * field untouched when its key is absent, and otherwise check the value's type and range. Any
 * failure throws a Refusal naming the dotted key path, which ParseMachine turns into the error
 * text and an empty result.
 */
#include "Machine.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "Files.h"
#include "StrictJson.h"

namespace host::board {

using nlohmann::json;

// Builds the name from IsPegSlot and SlotFunction: Peg1 gives "peg1" and RootPort3 gives "rp3".
// ParseSlot finds a slot by matching these names, so the text form is defined only here.
std::string SlotName(Slot s) {
  if (IsPegSlot(s)) return "peg" + std::to_string(SlotFunction(s));
  return "rp" + std::to_string(SlotFunction(s));
}

// ParseTraining walks the enum values through this function, so each name here is also the
// accepted JSON spelling. "?" is returned only for a value outside the enum.
std::string LinkTrainingName(LinkTraining t) {
  switch (t) {
    case LinkTraining::Immediate:
      return "immediate";
    case LinkTraining::AfterRetrain:
      return "after-retrain";
    case LinkTraining::Gen1Only:
      return "gen1-only";
    case LinkTraining::Gen1AfterRetrain:
      return "gen1-after-retrain";
    case LinkTraining::AfterD0Write:
      return "after-d0-write";
    case LinkTraining::Never:
      return "never";
  }
  return "?";
}

// UsbMoment names, also used by Parse to read components.usbStack by matching names, with "?" for
// a value outside the enum.
std::string UsbMomentName(MachineDescription::UsbMoment m) {
  switch (m) {
    case MachineDescription::UsbMoment::BeforeDrivers:
      return "before-drivers";
    case MachineDescription::UsbMoment::BeforeSetup:
      return "before-setup";
    case MachineDescription::UsbMoment::AfterSetup:
      return "after-setup";
    case MachineDescription::UsbMoment::Last:
      return "last";
  }
  return "?";
}

// Parse starts from this value, so every key a description leaves out keeps these values, along
// with the struct's own initialisers.
MachineDescription DefaultMachine() {
  MachineDescription m;
  // PCH soft straps as a desktop descriptor carries them; dword 9 bit 11 set.
  m.pchStraps.assign(18, 0);
  m.pchStraps[9] = 0x00000800;
  // A Haswell desktop processor (family 6, model 0x3C, stepping 3).
  m.cpuid = {
      {0x00000000, 0, {0x0000000D, 0x756E6547, 0x6C65746E, 0x49656E69}},  // "GenuineIntel"
      {0x00000001, 0, {0x000306C3, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF}},
      {0x00000006, 0, {0x00000077, 0x00000002, 0x00000009, 0x00000000}},
      {0x00000007, 0, {0x00000000, 0x000027AB, 0x00000000, 0x00000000}},
      {0x80000000, 0, {0x80000008, 0x00000000, 0x00000000, 0x00000000}},
      {0x80000001, 0, {0x00000000, 0x00000000, 0x00000021, 0x2C100800}},
      {0x80000008, 0, {0x00003027, 0x00000000, 0x00000000, 0x00000000}},
  };
  // Platform information: maximum non-turbo ratio 34 (3.4 GHz).
  m.msrs[0xCE] = 0x0000000000002200ull;
  // The msrs map and cpuid list set here are the base that processor.msrs and processor.cpuid are
  // merged into.
  return m;
}

// ---- JSON reading ---------------------------------------------------------------------------

namespace {

// A type of its own, so that ParseMachine can tell a description refusal from a json::exception
// thrown by the library.
struct Refusal {
  std::string message;
};

// Being [[noreturn]], it lets parsers such as ParseSlot end after a failed search without a return
// statement.
[[noreturn]] void Refuse(const std::string& key, const std::string& why) {
  throw Refusal{key + ": " + why};
}

// A top-level key gets no leading dot: Join("", "name") is "name", and Join("cards[0]", "slot") is
// "cards[0].slot".
std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Only rejects keys outside the list; it requires none of them, so each caller checks its own
// mandatory keys. A non-object at the root is reported as "(top level)".
void CheckKeys(const json& j, const std::string& path, std::initializer_list<const char*> keys) {
  if (!j.is_object()) Refuse(path.empty() ? "(top level)" : path, "expected an object");
  std::set<std::string> allowed(keys.begin(), keys.end());
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!allowed.count(it.key())) Refuse(Join(path, it.key()), "unknown key");
}

// An index written as a key may be spelt twice ("0x20" and "32"): which value counts would be a
// guess, so the second spelling is refused.
void RefuseRepeatedIndex(std::map<uint64_t, std::string>* given, uint64_t index,
                         const std::string& key) {
  // When the index is already present, emplace keeps the first entry and returns it, so the
  // message names the spelling that came first.
  const auto [at, added] = given->emplace(index, key);
  if (!added) Refuse(key, "the same index as " + at->second);
}

// An integer given as a JSON number or as a string ("0x8C44" or "35").
uint64_t ToInt(const json& v, const std::string& key, uint64_t min, uint64_t max) {
  // Whole numbers of at least zero are read by the library as unsigned. A negative integer is
  // refused on its own. A float, bool or null falls through to "expected an integer".
  uint64_t x = 0;
  if (v.is_number_unsigned()) {
    x = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    Refuse(key, "must not be negative");
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Text is parsed against the full 64-bit range, and the caller's limits are applied below, so
    // a string and a number pass the same range check.
    if (!ParseIntegerText(s, ~uint64_t(0), &x))
      Refuse(key, "not an integer: \"" + s + "\" (decimal without a leading zero, or 0x and hex)");
  } else {
    Refuse(key, "expected an integer");
  }
  // The bounds are inclusive. A CMOS value of 0x100 with max 0xFF gives "value 0x100 out of range
  // 0x0..0xFF". The longest message, with three 16-digit hex values, is about 76 characters, which
  // fits buf.
  if (x < min || x > max) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "value 0x%llX out of range 0x%llX..0x%llX",
                  (unsigned long long)x, (unsigned long long)min, (unsigned long long)max);
    Refuse(key, buf);
  }
  return x;
}

// The default max is the largest value of T, so the static_cast below never truncates. Callers
// narrow it further, as with vendorId capped at 0xFFFE.
template <typename T>
void Int(const json& obj, const std::string& path, const char* key, T* out, uint64_t min = 0,
         uint64_t max = std::numeric_limits<T>::max()) {
  // An absent key leaves *out as it was, which is how defaults survive.
  if (!obj.contains(key)) return;
  *out = static_cast<T>(ToInt(obj[key], Join(path, key), min, max));
}

void Bool(const json& obj, const std::string& path, const char* key, bool* out) {
  if (!obj.contains(key)) return;
  if (!obj[key].is_boolean()) Refuse(Join(path, key), "expected true or false");
  *out = obj[key].get<bool>();
}

void String(const json& obj, const std::string& path, const char* key, std::string* out) {
  if (!obj.contains(key)) return;
  if (!obj[key].is_string()) Refuse(Join(path, key), "expected a string");
  *out = obj[key].get<std::string>();
}

// exactSize 0 means any length. The same reference is returned so a caller can check and bind in
// one step. key serves only in messages.
const json& Array(const json& obj, const std::string& key, size_t exactSize = 0) {
  if (!obj.is_array()) Refuse(key, "expected an array");
  if (exactSize && obj.size() != exactSize)
    Refuse(key, "expected " + std::to_string(exactSize) + " entries");
  return obj;
}

std::string Index(const std::string& key, size_t i) {
  return key + "[" + std::to_string(i) + "]";
}

// The array must have exactly N entries, and each entry must fit 32 bits. gpio uses it with N = 3,
// one entry per bank.
template <size_t N>
void IntArray(const json& obj, const std::string& path, const char* key,
              std::array<uint32_t, N>* out) {
  if (!obj.contains(key)) return;
  std::string k = Join(path, key);
  const json& a = Array(obj[key], k, N);
  for (size_t i = 0; i < N; ++i)
    (*out)[i] = static_cast<uint32_t>(ToInt(a[i], Index(k, i), 0, 0xFFFFFFFF));
}

Slot ParseSlot(const json& v, const std::string& key) {
  if (!v.is_string()) Refuse(key, "expected a slot name (peg0..peg2, rp0..rp7)");
  std::string s = v.get<std::string>();
  // Tries every slot from Peg0 through RootPort7 and compares its name. No match falls through to
  // the refusal.
  for (unsigned i = 0; i <= unsigned(Slot::RootPort7); ++i)
    if (SlotName(Slot(i)) == s) return Slot(i);
  Refuse(key, "unknown slot \"" + s + "\" (peg0..peg2, rp0..rp7)");
}

LinkTraining ParseTraining(const json& v, const std::string& key) {
  if (!v.is_string()) Refuse(key, "expected a link-training name");
  std::string s = v.get<std::string>();
  for (unsigned i = 0; i <= unsigned(LinkTraining::Never); ++i)
    if (LinkTrainingName(LinkTraining(i)) == s) return LinkTraining(i);
  Refuse(key, "unknown link training \"" + s +
                  "\" (immediate, after-retrain, gen1-only, gen1-after-retrain, after-d0-write, "
                  "never)");
}

// Reads one card and appends it to m->cards. Only "slot" is mandatory, and every other field keeps
// its CardDescription default.
void ParseCard(const json& c, const std::string& path, MachineDescription* m) {
  CheckKeys(c, path,
            {"slot", "vendorId", "deviceId", "classCode", "training", "trainingMicroseconds",
             "pmCapability", "pmeStatus"});
  CardDescription card;
  if (!c.contains("slot")) Refuse(Join(path, "slot"), "missing");
  card.slot = ParseSlot(c["slot"], Join(path, "slot"));
  Int(c, path, "vendorId", &card.vendorId, 0, 0xFFFE);
  Int(c, path, "deviceId", &card.deviceId);
  Int(c, path, "classCode", &card.classCode, 0, 0xFFFFFF);
  if (c.contains("training")) card.training = ParseTraining(c["training"], Join(path, "training"));
  Int(c, path, "trainingMicroseconds", &card.trainingMicroseconds, 0, 10000000);
  Bool(c, path, "pmCapability", &card.pmCapability);
  Bool(c, path, "pmeStatus", &card.pmeStatus);
  // The cross-field rules run after all fields are read, so each rule sees the final values
  // whatever their key order.
  if (card.pmeStatus && !card.pmCapability) Refuse(Join(path, "pmeStatus"), "needs pmCapability");
  if (card.training == LinkTraining::AfterD0Write && !IsPegSlot(card.slot))
    Refuse(Join(path, "training"), "after-d0-write applies to graphics-port slots only");
  // The new card is checked only against cards already appended, so the second card naming a slot
  // is the one refused.
  for (const CardDescription& other : m->cards)
    if (other.slot == card.slot) Refuse(Join(path, "slot"), "slot already holds a card");
  // m->IsLowPower() depends on pch.deviceId, which Parse reads before "cards". A 0x9Cxx PCH
  // refuses rp6 and rp7, whose SlotFunction is 6 and 7.
  if (!IsPegSlot(card.slot) && m->IsLowPower() && SlotFunction(card.slot) >= 6)
    Refuse(Join(path, "slot"), "an LptLp PCH has root ports rp0..rp5 only");
  m->cards.push_back(card);
}

void ParseRtcTime(const json& v, const std::string& key, RtcTime* t) {
  if (!v.is_string()) Refuse(key, "expected \"YYYY-MM-DD hh:mm:ss\"");
  std::string s = v.get<std::string>();
  // The date and time must look like "2024-02-29 12:00:00".
  unsigned y, mo, d, h, mi, se;
  char tail;
  // The trailing %c matches only if characters follow the seconds, which makes the count 7. Fewer
  // than six fields also differ from 6, so both are refused.
  if (std::sscanf(s.c_str(), "%u-%u-%u %u:%u:%u%c", &y, &mo, &d, &h, &mi, &se, &tail) != 6)
    Refuse(key, "expected \"YYYY-MM-DD hh:mm:ss\", got \"" + s + "\"");
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool monthOk = mo >= 1 && mo <= 12;
  // monthOk guards the kDays index. For "2023-02-29" the year is not divisible by 4, so days is 28
  // and day 29 is refused.
  unsigned days = !monthOk ? 0 : mo == 2 && y % 4 == 0 ? 29 : kDays[mo - 1];  // 2000-2099
  if (y < 2000 || y > 2099 || !monthOk || d < 1 || d > days || h > 23 || mi > 59 || se > 59)
    Refuse(key, "date or time out of range: \"" + s + "\"");
  *t = {y, mo, d, h, mi, se};
}

MachineDescription Parse(const json& j) {
  // The sections below are read in this fixed order, not the text's order. Later checks rely on
  // that, as cards do on pch.
  MachineDescription m = DefaultMachine();
  CheckKeys(j, "",
            {"name", "pch", "hostBridge", "graphicsPort", "integratedGraphics", "cards", "rtc",
             "cmos", "flashDescriptor", "processor", "xhci", "gpio", "clock", "power", "memory",
             "smbios", "components", "firmware"});
  String(j, "", "name", &m.name);
  if (j.contains("pch")) {
    const json& p = j["pch"];
    CheckKeys(p, "pch", {"deviceId", "revision", "embeddedController"});
    Int(p, "pch", "deviceId", &m.pchDeviceId);
    Int(p, "pch", "revision", &m.pchRevision);
    Bool(p, "pch", "embeddedController", &m.embeddedController);
  }
  if (j.contains("hostBridge")) {
    const json& h = j["hostBridge"];
    CheckKeys(h, "hostBridge", {"deviceId", "revision", "graphicsControl"});
    Int(h, "hostBridge", "deviceId", &m.hostBridgeDeviceId);
    Int(h, "hostBridge", "revision", &m.hostBridgeRevision);
    Int(h, "hostBridge", "graphicsControl", &m.graphicsControl);
  }
  if (j.contains("graphicsPort")) {
    const json& g = j["graphicsPort"];
    CheckKeys(g, "graphicsPort", {"functions"});
    if (g.contains("functions")) {
      // Exactly three booleans, for functions 0..2. The cards check below refuses a card in a peg
      // slot whose function is set false here.
      const json& a = Array(g["functions"], "graphicsPort.functions", 3);
      for (size_t i = 0; i < 3; ++i) {
        if (!a[i].is_boolean())
          Refuse(Index("graphicsPort.functions", i), "expected true or false");
        m.pegFunctions[i] = a[i].get<bool>();
      }
    }
  }
  if (j.contains("integratedGraphics")) {
    const json& g = j["integratedGraphics"];
    CheckKeys(g, "integratedGraphics", {"present", "deviceId"});
    Bool(g, "integratedGraphics", "present", &m.integratedGraphics);
    Int(g, "integratedGraphics", "deviceId", &m.integratedGraphicsDeviceId);
  }
  if (j.contains("cards")) {
    const json& a = Array(j["cards"], "cards");
    for (size_t i = 0; i < a.size(); ++i) ParseCard(a[i], Index("cards", i), &m);
    // Runs after all cards are read, so it checks the final pegFunctions against each card's slot.
    for (const CardDescription& c : m.cards)
      if (IsPegSlot(c.slot) && !m.pegFunctions[SlotFunction(c.slot)])
        Refuse("cards",
               "card in " + SlotName(c.slot) + " but that graphics-port function is absent");
  }
  if (j.contains("rtc")) {
    const json& r = j["rtc"];
    CheckKeys(r, "rtc", {"stuck", "powerLost", "time"});
    Bool(r, "rtc", "stuck", &m.rtcStuck);
    Bool(r, "rtc", "powerLost", &m.power.rtcPowerLost);
    if (r.contains("time")) ParseRtcTime(r["time"], "rtc.time", &m.rtcTime);
  }
  if (j.contains("cmos")) {
    const json& c = j["cmos"];
    CheckKeys(c, "cmos", {"good", "bytes"});
    Bool(c, "cmos", "good", &m.cmosGood);
    if (c.contains("bytes")) {
      const json& b = c["bytes"];
      if (!b.is_object()) Refuse("cmos.bytes", "expected an object of index: value");
      std::map<uint64_t, std::string> given;  // index: the key that named it
      for (auto it = b.begin(); it != b.end(); ++it) {
        std::string key = "cmos.bytes." + it.key();
        // The key text is wrapped as a JSON string so ToInt parses it as it would a string value.
        // Indices below 0x0E are refused.
        uint64_t index = ToInt(json(it.key()), key, 0x0E, 0xFF);
        // "0x20" and "32" are different JSON keys but the same index, so the second one met is
        // refused.
        RefuseRepeatedIndex(&given, index, key);
        m.cmosBytes[static_cast<uint8_t>(index)] =
            static_cast<uint8_t>(ToInt(it.value(), key, 0, 0xFF));
      }
    }
  }
  if (j.contains("flashDescriptor")) {
    const json& f = j["flashDescriptor"];
    CheckKeys(f, "flashDescriptor", {"valid", "pchStraps"});
    Bool(f, "flashDescriptor", "valid", &m.descriptorValid);
    if (f.contains("pchStraps")) {
      // A given list replaces the whole default list of 18 dwords, including the bit in dword 9.
      // An empty array leaves no straps.
      const json& a = Array(f["pchStraps"], "flashDescriptor.pchStraps");
      if (a.size() > 1024) Refuse("flashDescriptor.pchStraps", "more than 1024 dwords");
      m.pchStraps.clear();
      for (size_t i = 0; i < a.size(); ++i)
        m.pchStraps.push_back(static_cast<uint32_t>(
            ToInt(a[i], Index("flashDescriptor.pchStraps", i), 0, 0xFFFFFFFF)));
    }
  }
  if (j.contains("processor")) {
    const json& p = j["processor"];
    CheckKeys(p, "processor", {"temperatureTarget", "tscHz", "msrs", "cpuid"});
    Int(p, "processor", "temperatureTarget", &m.temperatureTarget);
    Int(p, "processor", "tscHz", &m.tscHz, 1000000, 10000000000ull);
    // Entries are added to the default msrs map, not substituted for it. A default such as 0xCE
    // stays unless an entry names that index.
    if (p.contains("msrs")) {
      const json& ms = p["msrs"];
      if (!ms.is_object()) Refuse("processor.msrs", "expected an object of index: value");
      std::map<uint64_t, std::string> given;
      for (auto it = ms.begin(); it != ms.end(); ++it) {
        std::string key = "processor.msrs." + it.key();
        uint32_t index = static_cast<uint32_t>(ToInt(json(it.key()), key, 0, 0xFFFFFFFF));
        RefuseRepeatedIndex(&given, index, key);
        m.msrs[index] = ToInt(it.value(), key, 0, ~uint64_t(0));
      }
    }
    if (p.contains("cpuid")) {
      const json& a = Array(p["cpuid"], "processor.cpuid");
      if (a.size() > kMaxCpuidLeaves)
        Refuse("processor.cpuid", "more than " + std::to_string(kMaxCpuidLeaves) + " leaves");
      // Where each (leaf, sub-leaf) stands: a later entry replaces an earlier or default one.
      std::map<std::pair<uint32_t, uint32_t>, size_t> cpuidAt;
      // Maps each default (leaf, sub-leaf) to its position, so a given entry can overwrite it in
      // place.
      for (size_t i = 0; i < m.cpuid.size(); ++i)
        cpuidAt[{m.cpuid[i].leaf, m.cpuid[i].subLeaf}] = i;
      for (size_t i = 0; i < a.size(); ++i) {
        std::string path = Index("processor.cpuid", i);
        CheckKeys(a[i], path, {"leaf", "subLeaf", "eax", "ebx", "ecx", "edx"});
        if (!a[i].contains("leaf")) Refuse(Join(path, "leaf"), "missing");
        // Registers not given are zero, not the default's values. {"leaf": 1} replaces the default
        // leaf 1 with all-zero registers.
        CpuidLeaf l{0, 0, {0, 0, 0, 0}};
        Int(a[i], path, "leaf", &l.leaf);
        Int(a[i], path, "subLeaf", &l.subLeaf);
        Int(a[i], path, "eax", &l.regs[0]);
        Int(a[i], path, "ebx", &l.regs[1]);
        Int(a[i], path, "ecx", &l.regs[2]);
        Int(a[i], path, "edx", &l.regs[3]);
        // A new pair is appended at the current end, and that position is recorded, so a later
        // duplicate in the same array overwrites it. For a pair already present, at->second is
        // where it stands.
        const auto [at, added] = cpuidAt.emplace(std::make_pair(l.leaf, l.subLeaf), m.cpuid.size());
        if (added)
          m.cpuid.push_back(l);
        else
          m.cpuid[at->second] = l;
      }
    }
  }
  if (j.contains("xhci")) {
    const json& x = j["xhci"];
    CheckKeys(x, "xhci", {"present", "portFuse", "maxPorts"});
    Bool(x, "xhci", "present", &m.xhciPresent);
    Int(x, "xhci", "portFuse", &m.xhciPortFuse, 0, 3);
    // Read into a local because Int needs a plain T*. Assigning it to the optional marks the count
    // as given, whereas an absent key leaves the default chosen from the fuse or the PCH.
    if (x.contains("maxPorts")) {
      uint8_t ports = 0;
      Int(x, "xhci", "maxPorts", &ports, 1, 127);
      m.xhciMaxPorts = ports;
    }
  }
  if (j.contains("gpio")) {
    const json& g = j["gpio"];
    CheckKeys(g, "gpio", {"useSelect", "ioSelect", "level", "invert", "inputs"});
    IntArray(g, "gpio", "useSelect", &m.gpioUseSelect);
    IntArray(g, "gpio", "ioSelect", &m.gpioIoSelect);
    IntArray(g, "gpio", "level", &m.gpioLevel);
    Int(g, "gpio", "invert", &m.gpioInvert);
    IntArray(g, "gpio", "inputs", &m.gpioInputs);
  }
  if (j.contains("clock")) {
    const json& c = j["clock"];
    CheckKeys(c, "clock", {"pmTimerQuantum", "pmTimer32Bit", "pmTimerStopsAt"});
    // The floor is kMinPmTimerQuantum, 16 ticks. The cap is 0x7FFFFF ticks per read.
    Int(c, "clock", "pmTimerQuantum", &m.pmTimerQuantum, kMinPmTimerQuantum, 0x7FFFFF);
    // At most about twelve days of virtual time: its ticks fit 64 bits.
    Int(c, "clock", "pmTimerStopsAt", &m.pmTimerStopsAt, 0, uint64_t(1) << 40);
    Bool(c, "clock", "pmTimer32Bit", &m.pmTimer32Bit);
  }
  if (j.contains("power")) {
    const json& p = j["power"];
    CheckKeys(p, "power", {"sleepType", "wakeStatus", "powerFailure"});
    Int(p, "power", "sleepType", &m.power.sleepType, 0, 7);
    Bool(p, "power", "wakeStatus", &m.power.wakeStatus);
    Bool(p, "power", "powerFailure", &m.power.powerFailure);
  }
  if (j.contains("memory")) {
    const json& a = Array(j["memory"], "memory");
    if (a.size() > kMaxRamRegions)
      Refuse("memory", "more than " + std::to_string(kMaxRamRegions) + " regions");
    uint64_t total = 0;
    // Each region must have base and size. base plus size is at most 0xFFFFFFFF plus 64 MiB, so
    // the sum cannot overflow before the 4 GiB test.
    for (size_t i = 0; i < a.size(); ++i) {
      std::string path = Index("memory", i);
      CheckKeys(a[i], path, {"base", "size"});
      if (!a[i].contains("base") || !a[i].contains("size")) Refuse(path, "needs base and size");
      MachineDescription::RamRegion r{};
      Int(a[i], path, "base", &r.base, 0, 0xFFFFFFFFull);
      Int(a[i], path, "size", &r.size, 1, 64ull << 20);
      if (r.base + r.size > 0x100000000ull) Refuse(Join(path, "size"), "region passes 4 GiB");
      // A half-open overlap test against every earlier region. [0x1000,0x2000) and [0x1800,0x1900)
      // overlap, while [0x1000,0x2000) and [0x2000,0x3000) do not.
      for (size_t k = 0; k < m.ram.size(); ++k)
        if (r.base < m.ram[k].base + m.ram[k].size && m.ram[k].base < r.base + r.size)
          Refuse(path, "overlaps " + Index("memory", k));
      // A running total. Two 64 MiB regions reach exactly 128 MiB and pass, and a third is refused
      // at its own index.
      total += r.size;
      if (total > kMaxTotalRam)
        Refuse(path, "regions add up to more than " + std::to_string(kMaxTotalRam >> 20) + " MiB");
      m.ram.push_back(r);
    }
  }
  if (j.contains("smbios")) {
    const json& s = j["smbios"];
    // The key names are not checked against a list: any name is taken, and each value must be a
    // non-empty string.
    if (!s.is_object()) Refuse("smbios", "expected an object of name: string");
    for (auto it = s.begin(); it != s.end(); ++it) {
      if (!it.value().is_string()) Refuse("smbios." + it.key(), "expected a string");
      const std::string text = it.value().get<std::string>();
      // An SMBIOS string ends at its NUL and a set ends at an empty string: neither can be
      // part of a string.
      if (text.empty()) Refuse("smbios." + it.key(), "empty string (leave the key out)");
      if (text.find('\0') != std::string::npos)
        Refuse("smbios." + it.key(), "NUL byte inside the string");
      m.smbios[it.key()] = text;
    }
  }
  if (j.contains("components")) {
    const json& c = j["components"];
    CheckKeys(c, "components",
              {"watchdogStatus", "memoryErrors", "recovery", "startBootMode", "capsule", "watchdog",
               "variablePpi", "boardInfo", "smmRuntimeTable", "usbStack"});
    Int(c, "components", "watchdogStatus", &m.components.watchdogStatus);
    if (c.contains("memoryErrors")) {
      const json& a = Array(c["memoryErrors"], "components.memoryErrors");
      // Each error is one report through a PPI and a line of the record.
      if (a.size() > kMaxMemoryErrors)
        Refuse("components.memoryErrors",
               "more than " + std::to_string(kMaxMemoryErrors) + " errors");
      for (size_t i = 0; i < a.size(); ++i)
        m.components.memoryErrors.push_back(static_cast<uint32_t>(
            ToInt(a[i], Index("components.memoryErrors", i), 0, 0xFFFFFFFFull)));
    }
    // A recovery request is boot mode 0x20 from the modules before PEI; said both ways, the
    // two must agree.
    Int(c, "components", "startBootMode", &m.components.startBootMode);
    if (c.contains("recovery")) {
      bool recovery = false;
      Bool(c, "components", "recovery", &recovery);
      const bool recoveryMode = m.components.startBootMode == kBootInRecoveryMode;
      // Refused only when both keys are given and disagree: recovery true with startBootMode 0, or
      // recovery false with 0x20. Recovery true alone sets the mode to 0x20, and false alone
      // changes nothing.
      if (c.contains("startBootMode") && recovery != recoveryMode)
        Refuse("components.recovery", recovery ? "disagrees with startBootMode (recovery is 0x20)"
                                               : "false, but startBootMode is 0x20 (recovery)");
      if (recovery) m.components.startBootMode = kBootInRecoveryMode;
    }
    Bool(c, "components", "capsule", &m.components.capsule);
    Bool(c, "components", "watchdog", &m.components.watchdog);
    Bool(c, "components", "variablePpi", &m.components.variablePpi);
    Bool(c, "components", "boardInfo", &m.components.boardInfo);
    Bool(c, "components", "smmRuntimeTable", &m.components.smmRuntimeTable);
    if (c.contains("usbStack")) {
      const json& a = Array(c["usbStack"], "components.usbStack");
      if (a.size() > kMaxUsbInstallations)
        Refuse("components.usbStack",
               "more than " + std::to_string(kMaxUsbInstallations) + " installations");
      // A given list replaces the default single AfterSetup. An empty array means no USB driver,
      // and a repeated name is taken as a further installation.
      m.components.usbStack.clear();
      for (size_t i = 0; i < a.size(); ++i) {
        const std::string key = Index("components.usbStack", i);
        if (!a[i].is_string()) Refuse(key, "expected a moment name");
        const std::string name = a[i].get<std::string>();
        bool known = false;
        // Each match appends the moment, so the array's order is the installation order.
        for (unsigned k = 0; k <= unsigned(MachineDescription::UsbMoment::Last); ++k)
          if (UsbMomentName(MachineDescription::UsbMoment(k)) == name) {
            m.components.usbStack.push_back(MachineDescription::UsbMoment(k));
            known = true;
          }
        if (!known)
          Refuse(key, "unknown moment \"" + name +
                          "\" (before-drivers, before-setup, after-setup, last)");
      }
    }
  }
  if (j.contains("firmware")) {
    const json& f = j["firmware"];
    CheckKeys(f, "firmware", {"leaveOut", "extraVolumes"});
    if (f.contains("leaveOut")) {
      const json& a = Array(f["leaveOut"], "firmware.leaveOut");
      // Only strings are required here; the names are stored as given.
      for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i].is_string()) Refuse(Index("firmware.leaveOut", i), "expected a module name");
        m.leaveOut.push_back(a[i].get<std::string>());
      }
    }
    if (f.contains("extraVolumes")) {
      const json& a = Array(f["extraVolumes"], "firmware.extraVolumes");
      if (a.size() > kMaxExtraVolumes)
        Refuse("firmware.extraVolumes",
               "more than " + std::to_string(kMaxExtraVolumes) + " volumes");
      for (size_t i = 0; i < a.size(); ++i) {
        // Each name must be a non-empty string that passes files::CheckPathName, whose reason is
        // used as the message. LoadMachineFile later turns it into an absolute path.
        if (!a[i].is_string() || a[i].get<std::string>().empty())
          Refuse(Index("firmware.extraVolumes", i), "expected the name of a volume file");
        std::string why;
        if (!files::CheckPathName(a[i].get<std::string>(), &why))
          Refuse(Index("firmware.extraVolumes", i), why);
        m.extraVolumes.push_back(a[i].get<std::string>());
      }
    }
  }
  return m;
}

}  // namespace

// Two stages. Strict JSON syntax errors come back in why, and content errors come back as a
// Refusal or a json::exception message. error may be null, and the result is empty on every
// failure.
std::optional<MachineDescription> ParseMachine(const std::string& text, std::string* error) {
  std::string why;
  const std::optional<json> j = ParseStrictJson(text, &why);
  if (!j) {
    if (error) *error = why;
    return std::nullopt;
  }
  try {
    return Parse(*j);
  } catch (const Refusal& r) {
    if (error) *error = r.message;
  } catch (const json::exception& e) {
    if (error) *error = e.what();
  }
  return std::nullopt;
}

std::optional<MachineDescription> LoadMachineFile(const std::string& path, std::string* error) {
  std::string text;
  // Reads at most kMaxDescriptionBytes, which is 1 MiB. On any other outcome the message is left
  // as ReadFileLimited set it.
  if (files::ReadFileLimited(path, kMaxDescriptionBytes, &text, error) != files::ReadResult::Read)
    return std::nullopt;
  std::string why;
  std::optional<MachineDescription> m = ParseMachine(text, &why);
  // Parse errors are prefixed with the file path: "boards/x.json: cards[0].slot: missing".
  if (!m && error) *error = path + ": " + why;
  if (!m) return m;
  // A volume is named relative to the description's folder; it must be a file that is there.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // For "boards/x.json" and volume "vol/a.fv", the path becomes "boards/vol/a.fv", then absolute
  // against the working directory, then normalised. The first volume that fails ends the load.
  for (size_t i = 0; i < m->extraVolumes.size(); ++i) {
    std::filesystem::path volume = m->extraVolumes[i];
    if (volume.is_relative()) volume = folder / volume;
    std::error_code ec;
    volume = std::filesystem::absolute(volume, ec).lexically_normal();
    std::string problem;
    // When the resolved path fails CheckPathName, problem already holds its reason and the
    // existence tests are skipped.
    if (!files::CheckPathName(volume.string(), &problem)) {
    } else if (ec || !std::filesystem::exists(volume, ec)) {
      problem = volume.string() + ": no such file";
    } else if (!std::filesystem::is_regular_file(volume, ec)) {
      problem = volume.string() + ": not a regular file";
    }
    if (!problem.empty()) {
      if (error) *error = path + ": firmware.extraVolumes[" + std::to_string(i) + "]: " + problem;
      return std::nullopt;
    }
    // The stored name is replaced with the resolved absolute path, so users of the description
    // need not know the file's folder.
    m->extraVolumes[i] = volume.string();
  }
  return m;
}

}  // namespace host::board
