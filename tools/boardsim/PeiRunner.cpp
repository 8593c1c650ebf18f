// boardsim-pei: the PEI phase of a simulated boot, in the 32-bit world.
//
// Builds the board (from a description, or the built-in default), restores its persistent
// state and the NVRAM store when given, and has the PEI foundation dispatch the parts of the
// boot description (host/boot): the modules of the PEI volume and the platform's parts around
// them, each when its dependency expression is satisfied. It
// writes a JSON record of what happened, and the board's persistent state and the NVRAM store
// for the DXE phase. boardsim starts it; it can also be run on its own:
//
//   boardsim-pei --record out.json [--board b.json] [--state-in s.json] [--nvram-in n.bin]
//                [--state-out s.json] [--nvram-out n.bin] [--trace <filter>] [--boots N]
//                [--calls calls.json]
//
// Built a second time as boardsim-pei-images (x86-64): the same phase, with the modules' PE32
// images (--firmware <folder>) run by the IA32 emulator instead of their host build (host/emu),
// and the components outside the modules serving the images (ImageComponents.h). PEI memory is
// the same fixed block of the simulated memory map in both, so the HOBs and the pool records
// they publish can be compared byte for byte.
//
// Exit status: 0 when the record was written (whatever the firmware did), 2 for bad arguments
// or input files, 3 when an output could not be written.
#include <link.h>
#include <sys/mman.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "BootDescription.h"
#include "DebugWait.h"
#include "DispatchRecord.h"
#include "FirmwareStack.h"
#include "Guids.h"
#include "InterfaceCalls.h"
#include "MemoryInit.h"
#include "PchSilicon.h"
#include "PeiFoundation.h"
#include "PeiHarness.h"
#include "PeiLog.h"
#include "PeiServicePpis.h"
#include "PiHob.h"
#include "AccessTrace.h"
#include "PlatformSteps.h"
#include "RegisterMap.h"
#include "RoutineRecord.h"
#include "Routines.h"
#include "StackRecord.h"
#include "TraceSpec.h"
#include "VariableStore.h"
#include "Watchdog.h"

#ifdef BOARDSIM_EMULATED
#include "GuestMemory.h"
#include "ImageComponents.h"
#include "PeiImages.h"
#else
#include "PchEarlyInit.h"
#include "PchPolicy.h"
#include "PeiRecords.h"
#include "PolicyCapture.h"
#ifdef BOARDSIM_SA_EARLY_INIT
#include "SaEarlyInit.h"
#include "SaPolicy.h"
#endif
#endif

namespace {

using nlohmann::json;
namespace board = host::board;
namespace pei = host::pei;

// The channels the platform's PEI storage driver opens: primary and secondary.
constexpr UINT8 StorageChannelMask = 0x03;

#ifdef BOARDSIM_EMULATED
host::emu::PeiImages* g_images = nullptr;  // the emulated modules, while the phase runs

// The outside components of the phase, serving the images, with what they found.
struct Components {
  host::components::Watchdog Watchdog;
  boardsim::ImagePchSilicon PchSilicon{g_images};
  boardsim::ImageMemoryInit MemoryInit;
  bool StorageDriverRan = false;
  EFI_STATUS StorageStatus = EFI_NOT_FOUND;
  std::vector<host::components::BusAssignment> Buses;
  explicit Components(const board::MachineDescription& m)
      : MemoryInit(g_images, m.components.memoryErrors, m.DramTop()) {
    Watchdog.SetStatus(m.components.watchdogStatus);
  }
};

// The platform's PEI storage driver, calling the image's channel-enable function.
EFI_STATUS RunStorageDriver(const EFI_PEI_SERVICES** PeiServices, Components& c) {
  c.StorageStatus = boardsim::RunImageStorageDriver(*g_images, PeiServices, StorageChannelMask,
                                                    &c.StorageDriverRan);
  return c.StorageStatus;
}
#else
// The outside components of the phase, with what they found.
struct Components {
  host::components::Watchdog Watchdog;
  host::components::PchSilicon PchSilicon;
  host::components::MemoryInit MemoryInit;
  bool StorageDriverRan = false;
  EFI_STATUS StorageStatus = EFI_NOT_FOUND;
  std::vector<host::components::BusAssignment> Buses;
  explicit Components(const board::MachineDescription& m)
      : MemoryInit(m.components.memoryErrors, m.DramTop()) {
    Watchdog.SetStatus(m.components.watchdogStatus);
  }
};

// The platform's PEI storage driver: opens the legacy channels through IdeChannelEnablePpi,
// which publishes the channel addresses.
EFI_STATUS RunStorageDriver(const EFI_PEI_SERVICES** PeiServices, Components& c) {
  void* ppi = nullptr;
  if (EFI_ERROR(
          (*PeiServices)->LocatePpi(PeiServices, &IdeChannelEnablePpiGuid, 0, nullptr, &ppi)) ||
      ppi == nullptr)
    return EFI_NOT_FOUND;
  c.StorageDriverRan = true;
  const auto* ide = static_cast<const IdeChannelEnablePpi*>(ppi);
  // Firmware called from the host: on the firmware stack, measured.
  c.StorageStatus =
      host::stack::CallFirmware(nullptr, ide->EnableChannels, PeiServices, ide, StorageChannelMask);
  return c.StorageStatus;
}
#endif

// What the memory-initialisation stand-in took from SaEarlyInit's policy.
json MemoryInitJson(const host::components::MemoryInitView& v) {
  if (!v.PolicyFound) return {{"policyFound", false}};
  json j = {{"policyFound", true},
            {"revision", v.Revision},
            {"memoryControllerOption", v.MemoryControllerOption},
            {"ddrFrequency", v.DdrFrequency},
            {"memoryProfile", v.MemoryProfile},
            {"memoryClockRatio", v.MemoryClockRatio},
            {"memoryCeilingCode", v.MemoryCeilingCode},
            {"mmioSizeMb", v.MmioSizeMb},
            {"graphicsChoice", v.GraphicsChoice},
            {"displayMode", v.DisplayMode},
            {"hostBridgeType", v.HostBridgeType},
            {"pegPortMode", v.PegPortMode},
            {"dualGraphics", v.DualGraphics},
            {"s3ResumeData", v.S3ResumeData},
            {"presetSearchData", v.PresetSearchData}};
  if (v.GraphicsMemoryAsked)
    j["graphicsMemory"] = {v.GraphicsMemory[0], v.GraphicsMemory[1], v.GraphicsMemory[2],
                           v.GraphicsMemory[3]};
  return j;
}

// What the modules asked of the watchdog, in order.
json WatchdogCallsJson(const host::components::Watchdog& w) {
  json calls = json::array();
  for (const host::components::Watchdog::Call c : w.Calls()) {
    switch (c) {
      case host::components::Watchdog::Call::Start:
        calls.push_back("start");
        break;
      case host::components::Watchdog::Call::CheckStatus:
        calls.push_back("checkStatus");
        break;
      case host::components::Watchdog::Call::Stop:
        calls.push_back("stop");
        break;
      case host::components::Watchdog::Call::AnnounceReset:
        calls.push_back("announceReset");
        break;
    }
  }
  return calls;
}

// How a part of the boot description runs on this road: a module's entry point or a component
// outside the modules (the points install their PPI; the description has their descriptors).
// A module whose build is absent on this road has no entry.
struct Step {
  std::function<pei::PhaseOutcome(board::Board&, pei::PeiFoundation&)> Run;
  std::function<json()> Record = {};  // what the step adds to its record, when it adds anything
};

host::stack::RoutineKind SpanKind(host::boot::PartKind kind) {
  switch (kind) {
    case host::boot::PartKind::Module:
      return host::stack::RoutineKind::Module;
    case host::boot::PartKind::Point:
      return host::stack::RoutineKind::Point;
    default:
      return host::stack::RoutineKind::Component;
  }
}

std::map<std::string, Step> Steps(Components& c) {
  std::map<std::string, Step> steps;
#ifdef BOARDSIM_EMULATED
  for (const char* name : {"PchEarlyInit", "SaEarlyInit"})
    if (g_images->Find(name))
      steps[name] = {[name](board::Board& b, pei::PeiFoundation&) {
        return g_images->RunPeim(b, name);
      }};
#else
  steps["PchEarlyInit"] = {[](board::Board& b, pei::PeiFoundation& p) {
    return pei::RunPeim(b, p, PchEarlyInitEntry);
  }};
  host::stack::Own(reinterpret_cast<const void*>(&PchEarlyInitEntry), "PchEarlyInit",
                   host::stack::RoutineKind::EntryPoint);
#ifdef BOARDSIM_SA_EARLY_INIT
  steps["SaEarlyInit"] = {[](board::Board& b, pei::PeiFoundation& p) {
    return pei::RunPeim(b, p, SaEarlyInitEntry);
  }};
  host::stack::Own(reinterpret_cast<const void*>(&SaEarlyInitEntry), "SaEarlyInit",
                   host::stack::RoutineKind::EntryPoint);
#endif
#endif
  const auto component = [](std::function<EFI_STATUS(const EFI_PEI_SERVICES**)> body) {
    return [body](board::Board& b, pei::PeiFoundation& p) {
      return pei::RunInPhase(b, p, [&] { return body(p.Services()); });
    };
  };
  steps["PchSilicon"] = {
      component([&c](const EFI_PEI_SERVICES** s) { return c.PchSilicon.Run(s); })};
  steps["StorageDriver"] = {
      component([&c](const EFI_PEI_SERVICES** s) { return RunStorageDriver(s, c); })};
  // The platform's capsule code and its PCI enumeration step.
  steps["CapsuleUpdate"] = {component(
      [](const EFI_PEI_SERVICES** s) { return host::components::RunCapsuleUpdate(s); })};
  steps["PciBusNumbers"] = {component([&c](const EFI_PEI_SERVICES**) {
                              c.Buses = host::components::AssignBridgeBusNumbers();
                              return EFI_SUCCESS;
                            }),
                            [&c] {
                              json buses = json::array();
                              for (const host::components::BusAssignment& a : c.Buses) {
                                char bridge[16];
                                std::snprintf(bridge, sizeof bridge, "00:%02x.%x", a.Device,
                                              a.Function);
                                buses.push_back({{"bridge", bridge}, {"bus", a.Bus}});
                              }
                              return json{{"busNumbers", buses}};
                            }};
  // The silicon vendor's memory code runs on SaEarlyInit's policy, then installs memory.
  steps["MemoryInit"] = {
      component([&c](const EFI_PEI_SERVICES** s) { return c.MemoryInit.Run(s); }),
      [&c] { return json{{"memoryInit", MemoryInitJson(c.MemoryInit.View())}}; }};
  return steps;
}

std::string Hex(uint64_t value) {
  return pei::Hex(value);
}

std::string HexBytes(const UINT8* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(2 * size, '0');
  for (size_t i = 0; i < size; ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return s;
}

// Boot modes as the firmware's tables write them: "0x00", "0x11".
std::string BootModeText(EFI_BOOT_MODE mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(mode));
  return text;
}

json EndJson(const pei::PhaseOutcome& o) {
  json end = {{"kind", o.Returned() ? "returned" : board::ToString(o.End)},
              {"text", pei::ToString(o)}};
  if (o.Returned()) end["status"] = pei::StatusName(o.Status);
  if (o.End == board::PhaseEnd::Sleep) end["sleepType"] = o.SleepType;
  return end;
}

// The routines of the phase: spans of the steps and of the firmware routines inside them.
constexpr const char* kFoundation = "PEI foundation";

json CallJson(const pei::ServiceCall& c, const host::stack::Routines& routines) {
  json j = {{"service", c.Service},
            {"arguments", c.Arguments},
            {"depth", c.Depth},
            {"returned", c.Returned}};
  if (c.Returned) j["status"] = pei::StatusName(c.Status);
  if (c.Injected) j["injected"] = true;
  boardsim::AddOwner(routines, c.Span, kFoundation, &j);
  return j;
}

json StatusCodeJson(const pei::StatusCodeRecord& s, const host::stack::Routines& routines) {
  char value[16];
  std::snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(s.Value));
  json j = {{"type", Hex(s.Type)}, {"value", value}, {"instance", s.Instance}};
  boardsim::AddOwner(routines, s.Span, kFoundation, &j);
  return j;
}

// The installed PPI at index i: its name and the module and routine that installed it.
json PpiJson(const pei::PeiFoundation& p, size_t i, const host::stack::Routines& routines) {
  json j = {{"ppi", pei::FormatGuid(*p.InstalledPpis()[i]->Guid)}};
  json owner;
  boardsim::AddOwner(routines, p.PpiSpans()[i], kFoundation, &owner);
  j["by"] = owner["module"];
  j["routine"] = owner["routine"];
  return j;
}

// Every HOB from the first-th on (the end-of-list HOB included) with its contents: the bytes
// after its header (after the name for a GUID HOB). With routines: each created HOB's owner.
json HobsJson(const pei::PeiFoundation& p, size_t first = 0,
              const host::stack::Routines* routines = nullptr) {
  json hobs = json::array();
  const std::vector<EFI_HOB_GENERIC_HEADER*> all = p.Hobs();
  for (size_t n = first; n < all.size(); ++n) {
    const EFI_HOB_GENERIC_HEADER* h = all[n];
    json j = {{"type", Hex(h->HobType)}, {"length", h->HobLength}};
    if (routines && n < p.HobSpans().size())
      boardsim::AddOwner(*routines, p.HobSpans()[n], kFoundation, &j);
    size_t header = sizeof(EFI_HOB_GENERIC_HEADER);
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      const std::string name = pei::FormatGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h)->Name);
      j["name"] = name;
      j["guid"] = name;
      header = sizeof(EFI_HOB_GUID_TYPE);
    }
    const auto* bytes = reinterpret_cast<const UINT8*>(h);
    j["data"] = h->HobLength > header ? HexBytes(bytes + header, h->HobLength - header) : "";
    hobs.push_back(std::move(j));
  }
  return hobs;
}

// Where the foundation's logs stood when a step or a call began: what it did comes after.
struct LogMarks {
  explicit LogMarks(const pei::PeiFoundation& p)
      : Call(p.Log().size()),
        Ppi(p.InstalledPpis().size()),
        Code(p.StatusCodes().size()),
        // The end-of-list HOB moves with every new HOB: new HOBs start where it stood.
        Hob(p.Hobs().size() - 1) {}
  size_t Call, Ppi, Code, Hob;
};

// The service calls, PPIs, status codes and HOBs since the marks, each with its owner.
void AddEventsSince(const pei::PeiFoundation& p, const LogMarks& since,
                    const host::stack::Routines& routines, json* j) {
  json calls = json::array(), ppis = json::array(), codes = json::array();
  for (size_t i = since.Call; i < p.Log().size(); ++i)
    calls.push_back(CallJson(p.Log()[i], routines));
  for (size_t i = since.Ppi; i < p.InstalledPpis().size(); ++i)
    ppis.push_back(PpiJson(p, i, routines));
  for (size_t i = since.Code; i < p.StatusCodes().size(); ++i)
    codes.push_back(StatusCodeJson(p.StatusCodes()[i], routines));
  json hobs = HobsJson(p, since.Hob, &routines);
  if (!hobs.empty()) hobs.erase(hobs.end() - 1);  // the end-of-list HOB
  (*j)["calls"] = calls;
  (*j)["ppis"] = ppis;
  (*j)["statusCodes"] = codes;
  (*j)["hobs"] = hobs;
}

// What the stack figures were measured on.
std::string StackBuild() {
#ifdef BOARDSIM_EMULATED
  return "PE32 images under the emulator";
#endif
  return boardsim::HostStackBuild();
}

// Where the modules' code and constants are: the program itself for the host build, the loaded
// images under the emulator. A record word that points there points at a module's constant (a
// GUID, an interface); the two roads place those differently, so such words are compared by
// the 16 bytes they point to.
std::vector<std::pair<uintptr_t, uintptr_t>> g_moduleRanges;

#ifndef BOARDSIM_EMULATED
int AddProgramSegments(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != 0) return 0;  // the program only
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD)
      g_moduleRanges.push_back(
          {info->dlpi_addr + info->dlpi_phdr[i].p_vaddr,
           info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz});
  return 0;
}
#endif

bool InModule(uintptr_t value) {
  for (const auto& [begin, end] : g_moduleRanges)
    if (value >= begin && value < end && end - value >= 16) return true;
  return false;
}

// Where the modules' code and constants lie (the runner's image, or the images under the
// emulator): pointers there follow the build's layout.
json ImageJson() {
  uintptr_t low = ~uintptr_t(0), high = 0;
  for (const auto& [begin, end] : g_moduleRanges) {
    low = std::min(low, begin);
    high = std::max(high, end);
  }
  if (high == 0) return nullptr;
  return {{"base", Hex(low)}, {"end", Hex(high)}};
}

// 16 bytes of a module's image (its constants need not be that long: no bounds instrumentation).
__attribute__((no_sanitize_address)) void Peek16(uintptr_t address, UINT8* out) {
  const volatile UINT8* p = reinterpret_cast<const volatile UINT8*>(address);
  for (int i = 0; i < 16; ++i) out[i] = p[i];
}

json PeiMemoryJson(const pei::PeiFoundation& p) {
  const EFI_HOB_HANDOFF_INFO_TABLE* h = p.HandoffHob();
  const auto* base = reinterpret_cast<const UINT8*>(h);
  const size_t hobs = size_t(h->EfiFreeMemoryBottom - reinterpret_cast<uintptr_t>(h));
  const size_t pages = size_t(h->EfiMemoryTop - h->EfiFreeMemoryTop);
  // Pool records: their 32-bit words that point into a module, masked, with what they point to.
  std::vector<UINT8> bytes(base, base + hobs);
  json pointers = json::array();
  for (const EFI_HOB_GENERIC_HEADER* hob : p.Hobs()) {
    if (hob->HobType != EFI_HOB_TYPE_MEMORY_POOL) continue;
    const size_t at = size_t(reinterpret_cast<const UINT8*>(hob) - base);
    for (size_t o = sizeof(EFI_HOB_GENERIC_HEADER); o + 4 <= hob->HobLength; o += 4) {
      UINT32 word;
      std::memcpy(&word, base + at + o, 4);
      if (!InModule(word)) continue;
      UINT8 pointee[16];
      Peek16(word, pointee);
      std::memset(&bytes[at + o], 0, 4);
      pointers.push_back({{"at", Hex(at + o)}, {"to", HexBytes(pointee, 16)}});
    }
  }
  return {
      {"base", Hex(reinterpret_cast<uintptr_t>(h))},
      {"hobList", HexBytes(bytes.data(), bytes.size())},
      {"modulePointers", pointers},
      {"pages", HexBytes(reinterpret_cast<const UINT8*>(uintptr_t(h->EfiFreeMemoryTop)), pages)}};
}

// PEI memory at its fixed place of the simulated memory map (the emulator maps the same block).
constexpr uintptr_t kPeiMemoryBase = 0x10000000;
constexpr size_t kPeiMemoryBytes = 256 * 1024;
// The firmware stack's mapping (guard page first), just below PEI memory.
constexpr uintptr_t kFirmwareStackAt = 0x0FF00000;
static_assert(kFirmwareStackAt + host::stack::FirmwareStack::kMostMappingBytes <= kPeiMemoryBase);

bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    *error = path + ": cannot be written";
    return false;
  }
  return true;
}

std::unique_ptr<board::Board> MakeBoard(const std::string& path, std::string* error) {
  return path.empty() ? std::make_unique<board::Board>() : board::Board::FromFile(path, error);
}

#ifndef BOARDSIM_EMULATED
// Where the successful AllocatePool calls of the log landed: pool comes from memory-pool HOBs,
// one per allocation, in call order.
std::vector<const UINT8*> PoolBlocks(const pei::PeiFoundation& p) {
  std::vector<const UINT8*> blocks;
  for (const EFI_HOB_GENERIC_HEADER* h : p.Hobs())
    if (h->HobType == EFI_HOB_TYPE_MEMORY_POOL)
      blocks.push_back(reinterpret_cast<const UINT8*>(h) + sizeof(EFI_HOB_MEMORY_POOL));
  return blocks;
}
#endif

// What one boot needs beyond its inputs: the PEI memory block, and on the images road the
// emulator's guest memory and the folder of the images.
struct BootContext {
  UINT8* PeiMemory = nullptr;  // the fixed block; the foundation's own memory when null
  std::vector<boardsim::calls::Request> Calls;  // the PEI functions to call, in the order given
  std::optional<board::TraceFilter> Break;  // accesses that call board::BreakOnAccess
#ifdef BOARDSIM_EMULATED
  host::emu::GuestMemory* Guest = nullptr;
  std::string FirmwareDir;
#endif
};

}  // namespace

double MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// Calls a function of an installed PPI (InterfaceCalls.h) with the foundation's services, on
// the firmware stack (the host build) or in the emulator (the images), and describes what it
// did: its status or value, what it handed back, the service calls, PPIs, status codes and HOBs
// it caused, its board accesses and the registers it wrote, and how it ended. *outcome tells a
// phase end.
json RunPeiCall(const boardsim::calls::Request& r, board::Board& machine,
                pei::PeiFoundation& foundation, pei::PhaseOutcome* outcome) {
  namespace calls = boardsim::calls;
  json j = {{"index", r.Index}, {"call", r.Fn->Name}, {"when", calls::WhenText(r)},
            {"args", r.Arguments}};
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  void* ppi = nullptr;
  if (EFI_ERROR(foundation.LocatePpi(r.Fn->Interface, 0, &descriptor, &ppi)) || ppi == nullptr) {
    j["ran"] = false;
    j["why"] = pei::FormatGuid(*r.Fn->Interface) + " is not installed";
    return j;
  }
  const LogMarks marks(foundation);
  machine.GetTrace().Seal();
  const size_t firstRecord = machine.GetTrace().Records().size();
  const uint64_t start = machine.NowMicroseconds();
#ifdef BOARDSIM_EMULATED
  host::emu::GuestMemory& guest = g_images->Memory();
  calls::CallMemory memory;
  memory.Alloc = [&guest](size_t bytes) { return guest.AllocTable(std::max<size_t>(bytes, 1)); };
  memory.At = [&guest](uint64_t address) { return guest.At(address); };
  memory.Readable = [&guest](uint64_t address, size_t bytes) {
    return guest.Contains(address, bytes);
  };
  const uint32_t self = g_images->GuestInterface(*r.Fn->Interface, ppi);
  uint32_t function = 0;
  std::memcpy(&function, guest.At(self + r.Fn->Offset), 4);
#else
  std::vector<std::vector<uint8_t>> blocks;
  const calls::CallMemory memory = calls::HostMemory(&blocks);
  const uintptr_t self = reinterpret_cast<uintptr_t>(ppi);
  uintptr_t function = 0;
  std::memcpy(&function, reinterpret_cast<const UINT8*>(ppi) + r.Fn->Offset, sizeof function);
  // The function is the module's that installed the interface (a function without This among
  // its arguments, such as the reset PPI's, is known by it only).
  if (host::stack::Routines* routines = host::stack::ActiveRoutines())
    if (const host::stack::Routines::Owner* owner = routines->OwnerOf(ppi);
        owner != nullptr && routines->OwnerOf(reinterpret_cast<const void*>(function)) == nullptr)
      routines->Own(reinterpret_cast<const void*>(function), owner->Module,
                    host::stack::RoutineKind::Function);
#endif
  const calls::Laid laid = calls::LayOut(r, memory, 4);
  if (!laid.Ok) {
    j["ran"] = false;
    j["why"] = "no room for the arguments";
    return j;
  }
  std::vector<uint64_t> words;
  for (const calls::Implicit i : r.Fn->Before) {
#ifdef BOARDSIM_EMULATED
    words.push_back(i == calls::Implicit::Services ? g_images->GuestServices() : self);
#else
    words.push_back(i == calls::Implicit::Services
                        ? uint64_t(reinterpret_cast<uintptr_t>(foundation.Services()))
                        : uint64_t(self));
#endif
  }
  words.insert(words.end(), laid.Words.begin(), laid.Words.end());
  uint64_t raw = 0;
  *outcome = pei::RunInPhase(machine, foundation, [&] {
#ifdef BOARDSIM_EMULATED
    raw = g_images->Processor().Call(function, words);
#else
    raw = r.Fn->Host(function, words);
#endif
    return EFI_SUCCESS;
  });
  j["ran"] = true;
  j["end"] = outcome->Returned() ? "returned" : board::ToString(outcome->End);
  if (outcome->Returned()) {
    if (r.Fn->Result == calls::Returns::Value32) {
      j["value"] = uint32_t(raw);
    } else {
#ifdef BOARDSIM_EMULATED
      j["status"] = pei::StatusName(host::emu::PeiImages::WidenStatus(uint32_t(raw)));
#else
      j["status"] = pei::StatusName(EFI_STATUS(raw));
#endif
    }
    j["outputs"] = calls::Outputs(r, memory, laid, 4);
  }
  j["startMicroseconds"] = start;
  j["endMicroseconds"] = machine.NowMicroseconds();
  AddEventsSince(foundation, marks, *host::stack::ActiveRoutines(), &j);
  j["trace"] = boardsim::TraceJson(machine.GetTrace(), nullptr, firstRecord, r.Fn->Name);
  json registers = json::object();
  boardsim::AddRegisterWrites(machine.GetTrace(), firstRecord, &registers);
  j["registers"] = registers;
  return j;
}

// One boot from a fresh board, store and foundation: its record (when asked for: building it
// takes longer than the boot under an emulator; the time it took is added to
// *recordMicroseconds), the board and the store it leaves. Returns 0, or 2 when an input is
// refused.
int BootOnce(const std::string& boardPath, const std::string& stateIn, const std::string& nvramIn,
             const std::optional<board::TraceFilter>& filter,
             host::stack::FirmwareStack& firmwareStack, std::unique_ptr<board::Board>& machineOut,
             std::unique_ptr<host::nvram::VariableStore>& nvramOut, json* record,
             double* recordMicroseconds, const BootContext& context) {
  std::string error;
  machineOut = MakeBoard(boardPath, &error);
  board::Board* machine = machineOut.get();
  if (!machine) {
    std::fprintf(stderr, "boardsim-pei: %s\n", error.c_str());
    return 2;
  }
  machine->SetBreakFilter(context.Break);
  if (!stateIn.empty() && !machine->LoadPersistent(stateIn, &error)) {
    std::fprintf(stderr, "boardsim-pei: %s\n", error.c_str());
    return 2;
  }
  nvramOut = std::make_unique<host::nvram::VariableStore>();
  host::nvram::VariableStore& nvram = *nvramOut;
  if (!nvramIn.empty()) {
    const EFI_STATUS s = nvram.LoadFile(nvramIn, &error);
    if (s != EFI_SUCCESS && s != EFI_NOT_FOUND) {
      std::fprintf(stderr, "boardsim-pei: %s\n", error.c_str());
      return 2;
    }
  }
#ifndef BOARDSIM_EMULATED
  boardsim::ForgetPchPolicy();
#endif
  machine->GetTrace().SetEnabled(true);

  // The boot mode the modules before PEI hand over (0x20: a recovery request) reaches the PEI
  // modules as the boot mode. The variable PPI is a platform part of the boot description.
  pei::PeiFoundationOptions options;
  options.BootMode = machine->Machine().components.startBootMode;
  options.InstallVariablePpi = false;
  options.MemoryBytes = kPeiMemoryBytes;
  options.Memory = context.PeiMemory;
  // Who does what: the steps and the firmware routines entered from the host, on the virtual
  // clock. In use before the foundation, so that what it installs itself is its own.
  host::stack::Routines routines([machine] { return machine->NowMicroseconds(); });
  host::stack::RoutinesInUse routinesInUse(&routines);
  pei::PeiFoundation foundation(&nvram, options);
#ifdef BOARDSIM_EMULATED
  host::emu::GuestMemory& guest = *context.Guest;
  guest.Reset();  // the previous boot's images, tables and processor are gone
  host::emu::PeiImages images(guest, foundation);
  if (!images.Ok()) {
    std::fprintf(stderr, "boardsim-pei-images: %s\n", images.Error().c_str());
    return 3;
  }
  g_moduleRanges.clear();
  for (const char* name : {"PchEarlyInit", "SaEarlyInit"}) {
    const std::string file = context.FirmwareDir + "/" + name + ".efi";
    if (!std::ifstream(file)) continue;  // a module whose image is not built does not run
    if (!images.Load(name, file, &error)) {
      std::fprintf(stderr, "boardsim-pei-images: %s\n", error.c_str());
      return 2;
    }
    const host::emu::LoadedImage* image = images.Find(name);
    g_moduleRanges.push_back({image->Base, image->Base + image->Size});
  }
  g_images = &images;
#endif
  // The phase as the boot description has it, with what this board changes: modules left out,
  // volumes added, platform parts it lacks.
  std::string leaveOutError;
  const std::vector<host::boot::Part> parts =
      host::boot::PeiPhase(host::boot::ChangesOf(machine->Machine()), &leaveOutError);
  if (!leaveOutError.empty()) {
    std::fprintf(stderr, "boardsim-pei: %s\n", leaveOutError.c_str());
    return 2;
  }
  Components components(machine->Machine());
  const std::map<std::string, Step> bound = Steps(components);
  // The platform's parts are there before the dispatcher starts: the variable PPI and the
  // watchdog, each when the description lists it.
  json platform = json::array();
  for (const host::boot::Part& part : parts) {
    if (part.Kind != host::boot::PartKind::Platform) continue;
    host::stack::SpanScope span(part.Name, part.Name, host::stack::RoutineKind::Component);
    if (part.Name == "VariablePpi") foundation.InstallVariablePpi();
    if (part.Name == "Watchdog") components.Watchdog.Install(foundation.Services());
    platform.push_back(part.Name);
  }
  foundation.ClearLog();
  // Modules whose build this road lacks are not in its volume, nor is a part it cannot run. A
  // file of an added volume that nothing here can run is considered by the dispatcher all the
  // same (it never calls for it).
  json notDispatched = json::array();
  std::vector<host::boot::Part> dispatched;
  for (const host::boot::Part& part : parts) {
    const bool runs = part.Kind == host::boot::PartKind::Platform ||
                      part.Kind == host::boot::PartKind::Point || bound.contains(part.Name) ||
                      !part.Entry.Runnable;
    if (!runs) {
      notDispatched.push_back(boardsim::NotDispatchedJson(part, "", {}, "not built on this road"));
      continue;
    }
    dispatched.push_back(part);
  }
  const host::boot::Dispatchable entries = host::boot::DispatchEntries(dispatched);

  json steps = json::array();
  pei::PhaseOutcome last;
#ifndef BOARDSIM_EMULATED
  size_t saFirstCall = 0, saLastCall = 0;
  bool saRan = false;
#endif
  // The calls asked for: after their step, or once the phase has run to its end.
  json callResults = json::array();
  std::vector<bool> called(context.Calls.size(), false);
  const auto runCalls = [&](const std::string& after) {
    for (size_t k = 0; k < context.Calls.size(); ++k) {
      const boardsim::calls::Request& r = context.Calls[k];
      if (called[k] || r.After != after) continue;
      called[k] = true;
      firmwareStack.TakeUses();
      pei::PhaseOutcome o;
      json result = RunPeiCall(r, *machine, foundation, &o);
      firmwareStack.TakeUses();
      if (record != nullptr) callResults.push_back(std::move(result));
      if (!o.Returned()) {
        last = o;  // a reset or power-off in the call ends the phase there
        return false;
      }
    }
    return true;
  };
  const formats::fv::DispatchReport report = foundation.Dispatch(
      entries.Entries, [&](size_t entry, const formats::fv::DispatchReason& why) {
    const host::boot::Part& part = dispatched[entries.PartOf[entry]];
    const auto found = bound.find(part.Name);
    const Step step =
        part.Installs != nullptr
            ? Step{[descriptor = part.Installs](board::Board& b, pei::PeiFoundation& p) {
                return pei::RunInPhase(b, p, [&] { return p.InstallPpi(descriptor); });
              }}
            : found->second;
    const LogMarks marks(foundation);
    const size_t firstRecord = machine->GetTrace().Records().size();
    const uint64_t start = machine->NowMicroseconds();
    firmwareStack.TakeUses();
#ifdef BOARDSIM_EMULATED
    const uint64_t firstInstruction = images.Processor().Instructions();
    guest.ResetStack();
#endif
    const int stepSpan = routines.Enter(part.Name, part.Name, SpanKind(part.Kind));
    last = step.Run(*machine, foundation);
    routines.Leave(stepSpan);
    if (record == nullptr) return last.Returned() && runCalls(part.Name);
    const auto recordStart = std::chrono::steady_clock::now();
    size_t stackBytes = 0;
    json stackUses = boardsim::StackJson(firmwareStack.TakeUses(), &stackBytes);
#ifndef BOARDSIM_EMULATED
    if (part.Name == "SaEarlyInit") {
      saRan = true;
      saFirstCall = marks.Call;
      saLastCall = foundation.Log().size();
    }
#endif

    json j = {{"name", part.Name},
              {"kind", host::boot::ToString(part.Kind)},
              {"end", EndJson(last)},
              {"bootMode", BootModeText(foundation.BootMode())},
              {"startMicroseconds", start},
              {"endMicroseconds", machine->NowMicroseconds()},
              {"stackBytes", stackBytes},
              {"stack", stackUses},
              {"routines", boardsim::RoutinesJson(routines, stepSpan)},
              {"registers", boardsim::StepRegisterWrites(machine->GetTrace(), firstRecord)}};
    AddEventsSince(foundation, marks, routines, &j);
    j["trace"] = boardsim::TraceJson(machine->GetTrace(), filter ? &*filter : nullptr, firstRecord,
                                     part.Name);
    if (step.Record) j.update(step.Record());
    j["dispatch"] = boardsim::DispatchJson(why);
    if (!part.Volume.empty()) j["volume"] = part.Volume;
#ifdef BOARDSIM_EMULATED
    // The images' own figures: instructions executed and the stack's high-water mark.
    stackBytes = host::emu::GuestMemory::StackTop - guest.LowestStackUse();
    j["stackBytes"] = stackBytes;
    j["emulator"] = {{"instructions", images.Processor().Instructions() - firstInstruction},
                     {"stackBytes", stackBytes}};
    if (!images.Processor().Fault().empty()) j["emulator"]["fault"] = images.Processor().Fault();
#endif
    steps.push_back(j);
    *recordMicroseconds += MicrosecondsSince(recordStart);
    return last.Returned() && runCalls(part.Name);
  });
  if (last.Returned()) runCalls("");
  if (record == nullptr) return 0;
  for (size_t k = 0; k < context.Calls.size(); ++k) {
    if (called[k]) continue;
    const boardsim::calls::Request& r = context.Calls[k];
    callResults.push_back({{"index", r.Index},
                           {"call", r.Fn->Name},
                           {"when", boardsim::calls::WhenText(r)},
                           {"args", r.Arguments},
                           {"ran", false},
                           {"why", last.Returned() ? r.After + " never ran"
                                                   : "the phase ended before it ran"}});
  }
  for (const formats::fv::NotDispatched& n : report.Left)
    notDispatched.push_back(
        boardsim::NotDispatchedJson(dispatched[entries.PartOf[n.Entry]], n.Depex, n.Lacked, n.Why));

  const auto recordStart = std::chrono::steady_clock::now();
  json all = json::array();
  for (const pei::StatusCodeRecord& s : foundation.StatusCodes())
    all.push_back(StatusCodeJson(s, routines));
  json ppis = json::array();
  for (size_t i = 0; i < foundation.InstalledPpis().size(); ++i)
    ppis.push_back(PpiJson(foundation, i, routines));

  json records = json::object();
  json recordSources = json::object();
  json recordErrors = json::array();
#ifdef BOARDSIM_EMULATED
  // The record walk follows the modules' layouts as the i386 build declares them: on this road
  // the records are compared as the bytes of PEI memory ("peiMemory").
  recordErrors.push_back("records by name are decoded on the host-build road only");
#else
  // The published records, by name, as they stand at the end of the phase.
  std::vector<std::pair<std::string, uintptr_t>> installed;
  for (const EFI_PEI_PPI_DESCRIPTOR* d : foundation.InstalledPpis())
    installed.emplace_back(pei::FormatGuid(*d->Guid), reinterpret_cast<uintptr_t>(d->Ppi));
  std::vector<boardsim::RecordRoot> roots = boardsim::PpiRecordRoots(installed);
  std::vector<boardsim::MemoryRegion> regions = boardsim::ExecutableRegions();
  const EFI_HOB_HANDOFF_INFO_TABLE* handoff = foundation.HandoffHob();
  regions.push_back({static_cast<uintptr_t>(handoff->EfiMemoryBottom),
                     static_cast<uintptr_t>(handoff->EfiMemoryTop), "PEI memory"});
#ifdef BOARDSIM_SA_EARLY_INIT
  // SaPolicy: the pool block of SaEarlyInit's first allocation of its size.
  if (saRan) {
    const std::vector<const UINT8*> blocks = PoolBlocks(foundation);
    size_t poolIndex = 0;
    for (size_t i = 0; i < saLastCall; ++i) {
      const pei::ServiceCall& c = foundation.Log()[i];
      if (c.Service != "AllocatePool" || !c.Returned || EFI_ERROR(c.Status)) continue;
      if (i >= saFirstCall && c.Arguments == "Size=" + std::to_string(SaPolicySize)) {
        if (poolIndex < blocks.size())
          roots.push_back({"SaPolicy", "SaPolicy", reinterpret_cast<uintptr_t>(blocks[poolIndex]),
                           "SaEarlyInit's pool block of its entry point's first " +
                               std::to_string(SaPolicySize) + "-byte allocation"});
        break;
      }
      ++poolIndex;
    }
  }
#endif
  size_t mrcBytes = 0;
  if (const host::nvram::Variable* v = nvram.Find(u"MrcS3Resume", MrcS3ResumeGuid))
    mrcBytes = v->Data.size();
  boardsim::DecodedRecords decoded = boardsim::DecodeRecords(roots, regions, mrcBytes);
  json sources = json::object();
  if (const std::optional<std::vector<UINT8>>& used = boardsim::PchPolicyAsUsed()) {
    records["PchPolicy"] = HexBytes(used->data(), used->size());
    sources["PchPolicy"] = boardsim::kPchPolicySource;
  }
  for (const auto& [name, bytes] : decoded.Records) {
    records[name] = HexBytes(bytes.data(), bytes.size());
    sources[name] = decoded.Sources.at(name) + "; read at the end of PEI";
  }
  recordSources = sources;
  recordErrors = decoded.Errors;
#endif

  json registers = json::object();
  boardsim::AddRegisterWrites(machine->GetTrace(), 0, &registers);

  const host::components::MemoryInit::Result& mi = components.MemoryInit.Outcome();
  const host::components::PchSilicon::Result& ps = components.PchSilicon.Outcome();
  json memoryInit = {
      {"policyFound", components.MemoryInit.View().PolicyFound},
      {"memoryTypeInfo", mi.MemoryTypeFound ? json{{"status", pei::StatusName(mi.MemoryTypeStatus)},
                                                   {"bytes", mi.MemoryTypeBytes}}
                                            : json(nullptr)},
      {"errorsReported", mi.ErrorsReported},
      {"memoryDiscovered", pei::StatusName(mi.MemoryDiscoveredStatus)}};
  json pchSilicon = {{"smbusPolicyFound", ps.SmbusPolicyFound},
                     {"smbusIoBase", Hex(ps.SmbusIoBase)},
                     {"reservedAddresses", ps.ReservedAddressCount},
                     {"platformInfoFound", ps.PlatformInfoFound},
                     {"altPlatformInfoFound", ps.AltPlatformInfoFound},
                     {"sameRecord", ps.SameRecord},
                     {"rcba", Hex(ps.Rcba)},
                     {"pmBase", Hex(ps.PmBase)},
                     {"gpioBase", Hex(ps.GpioBase)}};
  json storage = {{"ran", components.StorageDriverRan},
                  {"status", pei::StatusName(components.StorageStatus)}};

  *record = {{"board", machine->Machine().name},
             {"startBootMode", BootModeText(options.BootMode)},
             {"platform", platform},
             {"bootMode", BootModeText(foundation.BootMode())},
             {"end", EndJson(last)},
             {"steps", steps},
             {"notDispatched", notDispatched},
             {"statusCodes", all},
             {"ppis", ppis},
             {"hobs", HobsJson(foundation)},
             {"peiMemory", PeiMemoryJson(foundation)},
             {"records", records},
             {"recordSources", recordSources},
             {"recordErrors", recordErrors},
             {"registers", registers},
             {"violations", machine->Violations().size()},
             {"virtualMicroseconds", machine->NowMicroseconds()},
             {"image", ImageJson()},
             {"stackRegion",
              {{"bytes", firmwareStack.Size()},
               {"top", Hex(reinterpret_cast<uintptr_t>(firmwareStack.Top()))},
               {"build", StackBuild()}}},
             {"components",
              {{"pchSilicon", pchSilicon}, {"storageDriver", storage}, {"memoryInit", memoryInit}}},
             {"watchdog",
              {{"calls", WatchdogCallsJson(components.Watchdog)},
               {"armed", components.Watchdog.Armed()},
               {"resetsAnnounced", components.Watchdog.ResetsAnnounced()},
               {"statusAnswer", components.Watchdog.Status()}}}};
  if (!context.Calls.empty()) (*record)["interfaceCalls"] = callResults;
  *recordMicroseconds += MicrosecondsSince(recordStart);
  return 0;
}

int main(int argc, char** argv) {
  CLI::App app{"The PEI phase of a simulated boot (32-bit world)", "boardsim-pei"};
  std::string boardPath, stateIn, nvramIn, recordPath, stateOut, nvramOut, traceText;
  app.add_option("--board", boardPath, "machine description (JSON); default board otherwise");
  app.add_option("--state-in", stateIn, "the board's persistent state to start from");
  app.add_option("--nvram-in", nvramIn, "NVRAM store to start from (absent file: empty store)");
  app.add_option("--record", recordPath, "where the JSON record goes")->required();
  app.add_option("--state-out", stateOut, "where the board's persistent state goes");
  app.add_option("--nvram-out", nvramOut, "where the NVRAM store goes");
  app.add_option("--trace", traceText, "record the board accesses that match this filter");
  std::string breakText;
  app.add_option("--break-on", breakText,
                 "call host::board::BreakOnAccess at each board access that matches this filter "
                 "(the --trace terms), for a debugger's breakpoint");
  bool waitForDebugger = false;
  app.add_flag("--wait-for-debugger", waitForDebugger,
               "before the boot, say how to attach GDB and wait until a debugger has attached");
  unsigned boots = 1;
  app.add_option("--boots", boots,
                 "boot this many times, each from a fresh board, store and foundation (for "
                 "benchmarks); the outputs are the last boot's, and only the last boot builds "
                 "a record")
      ->check(CLI::Range(1u, 1000000u));
  std::string callsFile;
  app.add_option("--calls", callsFile,
                 "PPI functions to call (JSON: an array of {index, call, args, after}; "
                 "tools/boardsim/README.md)");
#ifdef BOARDSIM_EMULATED
  std::string firmwareDir;
  app.add_option("--firmware", firmwareDir, "folder of the PEI module images <Module>.efi")
      ->required();
#endif
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  std::string error;
  std::optional<board::TraceFilter> filter;
  if (!traceText.empty()) {
    filter = boardsim::ParseTraceFilter(traceText, &error);
    if (!filter) {
      std::fprintf(stderr, "boardsim-pei: %s\n", error.c_str());
      return 2;
    }
  }

  // Firmware runs on a stack of its own, which measures how deep each routine goes. It lies at
  // a fixed place below PEI memory, as temporary RAM would, so that the addresses of buffers on
  // it that the modules hand to services are the same every run.
#ifdef BOARDSIM_EMULATED
  host::stack::FirmwareStack firmwareStack;
#else
  host::stack::FirmwareStack firmwareStack(host::stack::FirmwareStack::DefaultBytes(),
                                           kFirmwareStackAt);
#endif
  host::stack::StackInUse stackInUse(&firmwareStack);

  // PEI memory: the fixed block (the emulator's guest memory starts with it).
  BootContext context;
  if (!callsFile.empty()) {
    std::ifstream in(callsFile);
    const json list = json::parse(in, nullptr, false);
    if (list.is_discarded() || !list.is_array() || list.size() > boardsim::calls::kMaxCalls) {
      std::fprintf(stderr, "boardsim-pei: --calls %s: expected a JSON array of calls\n",
                   callsFile.c_str());
      return 2;
    }
    for (size_t i = 0; i < list.size(); ++i) {
      json spec = list[i];
      boardsim::calls::Request r;
      r.Index = spec.is_object() && spec.contains("index") && spec["index"].is_number_unsigned()
                    ? spec["index"].get<size_t>()
                    : i;
      if (spec.is_object()) spec.erase("index");
      const std::string bad = boardsim::calls::CheckCall(spec, &r);
      if (bad.empty() && r.Fn->InPhase != boardsim::calls::Phase::Pei) {
        std::fprintf(stderr, "boardsim-pei: --calls: %s is no PEI function\n", r.Fn->Name.c_str());
        return 2;
      }
      if (!bad.empty()) {
        std::fprintf(stderr, "boardsim-pei: --calls: call %zu: %s\n", i, bad.c_str());
        return 2;
      }
      context.Calls.push_back(r);
    }
  }
  if (!breakText.empty()) {
    context.Break = boardsim::ParseTraceFilter(breakText, &error);
    if (!context.Break) {
      std::fprintf(stderr, "boardsim-pei: --break-on: %s\n", error.c_str());
      return 2;
    }
  }
#ifdef BOARDSIM_EMULATED
  host::emu::GuestMemory guest;
  if (!guest.Ok()) {
    std::fprintf(stderr, "boardsim-pei-images: %s\n", guest.Error().c_str());
    return 3;
  }
  static_assert(host::emu::GuestMemory::PeiMemoryBase == kPeiMemoryBase);
  static_assert(host::emu::GuestMemory::PeiMemorySize == kPeiMemoryBytes);
  context.PeiMemory = host::emu::PeiImages::PeiMemory(guest);
  context.Guest = &guest;
  context.FirmwareDir = firmwareDir;
#else
  void* fixed =
      mmap(reinterpret_cast<void*>(kPeiMemoryBase), kPeiMemoryBytes, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (fixed == reinterpret_cast<void*>(kPeiMemoryBase))
    context.PeiMemory = static_cast<UINT8*>(fixed);
  dl_iterate_phdr(&AddProgramSegments, nullptr);
#endif

  if (waitForDebugger) {
    if (!boardsim::WaitForDebugger("PEI")) return 3;
  }

  // Each boot starts from a fresh board, store and foundation; the outputs are the last boot's.
  std::unique_ptr<board::Board> machine;
  std::unique_ptr<host::nvram::VariableStore> nvramStore;
  json record;
  uint64_t totalAccesses = 0;
  double recordMicroseconds = 0;  // building the record, within the boots' time
  const auto begin = std::chrono::steady_clock::now();
  for (unsigned boot = 0; boot < boots; ++boot) {
    const int refused =
        BootOnce(boardPath, stateIn, nvramIn, filter, firmwareStack, machine, nvramStore,
                 boot + 1 == boots ? &record : nullptr, &recordMicroseconds, context);
    if (refused != 0) return refused;
    size_t accesses = 0;
    for (const board::TraceRecord& r : machine->GetTrace().Records()) accesses += r.count;
    totalAccesses += accesses;
  }
  const double hostMicroseconds =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
  record["run"] = {{"boots", boots},
                   {"hostMicroseconds", hostMicroseconds},
                   {"recordMicroseconds", recordMicroseconds},
                   {"boardAccesses", boots ? totalAccesses / boots : 0}};
  host::nvram::VariableStore& nvram = *nvramStore;

  int rc = 0;
  if (!stateOut.empty() && !machine->SavePersistent(stateOut, &error)) {
    std::fprintf(stderr, "boardsim-pei: %s\n", error.c_str());
    rc = 3;
  }
  if (!nvramOut.empty() && nvram.SaveFile(nvramOut, &error) != EFI_SUCCESS) {
    std::fprintf(stderr, "boardsim-pei: %s\n", error.c_str());
    rc = 3;
  }
  if (!WriteFile(recordPath, record.dump(2) + "\n", &error)) {
    std::fprintf(stderr, "boardsim-pei: %s\n", error.c_str());
    rc = 3;
  }
  return rc;
}
