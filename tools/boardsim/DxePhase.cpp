/*
 * Runs the DXE phase of a simulated boot and describes it as JSON, either with the host-built
 * drivers (.so) or with their PE images in an X64 emulator. RunDxePhase sets up a measuring
 * firmware stack, a routine tracker and the DXE core, installs the board-information protocol, and
 * then lets the core dispatch the drivers and platform components. Each of these runs inside
 * RunGuarded, which turns a reset, power-off or dead loop written to the board into a PhaseEnd.
 * Each gets the slice of the core's service-call log, board trace and register writes that it
 * produced. The shared phaseEnd stops dispatch, the requested interface calls and the
 * setup-defaults query once it is set. Interface calls run after the part they name or at the end,
 * and the factory defaults are asked for last.
 */
#include "DxePhase.h"

#include <algorithm>
#include <map>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "AccessTrace.h"
#include "Backend.h"
#include "BoardInfo.h"
#include "BootDescription.h"
#include "DispatchRecord.h"
#include "DxeCore.h"
#include "DxeImages.h"
#include "FboSmmCaller.h"
#include "FirmwareStack.h"
#include "GuestMemory.h"
#include "Guids.h"
#include "RegisterMap.h"
#include "SetupStore.h"
#include "RegisterMap.h"
#include "RoutineRecord.h"
#include "Routines.h"
#include "StackRecord.h"
#include "UsbDriver.h"
#include "VarDefaultsProvider.h"

namespace boardsim {

using nlohmann::json;
namespace board = host::board;
namespace dxe = host::dxe;

namespace {

// Runs firmware code (a driver's entry point, a protocol call); a reset, sleep, power-off or
// dead loop written to the board ends it there. Returns what ended it (PhaseEnd::None when the
// code returned).
board::PhaseEnd RunGuarded(board::Board& b, dxe::DxeCore& core, const std::function<void()>& body) {
  // The board and the phase-end handler are set only for the length of body, and both are cleared
  // again on the way out. Only PhaseEnded is caught here.
  board::AttachBoard(&b);
  board::SetPhaseEndHandler(&board::UnwindPhase);
  bool ended = false;
  try {
    body();
  } catch (const board::PhaseEnded&) {
    ended = true;
  }
  board::PhaseEnd end = board::PhaseEnd::None;
  if (ended) {
    // A PhaseEnded with no end pending on the board counts as a dead loop. The core then abandons
    // its calls in progress, since the throw skipped their returns.
    end = b.PendingEnd() == board::PhaseEnd::None ? board::PhaseEnd::DeadLoop : b.PendingEnd();
    core.AbandonCallsInProgress();
  }
  board::SetPhaseEndHandler(nullptr);
  board::AttachBoard(nullptr);
  return end;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The name AddOwner falls back to for spans that no module or component owns.
constexpr const char* kCore = "DXE core";

json CallJson(const dxe::ServiceCall& c) {
  json j = {{"service", c.Service},
            {"arguments", c.Arguments},
            {"depth", c.Depth},
            {"returned", c.Returned}};
  // status, smm and injected appear only when they apply, so a call looks the same on both roads
  // unless one of these differs.
  if (c.Returned) j["status"] = dxe::StatusName(c.Status);
  if (c.InSmm) j["smm"] = true;
  if (c.Injected) j["injected"] = true;
  // The owner is added only while a routine tracker is active.
  if (const host::stack::Routines* routines = host::stack::ActiveRoutines())
    AddOwner(*routines, c.Span, kCore, &j);
  return j;
}

// Two lowercase digits per byte: {0x0A, 0xFF} gives "0aff".
std::string Hex(const UINT8* bytes, size_t size) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    s += two;
  }
  return s;
}

// The factory defaults as the setup screens ask for them once the drivers have run: each
// variable under the vendor GUID it is stored under. Null when no VarDefaultsProtocol is
// installed.
// GetVariableDefault of an image under the emulator, with the arguments in guest memory.
EFI_STATUS AskImage(host::emu::DxeImages& images, const VarDefaultsProtocol& protocol,
                    const std::u16string& name, const EFI_GUID& guid, UINTN* size, UINT8* data) {
  // The name is copied as UTF-16 with its terminator, aligned to 2; the GUID, the size word and a
  // buffer of the caller's capacity follow in guest memory. The guest system table goes first in
  // the call.
  host::emu::GuestMemory& m = images.Processor().Memory();
  const uint64_t guestName = m.AllocTable(2 * (name.size() + 1), 2);
  std::memcpy(m.At(guestName), name.c_str(), 2 * (name.size() + 1));
  const uint64_t guestGuid = m.AllocTable(sizeof guid);
  std::memcpy(m.At(guestGuid), &guid, sizeof guid);
  const uint64_t guestSize = m.AllocTable(8);
  std::memcpy(m.At(guestSize), size, 8);
  const UINTN capacity = *size;
  const uint64_t guestData = m.AllocTable(capacity);
  const EFI_STATUS status = images.Processor().Call(
      reinterpret_cast<uintptr_t>(protocol.GetVariableDefault),
      {images.GuestSystemTable(), guestName, guestGuid, guestSize, guestData});
  std::memcpy(size, m.At(guestSize), 8);
  // At most capacity bytes come back even when the image reports a larger size. With capacity 4096
  // and a reported 6000, 4096 bytes are copied and *size becomes 6000.
  std::memcpy(data, m.At(guestData), std::min<UINTN>(*size, capacity));
  return status;
}

json AskDefaults(board::Board& b, dxe::DxeCore& core, host::stack::FirmwareStack& stack,
                 board::PhaseEnd* phaseEnd, host::emu::DxeImages* images) {
  auto* protocol = static_cast<VarDefaultsProtocol*>(core.FindProtocol(VarDefaultsProtocolGuid));
  // Returns null when the protocol is not installed or its function is null. Otherwise it returns
  // one record per variable asked, and stops early at a phase end.
  if (protocol == nullptr || protocol->GetVariableDefault == nullptr) return nullptr;
  static const struct {
    const char16_t* Name;
    const char* Text;
    const EFI_GUID* Guid;
  } asked[] = {
      {u"Setup", "Setup", &SetupVariableGuid},
      {u"PlatformLang", "PlatformLang", &EFI_GLOBAL_VARIABLE},
      {u"Timeout", "Timeout", &EFI_GLOBAL_VARIABLE},
      {u"KOVRINSetup", "KOVRINSetup", &SetupVariableGuid},
      {u"UsbSupport", "UsbSupport", &SetupVariableGuid},
      {u"IccAdvancedSetupDataVar", "IccAdvancedSetupDataVar", &SetupVariableGuid},
      {u"NetworkStackVar", "NetworkStackVar", &NetworkStackVarGuid},
      {u"SecureBootSetup", "SecureBootSetup", &SetupVariableGuid},
  };
  json out = json::array();
  for (const auto& a : asked) {
    // Each variable gets a fresh 4096-byte buffer, and size tells the function that capacity.
    std::vector<UINT8> data(4096);
    UINTN size = data.size();
    EFI_STATUS status = EFI_SUCCESS;
    std::u16string name = a.Name;
    EFI_GUID guid = *a.Guid;
    // The log length before the call marks where this variable's service calls begin.
    const size_t calls = core.Log().size();
    // Stack use from earlier code is discarded, so the stack figure below belongs to this call
    // alone.
    stack.TakeUses();
    const board::PhaseEnd end = RunGuarded(b, core, [&] {
      if (images != nullptr) {
        status = AskImage(*images, *protocol, name, guid, &size, data.data());
        return;
      }
      status = host::stack::CallFirmware("GetVariableDefault", protocol->GetVariableDefault,
                                         core.SystemTable(), reinterpret_cast<CHAR16*>(name.data()),
                                         &guid, &size, data.data());
    });
    json d = {{"name", a.Text}, {"guid", GuidName(guid)}};
    size_t stackBytes = 0;
    d["stack"] = StackJson(stack.TakeUses(), &stackBytes);
    d["stackBytes"] = stackBytes;
    json log = json::array();
    for (size_t i = calls; i < core.Log().size(); ++i) log.push_back(CallJson(core.Log()[i]));
    // After a phase end the variables still unasked are skipped and the end is passed back through
    // *phaseEnd.
    if (end != board::PhaseEnd::None) {
      d["result"] = "ended by " + board::ToString(end);
      d["calls"] = log;
      out.push_back(d);
      *phaseEnd = end;
      break;
    }
    d["status"] = dxe::StatusName(status);
    // Data is recorded only on EFI_SUCCESS, and only up to the size the function handed back.
    if (status == EFI_SUCCESS) {
      d["size"] = size;
      d["data"] = Hex(data.data(), size);
    }
    d["calls"] = log;
    out.push_back(d);
  }
  return out;
}

// Calls a function of an installed protocol (InterfaceCalls.h) as the host build or, on the
// images road, in the emulator (an SMM protocol's inside a system management interrupt), and
// describes what it did: its status, what it handed back, the service calls it made, its board
// accesses and the registers it wrote, and how it ended. *end tells a phase end.
json RunDxeCall(const calls::Request& r, board::Board& b, dxe::DxeCore& core,
                host::emu::DxeImages* images, board::PhaseEnd* end) {
  json j = {{"index", r.Index}, {"call", r.Fn->Name}, {"when", calls::WhenText(r)},
            {"args", r.Arguments}};
  void* interface = core.FindProtocol(*r.Fn->Interface);
  // An interface not installed gives a record with ran false and the reason; nothing is laid out
  // or called.
  if (interface == nullptr) {
    j["ran"] = false;
    j["why"] = std::string(GuidName(*r.Fn->Interface)) + " is not installed";
    return j;
  }
  std::vector<std::vector<uint8_t>> blocks;
  // Arguments live in host blocks by default; on the images road they are allocated in guest
  // memory, so the pointers given to image code are guest addresses. Allocations are at least one
  // byte, so a zero-size argument still gets an address.
  calls::CallMemory memory = calls::HostMemory(&blocks);
  if (images != nullptr) {
    host::emu::GuestMemory& guest = images->Processor().Memory();
    memory.Alloc = [&guest](size_t bytes) { return guest.AllocTable(std::max<size_t>(bytes, 1)); };
    memory.At = [&guest](uint64_t address) { return guest.At(address); };
    memory.Readable = [&guest](uint64_t address, size_t bytes) {
      return guest.Contains(address, bytes);
    };
  }
  uint64_t function = 0;
  // The function is the word at the interface's offset; on the images road that word is the
  // address the processor calls.
  std::memcpy(&function, static_cast<const UINT8*>(interface) + r.Fn->Offset, sizeof function);
  const calls::Laid laid = calls::LayOut(r, memory, 8);
  // When the arguments cannot be laid out, the call is reported as not run.
  if (!laid.Ok) {
    j["ran"] = false;
    j["why"] = "no room for the arguments";
    return j;
  }
  std::vector<uint64_t> words;
  // The implicit arguments (the system table or the interface itself) come first, in the order the
  // function lists them, then the laid-out ones.
  for (const calls::Implicit i : r.Fn->Before) {
    if (i == calls::Implicit::SystemTable)
      words.push_back(images ? images->GuestSystemTable()
                             : uint64_t(reinterpret_cast<uintptr_t>(core.SystemTable())));
    else
      words.push_back(images ? images->GuestInterface(*r.Fn->Interface, interface)
                             : uint64_t(reinterpret_cast<uintptr_t>(interface)));
  }
  words.insert(words.end(), laid.Words.begin(), laid.Words.end());
  const size_t firstCall = core.Log().size();
  b.GetTrace().Seal();
  // The record count taken after Seal marks where this call's board accesses begin, for the trace
  // and register writes below.
  const size_t firstRecord = b.GetTrace().Records().size();
  const uint64_t start = b.NowMicroseconds();
  uint64_t raw = 0;
  *end = RunGuarded(b, core, [&] {
    const auto body = [&] {
      if (images != nullptr) {
        raw = images->Processor().Call(function, words);
        images->SyncBack();
      } else {
        raw = r.Fn->Host(uintptr_t(function), words);
      }
    };
    // A function marked SMM runs through the core's RunInSmm; others run directly.
    if (r.Fn->Smm)
      core.RunInSmm(body);
    else
      body();
  });
  j["ran"] = true;
  j["end"] = *end == board::PhaseEnd::None ? "returned" : board::ToString(*end);
  // value, status and outputs are recorded only when the call returned. Value32 keeps the low 32
  // bits of the raw result; otherwise raw is named as an EFI_STATUS.
  if (*end == board::PhaseEnd::None) {
    if (r.Fn->Result == calls::Returns::Value32)
      j["value"] = uint32_t(raw);
    else
      j["status"] = dxe::StatusName(EFI_STATUS(raw));
    j["outputs"] = calls::Outputs(r, memory, laid, 8);
  }
  j["startMicroseconds"] = start;
  j["endMicroseconds"] = b.NowMicroseconds();
  json log = json::array();
  for (size_t i = firstCall; i < core.Log().size(); ++i) log.push_back(CallJson(core.Log()[i]));
  j["calls"] = log;
  j["trace"] = TraceJson(b.GetTrace(), nullptr, firstRecord, r.Fn->Name);
  json registers = json::object();
  AddRegisterWrites(b.GetTrace(), firstRecord, &registers);
  j["registers"] = registers;
  return j;
}

json BoardInfoJson(const BoardInfoService& info) {
  // When the SMBIOS data could not be used, the record holds only the error.
  if (!info.Error().empty()) return {{"error", info.Error()}};
  const std::vector<UINT8>& system = info.Structure(SmbiosTypeSystemInformation);
  // The Version string, by its number in the structure.
  std::string version;
  // The Version field holds a string number counted from 1, with 0 for none. The strings follow
  // the formatted area, whose length the header gives. The loop skips number-1 strings, so number
  // 3 passes over two strings and lands on the third.
  const UINT8 number = system[SmbiosSystemVersionOffset];
  const char* p = reinterpret_cast<const char*>(system.data() + system[SmbiosHeaderLengthOffset]);
  for (UINT8 n = 1; number != 0 && n < number; ++n) p += std::strlen(p) + 1;
  if (number != 0) version = p;
  json reads = json::array();
  for (UINT8 t : info.Reads()) reads.push_back(t);
  return {{"oemStrings", info.OemStrings()},
          {"version", version},
          {"smbiosReads", reads},
          {"config",
           {{"OemStringFlag", info.Config()[OemStringFlag]},
            {"OemStringFlagMirror", info.Config()[OemStringFlagMirror]},
            {"ProfileFlag", info.Config()[ProfileFlag]}}}};
}

}  // namespace

namespace {

bool Succeeded(const dxe::ServiceCall& c) {
  // UEFI error statuses have the top bit set, so only a returned call with that bit clear counts:
  // 0 succeeds, while 0x800000000000000E does not.
  return c.Returned && (c.Status >> 63) == 0;
}

// The protocols that the calls [from, end) of the log installed, in order, each with the module
// and routine that installed it.
void AddInstalledProtocols(const dxe::DxeCore& core, size_t from, json* protocols) {
  // Only successful installs are listed. The active routine tracker is dereferenced, so this must
  // run while one is in use, as in RunDxePhase.
  for (size_t i = from; i < core.Log().size(); ++i) {
    const dxe::ServiceCall& c = core.Log()[i];
    if ((c.Service == "InstallProtocolInterface" ||
         c.Service == "InstallMultipleProtocolInterfaces") &&
        Succeeded(c)) {
      json owner;
      AddOwner(*host::stack::ActiveRoutines(), c.Span, kCore, &owner);
      protocols->push_back({{"protocol", c.Arguments},
                            {"by", owner["module"]},
                            {"routine", owner["routine"]},
                            {"smm", c.InSmm}});
    }
  }
}

json BytesJson(const std::vector<UINT8>& bytes) {
  return Hex(bytes.data(), bytes.size());
}

}  // namespace

json RunDxePhase(const DxeInputs& in) {
  // Firmware runs on a stack of its own, which measures how deep each routine goes.
  host::stack::FirmwareStack firmwareStack;
  // addStack records the uses since the last TakeUses, so each run below calls TakeUses first to
  // start counting fresh.
  host::stack::StackInUse stackInUse(&firmwareStack);
  const auto addStack = [&](json& j) {
    size_t most = 0;
    j["stack"] = StackJson(firmwareStack.TakeUses(), &most);
    j["stackBytes"] = most;
  };
  // The images road: guest memory and the X64 processor; the core loads images through it.
  std::unique_ptr<host::emu::GuestMemory> guest;
  std::unique_ptr<host::emu::DxeImages> emulated;
  dxe::CoreOptions options;
  // On the images road the guest memory and the emulator are built first; if either fails, the
  // phase returns an error record before any driver runs. The core loads its images through the
  // emulator's runner.
  if (in.Emulated) {
    guest = std::make_unique<host::emu::GuestMemory>();
    if (!guest->Ok()) return {{"error", guest->Error()}};
    emulated = std::make_unique<host::emu::DxeImages>(*guest);
    if (!emulated->Ok()) return {{"error", emulated->Error()}};
    emulated->SetImageFolder(in.FirmwareDirectory);
    options.Runner = emulated->Runner();
  }
  // Who does what: the drivers and components, and the firmware routines entered from the host.
  host::stack::Routines routines([&] { return in.Board->NowMicroseconds(); });
  host::stack::RoutinesInUse routinesInUse(&routines);
  // The phase as the boot description has it, less the modules this board leaves out and the
  // platform parts it lacks (a name that is no module was refused by the PEI phase already).
  const std::vector<host::boot::Part> parts =
      host::boot::DxePhase(host::boot::ChangesOf(in.Board->Machine()));
  // Tells whether a named part is in this board's phase; SmmRuntimeTable and BoardInfo depend on
  // it.
  const auto listed = [&](const char* name) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](const host::boot::Part& p) { return p.Name == name; });
  };
  json platform = json::array();
  for (const host::boot::Part& p : parts)
    if (p.Kind == host::boot::PartKind::Platform) platform.push_back(p.Name);
  options.SmmRuntimeTable = listed("SmmRuntimeTable");
  dxe::DxeCore core(*in.Variables, options);
  // The tracker resolves addresses to module and routine names through the core, so these are set
  // only once the core exists.
  routines.SetImageOf([&core](const void* address) { return core.ModuleOf(address); });
  routines.SetNameOf([&core](const void* address) { return core.RoutineName(address); });
  if (emulated) emulated->Attach(core);
  if (in.Prepare) in.Prepare(core);
  json protocols = json::array();
  const uint64_t phaseStart = in.Board->NowMicroseconds();
  // The board-support component has installed its board-information protocol before the
  // drivers of this system run.
  BoardInfoService boardInfo(in.Board->Machine().smbios);
  // The protocol is installed only when the part is listed and the SMBIOS data was usable. The
  // component span makes AddInstalledProtocols credit BoardInfo with it.
  if (listed("BoardInfo") && boardInfo.Error().empty()) {
    EFI_HANDLE boardInfoHandle = nullptr;
    const size_t from = core.Log().size();
    host::stack::SpanScope span("BoardInfo", "BoardInfo", host::stack::RoutineKind::Component);
    core.BootServices()->InstallProtocolInterface(&boardInfoHandle,
                                                  const_cast<EFI_GUID*>(&BoardInfoProtocolGuid),
                                                  EFI_NATIVE_INTERFACE, boardInfo.Interface());
    AddInstalledProtocols(core, from, &protocols);
  }
  json drivers = json::array();
  board::PhaseEnd phaseEnd = board::PhaseEnd::None;
  // A driver dispatched by the core: loaded from its file and started.
  const auto runDriver = [&](const std::string& name, const formats::fv::DispatchReason& why) {
    // The images road names the driver by the same file (the device paths the drivers build
    // from it are the same); the runner loads its PE image.
    const std::string file = in.ImageDirectory + "/" + name + ".so";
    // Existence is checked on the file the road loads: the PE image on the images road. The core
    // is still given the .so name.
    const std::string image = emulated ? emulated->ImageFileFor(file) : file;
    json d = {{"name", name}};
    // A missing file gives a "not built" record and nothing runs.
    if (!std::filesystem::exists(image)) {
      d["result"] = "not built";
      d["dispatch"] = DispatchJson(why);
      drivers.push_back(d);
      return;
    }
    // The lengths before the run mark where this driver's calls, images, SMM violations and board
    // records begin.
    const size_t calls = core.Log().size();
    const size_t images = core.Images().size();
    const size_t violations = core.SmmViolations().size();
    const size_t records = in.Board->GetTrace().Records().size();
    const uint64_t start = in.Board->NowMicroseconds();
    EFI_STATUS status = EFI_SUCCESS;
    const uint64_t firstInstruction = emulated ? emulated->Processor().Instructions() : 0;
    const size_t firstCopy = emulated ? emulated->Copies().size() : 0;
    // The guest stack is reset so that LowestStackUse measures this driver alone; stackBytes is
    // StackTop less that lowest point.
    if (guest) guest->ResetStack();
    firmwareStack.TakeUses();
    const int span = routines.Enter(name, name, host::stack::RoutineKind::Module);
    const board::PhaseEnd end = RunGuarded(*in.Board, core, [&] {
      EFI_HANDLE handle = nullptr;
      status = core.RunDriver(file, &handle);
    });
    routines.Leave(span);
    if (emulated) {
      emulated->SyncBack();
      d["emulator"] = {{"instructions", emulated->Processor().Instructions() - firstInstruction},
                       {"stackBytes", host::emu::GuestMemory::StackTop - guest->LowestStackUse()}};
      if (!emulated->Processor().Fault().empty())
        d["emulator"]["fault"] = emulated->Processor().Fault();
      // Where each copy of the image was loaded; the SMM copy lies in the SMRAM region.
      json loads = json::array();
      for (size_t i = firstCopy; i < emulated->Copies().size(); ++i) {
        char at[24];
        std::snprintf(at, sizeof at, "0x%llX",
                      static_cast<unsigned long long>(emulated->Copies()[i].Image.Base));
        loads.push_back({{"at", at}, {"smram", emulated->Copies()[i].Smram}});
      }
      d["emulator"]["loads"] = loads;
    }
    addStack(d);
    d["image"] = std::filesystem::path(image).filename().string();
    d["startMicroseconds"] = start;
    d["endMicroseconds"] = in.Board->NowMicroseconds();
    // The result prefers a phase end, then a load error with the core's message, then the status
    // returned. A phase end also sets the shared phaseEnd, which makes the dispatch callback stop.
    if (end != board::PhaseEnd::None) {
      d["result"] = "ended by " + board::ToString(end);
      d["end"] = board::ToString(end);
      phaseEnd = end;
    } else if (status == EFI_LOAD_ERROR && core.LastImageError().size()) {
      d["result"] = "not loaded: " + core.LastImageError();
      d["status"] = dxe::StatusName(status);
    } else {
      d["result"] = "returned " + dxe::StatusName(status);
      d["status"] = dxe::StatusName(status);
    }
    // The phase-wide protocol list gets this driver's installs with their owners; driverProtocols
    // below keeps the driver's own copy.
    AddInstalledProtocols(core, calls, &protocols);

    json log = json::array(), driverProtocols = json::array(), notifies = json::array(),
         variables = json::array(), resets = json::array();
    // Installs and notify registrations are kept only when they succeeded. Any service whose name
    // ends in GetVariable or SetVariable is kept whatever its status, including calls that did not
    // return.
    for (size_t i = calls; i < core.Log().size(); ++i) {
      const dxe::ServiceCall& c = core.Log()[i];
      log.push_back(CallJson(c));
      const bool ok = Succeeded(c);
      if ((c.Service == "InstallProtocolInterface" ||
           c.Service == "InstallMultipleProtocolInterfaces") &&
          ok)
      {
        driverProtocols.push_back({{"protocol", c.Arguments}, {"smm", c.InSmm}});
        AddOwner(routines, c.Span, kCore, &driverProtocols.back());
      }
      else if (c.Service == "RegisterProtocolNotify" && ok)
        notifies.push_back(c.Arguments);
      else if (EndsWith(c.Service, "GetVariable") || EndsWith(c.Service, "SetVariable"))
      {
        variables.push_back({{"access", EndsWith(c.Service, "SetVariable") ? "write" : "read"},
                             {"variable", c.Arguments},
                             {"status", c.Returned ? dxe::StatusName(c.Status) : "did not return"},
                             {"smm", c.InSmm}});
        AddOwner(routines, c.Span, kCore, &variables.back());
      }
      else if (c.Service == "ResetSystem")
        resets.push_back(c.Arguments);
    }
    json smmCopies = json::array();
    const std::vector<dxe::ImageInfo> all = core.Images();
    // Only the images loaded during this driver's run that lie in SMRAM are listed, with their
    // entry status or "not started".
    for (size_t i = images; i < all.size(); ++i)
      if (all[i].InSmram)
        smmCopies.push_back(
            {{"file", all[i].Name},
             {"status", all[i].Started ? dxe::StatusName(all[i].EntryStatus) : "not started"}});
    json smmViolations = json::array();
    for (size_t i = violations; i < core.SmmViolations().size(); ++i)
      smmViolations.push_back(core.SmmViolations()[i]);
    d["protocols"] = driverProtocols;
    d["notifications"] = notifies;
    d["variables"] = variables;
    d["resets"] = resets;
    d["smmCopies"] = smmCopies;
    d["smmViolations"] = smmViolations;
    d["calls"] = log;
    d["routines"] = RoutinesJson(routines, span);
    d["registers"] = StepRegisterWrites(in.Board->GetTrace(), records);
    d["trace"] = TraceJson(in.Board->GetTrace(), in.Trace ? &*in.Trace : nullptr, records, name);
    d["dispatch"] = DispatchJson(why);
    drivers.push_back(d);
  };

  // The components of the platform that meet the drivers later in DXE: the setup code (which
  // stores the setup variables on a first boot), the USB driver (whose protocol
  // PortExclusionList waits for) and the SMM code of the fixed-boot-order feature.
  json components = json::array();
  // Stays null unless the USB component produced a skip table.
  json skipTable = nullptr;
  host::components::UsbDriver usb;
  // Runs a host-side platform component the same way runDriver runs a driver; body returns the
  // component's own result record.
  const auto component = [&](const std::string& name, const std::function<json()>& body,
                             const formats::fv::DispatchReason& why) {
    const size_t calls = core.Log().size();
    const size_t records = in.Board->GetTrace().Records().size();
    const uint64_t start = in.Board->NowMicroseconds();
    json result;
    firmwareStack.TakeUses();
    const int span = routines.Enter(name, name, host::stack::RoutineKind::Component);
    const board::PhaseEnd end = RunGuarded(*in.Board, core, [&] { result = body(); });
    routines.Leave(span);
    AddInstalledProtocols(core, calls, &protocols);
    json c = {{"name", name},
              {"startMicroseconds", start},
              {"endMicroseconds", in.Board->NowMicroseconds()},
              {"result", result}};
    addStack(c);
    if (end != board::PhaseEnd::None) {
      c["end"] = board::ToString(end);
      phaseEnd = end;
    }
    json log = json::array();
    for (size_t i = calls; i < core.Log().size(); ++i) log.push_back(CallJson(core.Log()[i]));
    c["calls"] = log;
    c["routines"] = RoutinesJson(routines, span);
    c["registers"] = StepRegisterWrites(in.Board->GetTrace(), records);
    c["trace"] = TraceJson(in.Board->GetTrace(), in.Trace ? &*in.Trace : nullptr, records, name);
    c["dispatch"] = DispatchJson(why);
    components.push_back(c);
  };
  // Bodies are keyed by role; at() throws for a role with no body.
  std::map<std::string, std::function<json()>> componentBodies;
  componentBodies["SetupStore"] = [&] {
    // On the images road GetVariableDefault is image code: run in the emulator, with the
    // guest system table, and the name, GUID, size and buffer copied into guest memory.
    host::components::VarDefaultsCall viaEmulator;
    // The call through the emulator is set only on the images road.
    if (emulated)
      viaEmulator = [&](const void* protocol, CHAR16* name, EFI_GUID* guid, UINTN* size,
                        VOID* data) -> EFI_STATUS {
        uint64_t function = 0;
        std::memcpy(
            &function,
            static_cast<const UINT8*>(protocol) + offsetof(VarDefaultsProtocol, GetVariableDefault),
            sizeof function);
        size_t chars = 0;
        while (name[chars] != 0) ++chars;
        const uint64_t guestName = guest->AllocTable(2 * (chars + 1), 2);
        // The GUID and the size word share one allocation, with the size word right after the
        // 16-byte GUID. The data buffer gets at least one byte. If any allocation returns 0, the
        // call gives EFI_OUT_OF_RESOURCES and never runs.
        const uint64_t guestGuid = guest->AllocTable(sizeof(EFI_GUID) + 8);
        const uint64_t guestData = guest->AllocTable(*size ? *size : 1);
        if (guestName == 0 || guestGuid == 0 || guestData == 0) return EFI_OUT_OF_RESOURCES;
        std::memcpy(guest->At(guestName), name, 2 * (chars + 1));
        std::memcpy(guest->At(guestGuid), guid, sizeof(EFI_GUID));
        const uint64_t guestSize = guestGuid + sizeof(EFI_GUID);
        const uint64_t bytes = *size;
        std::memcpy(guest->At(guestSize), &bytes, 8);
        const EFI_STATUS status = emulated->Processor().Call(
            function, {emulated->GuestSystemTable(), guestName, guestGuid, guestSize, guestData});
        emulated->SyncBack();
        uint64_t outSize = 0;
        std::memcpy(&outSize, guest->At(guestSize), 8);
        // Data comes back only on success and never beyond the size passed in. The size is always
        // written back, so a too-small buffer still learns the size it needs.
        if (!EFI_ERROR(status)) std::memcpy(data, guest->At(guestData), std::min(outSize, bytes));
        *size = UINTN(outSize);
        return status;
      };
    const host::components::SetupStoreResult r =
        host::components::StoreMissingSetupVariables(core.SystemTable(), viaEmulator);
    return json{{"stored", r.Stored}, {"present", r.Present}, {"failed", r.Failed}};
  };
  componentBodies["UsbDriver"] = [&] {
    const EFI_STATUS status = usb.Install(core.BootServices());
    return json{{"install", dxe::StatusName(status)},
                {"skipTableCalls", usb.SkipTableCalls()},
                {"otherCalls", usb.OtherCalls()}};
  };
  componentBodies["FboSmmCaller"] = [&] {
    // On the images road the protocol's functions are image code: run in the emulator, with
    // the arguments the caller passes by pointer copied into guest memory and back.
    host::components::FboSmmCall viaEmulator;
    if (emulated)
      viaEmulator = [&](const void* protocol, size_t offset, UINT32 index, VOID** data,
                        UINTN* size) -> EFI_STATUS {
        uint64_t function = 0;
        std::memcpy(&function, static_cast<const UINT8*>(protocol) + offset, sizeof function);
        // Two guest words, the data pointer then the size, are passed by address as the second and
        // third arguments, after the index.
        const uint64_t cells = guest->AllocTable(16);
        if (cells == 0) return EFI_OUT_OF_RESOURCES;
        uint64_t guestData = reinterpret_cast<uintptr_t>(*data);
        // A pointer already inside guest memory is passed as it is; only a caller's host buffer is
        // copied in.
        if (*data != nullptr && !guest->Contains(guestData, *size)) {
          // A buffer of the caller: copied into guest memory for the call.
          const uint64_t copy = guest->AllocTable(*size ? *size : 1);
          if (copy == 0) return EFI_OUT_OF_RESOURCES;
          std::memcpy(guest->At(copy), *data, *size);
          guestData = copy;
        }
        const uint64_t guestSize = *size;
        std::memcpy(guest->At(cells), &guestData, 8);
        std::memcpy(guest->At(cells + 8), &guestSize, 8);
        const EFI_STATUS status = emulated->Processor().Call(function, {index, cells, cells + 8});
        emulated->SyncBack();
        uint64_t outData = 0, outSize = 0;
        std::memcpy(&outData, guest->At(cells), 8);
        std::memcpy(&outSize, guest->At(cells + 8), 8);
        // When the function replaced the pointer, *data becomes the host view of the new guest
        // address; otherwise it is left as the caller gave it.
        if (outData != guestData) *data = guest->At(outData);
        *size = UINTN(outSize);
        return status;
      };
    const host::components::FboSmmResult r = host::components::RunFboSmmCaller(core, viaEmulator);
    json accesses = json::array();
    for (const host::components::FboAccess& a : r.Accesses)
      accesses.push_back({{"operation", a.Operation},
                          {"variable", a.Variable},
                          {"status", a.Status},
                          {"data", BytesJson(a.Data)}});
    return json{{"protocolFound", r.ProtocolFound}, {"accesses", accesses}};
  };

  // The calls asked for: after their driver or component, or at the end of the phase.
  json callResults = json::array();
  // The flags keep each request to one run, and runCalls stops as soon as a phase end is set.
  std::vector<bool> called(in.Calls.size(), false);
  const auto runCalls = [&](const std::string& after) {
    for (size_t k = 0; k < in.Calls.size() && phaseEnd == board::PhaseEnd::None; ++k) {
      if (called[k] || in.Calls[k].After != after) continue;
      called[k] = true;
      // Stack use is cleared before and after, so the call's use is charged to neither the part
      // before nor the part after it.
      firmwareStack.TakeUses();
      callResults.push_back(RunDxeCall(in.Calls[k], *in.Board, core, emulated.get(), &phaseEnd));
      firmwareStack.TakeUses();
    }
  };
  // The DXE core dispatches the drivers of the volume and the platform's later parts.
  const host::boot::Dispatchable entries = host::boot::DispatchEntries(parts);
  // The callback gets each dispatched entry, and PartOf maps it back to its part. Calls that name
  // the part run right after it. Returning false once a phase end is set stops the dispatch.
  const formats::fv::DispatchReport report =
      core.Dispatch(entries.Entries, [&](size_t entry, const formats::fv::DispatchReason& why) {
        const host::boot::Part& part = parts[entries.PartOf[entry]];
        if (part.Kind == host::boot::PartKind::Module) {
          runDriver(part.Name, why);
          // runDriver pushes exactly one record on every path, so back() is this driver's record.
          if (!part.Volume.empty()) drivers.back()["volume"] = part.Volume;
        } else {
          const std::string role = host::boot::RoleOf(part.Name);
          component(part.Name, componentBodies.at(role), why);
          if (role == "UsbDriver" && usb.SkipTable()) skipTable = BytesJson(*usb.SkipTable());
        }
        runCalls(part.Name);
        return phaseEnd == board::PhaseEnd::None;
      });
  // What never ran: a driver after a phase end is listed as not run, as before; every part left
  // is reported with its expression and what it lacked.
  json notDispatched = json::array();
  // After a phase end the modules left also get a "not run" driver record. Every part left,
  // whatever its kind, goes into notDispatched with its expression and what it lacked.
  for (const formats::fv::NotDispatched& n : report.Left) {
    const host::boot::Part& part = parts[entries.PartOf[n.Entry]];
    if (part.Kind == host::boot::PartKind::Module && report.Ended)
      drivers.push_back({{"name", part.Name}, {"result", "not run"}});
    notDispatched.push_back(NotDispatchedJson(part, n.Depex, n.Lacked, n.Why));
  }

  json defaults = nullptr;
  // The defaults are asked only when the phase is still running, and asking may end it.
  if (phaseEnd == board::PhaseEnd::None)
    defaults = AskDefaults(*in.Board, core, firmwareStack, &phaseEnd, emulated.get());
  // Requests with an empty After run at the end of the phase, unless it has ended.
  runCalls("");
  // Each request still not run is reported with the reason: its part never ran, or the phase ended
  // first.
  for (size_t k = 0; k < in.Calls.size(); ++k) {
    if (called[k]) continue;
    const calls::Request& r = in.Calls[k];
    callResults.push_back({{"index", r.Index},
                           {"call", r.Fn->Name},
                           {"when", calls::WhenText(r)},
                           {"args", r.Arguments},
                           {"ran", false},
                           {"why", phaseEnd == board::PhaseEnd::None
                                       ? r.After + " never ran"
                                       : "the phase ended before it ran"}});
  }
  // SyncBack runs once more before the Inspect callback sees the core.
  if (emulated) emulated->SyncBack();
  if (in.Inspect) in.Inspect(core);
  json out = {{"platform", platform},
              {"drivers", drivers},
              {"components", components},
              {"notDispatched", notDispatched},
              {"protocols", protocols},
              {"skipTable", skipTable},
              {"boardInfo", listed("BoardInfo") ? BoardInfoJson(boardInfo) : json(nullptr)},
              {"defaults", defaults},
              {"end", phaseEnd == board::PhaseEnd::None ? "returned" : board::ToString(phaseEnd)},
              {"poolBlocksInUse", core.PoolBlocksInUse()},
              {"virtualMicroseconds", in.Board->NowMicroseconds() - phaseStart},
              {"stackRegion", {{"bytes", firmwareStack.Size()}, {"build", HostStackBuild()}}},
              {"violations", in.Board->Violations().size()}};
  // interfaceCalls appears only when calls were requested.
  if (!in.Calls.empty()) out["interfaceCalls"] = callResults;
  return out;
}

}  // namespace boardsim
