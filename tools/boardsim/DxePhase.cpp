#include "DxePhase.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "Backend.h"
#include "BoardInfo.h"
#include "DxeCore.h"
#include "FboSmmCaller.h"
#include "Guids.h"
#include "SetupStore.h"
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

json CallJson(const dxe::ServiceCall& c) {
  json j = {{"service", c.Service},
            {"arguments", c.Arguments},
            {"depth", c.Depth},
            {"returned", c.Returned}};
  if (c.Returned) j["status"] = dxe::StatusName(c.Status);
  if (c.InSmm) j["smm"] = true;
  if (c.Injected) j["injected"] = true;
  return j;
}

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
json AskDefaults(board::Board& b, dxe::DxeCore& core, board::PhaseEnd* phaseEnd) {
  auto* protocol = static_cast<VarDefaultsProtocol*>(core.FindProtocol(VarDefaultsProtocolGuid));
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
    std::vector<UINT8> data(4096);
    UINTN size = data.size();
    EFI_STATUS status = EFI_SUCCESS;
    std::u16string name = a.Name;
    EFI_GUID guid = *a.Guid;
    const size_t calls = core.Log().size();
    const board::PhaseEnd end = RunGuarded(b, core, [&] {
      status = protocol->GetVariableDefault(
          core.SystemTable(), reinterpret_cast<CHAR16*>(name.data()), &guid, &size, data.data());
    });
    json d = {{"name", a.Text}, {"guid", GuidName(guid)}};
    json log = json::array();
    for (size_t i = calls; i < core.Log().size(); ++i) log.push_back(CallJson(core.Log()[i]));
    if (end != board::PhaseEnd::None) {
      d["result"] = "ended by " + board::ToString(end);
      d["calls"] = log;
      out.push_back(d);
      *phaseEnd = end;
      break;
    }
    d["status"] = dxe::StatusName(status);
    if (status == EFI_SUCCESS) {
      d["size"] = size;
      d["data"] = Hex(data.data(), size);
    }
    d["calls"] = log;
    out.push_back(d);
  }
  return out;
}

json BoardInfoJson(const BoardInfoService& info) {
  if (!info.Error().empty()) return {{"error", info.Error()}};
  const std::vector<UINT8>& system = info.Structure(SmbiosTypeSystemInformation);
  // The Version string, by its number in the structure.
  std::string version;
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

const std::vector<std::string>& DxeDriverNames() {
  static const std::vector<std::string> names = {"FboDataSmm", "VarDefaultsProvider",
                                                 "PortExclusionList"};
  return names;
}

namespace {

bool Succeeded(const dxe::ServiceCall& c) {
  return c.Returned && (c.Status >> 63) == 0;
}

// The protocols that the calls [from, end) of the log installed, in order.
void AddInstalledProtocols(const dxe::DxeCore& core, size_t from, const std::string& by,
                           json* protocols) {
  for (size_t i = from; i < core.Log().size(); ++i) {
    const dxe::ServiceCall& c = core.Log()[i];
    if ((c.Service == "InstallProtocolInterface" ||
         c.Service == "InstallMultipleProtocolInterfaces") &&
        Succeeded(c))
      protocols->push_back({{"protocol", c.Arguments}, {"by", by}, {"smm", c.InSmm}});
  }
}

json BytesJson(const std::vector<UINT8>& bytes) {
  return Hex(bytes.data(), bytes.size());
}

}  // namespace

json RunDxePhase(const DxeInputs& in) {
  dxe::DxeCore core(*in.Variables);
  if (in.Prepare) in.Prepare(core);
  json protocols = json::array();
  const uint64_t phaseStart = in.Board->NowMicroseconds();
  // The board-support component has installed its board-information protocol before the
  // drivers of this system run.
  BoardInfoService boardInfo(in.Board->Machine().smbios);
  if (boardInfo.Error().empty()) {
    EFI_HANDLE boardInfoHandle = nullptr;
    const size_t from = core.Log().size();
    core.BootServices()->InstallProtocolInterface(&boardInfoHandle,
                                                  const_cast<EFI_GUID*>(&BoardInfoProtocolGuid),
                                                  EFI_NATIVE_INTERFACE, boardInfo.Interface());
    AddInstalledProtocols(core, from, "BoardInfo", &protocols);
  }
  json drivers = json::array();
  board::PhaseEnd phaseEnd = board::PhaseEnd::None;
  for (const std::string& name : DxeDriverNames()) {
    const std::string file = in.ImageDirectory + "/" + name + ".so";
    json d = {{"name", name}};
    if (phaseEnd != board::PhaseEnd::None) {
      d["result"] = "not run";
      drivers.push_back(d);
      continue;
    }
    if (!std::filesystem::exists(file)) {
      d["result"] = "not built";
      drivers.push_back(d);
      continue;
    }
    const size_t calls = core.Log().size();
    const size_t images = core.Images().size();
    const size_t violations = core.SmmViolations().size();
    const size_t records = in.Board->GetTrace().Records().size();
    const uint64_t start = in.Board->NowMicroseconds();
    EFI_STATUS status = EFI_SUCCESS;
    const board::PhaseEnd end = RunGuarded(*in.Board, core, [&] {
      EFI_HANDLE handle = nullptr;
      status = core.RunDriver(file, &handle);
    });
    d["image"] = file;
    d["startMicroseconds"] = start;
    d["endMicroseconds"] = in.Board->NowMicroseconds();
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
    AddInstalledProtocols(core, calls, name, &protocols);

    json log = json::array(), driverProtocols = json::array(), notifies = json::array(),
         variables = json::array(), resets = json::array();
    for (size_t i = calls; i < core.Log().size(); ++i) {
      const dxe::ServiceCall& c = core.Log()[i];
      log.push_back(CallJson(c));
      const bool ok = Succeeded(c);
      if ((c.Service == "InstallProtocolInterface" ||
           c.Service == "InstallMultipleProtocolInterfaces") &&
          ok)
        driverProtocols.push_back({{"protocol", c.Arguments}, {"smm", c.InSmm}});
      else if (c.Service == "RegisterProtocolNotify" && ok)
        notifies.push_back(c.Arguments);
      else if (EndsWith(c.Service, "GetVariable") || EndsWith(c.Service, "SetVariable"))
        variables.push_back({{"access", EndsWith(c.Service, "SetVariable") ? "write" : "read"},
                             {"variable", c.Arguments},
                             {"status", c.Returned ? dxe::StatusName(c.Status) : "did not return"},
                             {"smm", c.InSmm}});
      else if (c.Service == "ResetSystem")
        resets.push_back(c.Arguments);
    }
    json smmCopies = json::array();
    const std::vector<dxe::ImageInfo> all = core.Images();
    for (size_t i = images; i < all.size(); ++i)
      if (all[i].InSmram)
        smmCopies.push_back(
            {{"file", all[i].File},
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
    if (in.Trace) {
      json lines = json::array();
      const auto& r = in.Board->GetTrace().Records();
      for (size_t i = records; i < r.size(); ++i)
        if (in.Trace->Matches(r[i])) lines.push_back(board::FormatRecord(r[i]));
      d["trace"] = lines;
    }
    drivers.push_back(d);
  }

  // The components of the platform that meet the drivers later in DXE: the setup code (which
  // stores the setup variables on a first boot), the USB driver (whose protocol
  // PortExclusionList waits for) and the SMM code of the fixed-boot-order feature.
  json components = json::array();
  json skipTable = nullptr;
  host::components::UsbDriver usb;
  const auto component = [&](const std::string& name, const std::function<json()>& body) {
    if (phaseEnd != board::PhaseEnd::None) return;
    const size_t calls = core.Log().size();
    const uint64_t start = in.Board->NowMicroseconds();
    json result;
    const board::PhaseEnd end = RunGuarded(*in.Board, core, [&] { result = body(); });
    AddInstalledProtocols(core, calls, name, &protocols);
    json c = {{"name", name},
              {"startMicroseconds", start},
              {"endMicroseconds", in.Board->NowMicroseconds()},
              {"result", result}};
    if (end != board::PhaseEnd::None) {
      c["end"] = board::ToString(end);
      phaseEnd = end;
    }
    json log = json::array();
    for (size_t i = calls; i < core.Log().size(); ++i) log.push_back(CallJson(core.Log()[i]));
    c["calls"] = log;
    components.push_back(c);
  };
  component("SetupStore", [&] {
    const host::components::SetupStoreResult r =
        host::components::StoreMissingSetupVariables(core.SystemTable());
    return json{{"stored", r.Stored}, {"present", r.Present}, {"failed", r.Failed}};
  });
  component("UsbDriver", [&] {
    const EFI_STATUS status = usb.Install(core.BootServices());
    return json{{"install", dxe::StatusName(status)},
                {"skipTableCalls", usb.SkipTableCalls()},
                {"otherCalls", usb.OtherCalls()}};
  });
  if (usb.SkipTable()) skipTable = BytesJson(*usb.SkipTable());
  component("FboSmmCaller", [&] {
    const host::components::FboSmmResult r = host::components::RunFboSmmCaller(core);
    json accesses = json::array();
    for (const host::components::FboAccess& a : r.Accesses)
      accesses.push_back({{"operation", a.Operation},
                          {"variable", a.Variable},
                          {"status", a.Status},
                          {"data", BytesJson(a.Data)}});
    return json{{"protocolFound", r.ProtocolFound}, {"accesses", accesses}};
  });

  json defaults = nullptr;
  if (phaseEnd == board::PhaseEnd::None) defaults = AskDefaults(*in.Board, core, &phaseEnd);
  if (in.Inspect) in.Inspect(core);
  json out = {{"drivers", drivers},
              {"components", components},
              {"protocols", protocols},
              {"skipTable", skipTable},
              {"boardInfo", BoardInfoJson(boardInfo)},
              {"defaults", defaults},
              {"end", phaseEnd == board::PhaseEnd::None ? "returned" : board::ToString(phaseEnd)},
              {"poolBlocksInUse", core.PoolBlocksInUse()},
              {"virtualMicroseconds", in.Board->NowMicroseconds() - phaseStart},
              {"violations", in.Board->Violations().size()}};
  return out;
}

}  // namespace boardsim
