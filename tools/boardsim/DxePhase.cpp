#include "DxePhase.h"

#include <csetjmp>
#include <filesystem>

#include "Backend.h"
#include "DxeCore.h"

namespace boardsim {

using nlohmann::json;
namespace board = host::board;
namespace dxe = host::dxe;

namespace {

std::jmp_buf* g_phase = nullptr;

[[noreturn]] void EndPhase(board::PhaseEnd) {
  std::longjmp(*g_phase, 1);
}

// Runs a driver; a reset, sleep, power-off or dead loop written to the board ends it there.
// Returns what ended it (PhaseEnd::None when the entry point returned).
board::PhaseEnd RunGuarded(board::Board& b, dxe::DxeCore& core, const std::string& file,
                           EFI_STATUS* status) {
  std::jmp_buf here;
  g_phase = &here;
  board::AttachBoard(&b);
  board::SetPhaseEndHandler(&EndPhase);
  volatile bool ended = false;
  if (setjmp(here) == 0) {
    EFI_HANDLE handle = nullptr;
    *status = core.RunDriver(file, &handle);
  } else {
    ended = true;
  }
  board::PhaseEnd end = board::PhaseEnd::None;
  if (ended) {
    end = b.PendingEnd() == board::PhaseEnd::None ? board::PhaseEnd::DeadLoop : b.PendingEnd();
    core.AbandonCallsInProgress();
  }
  board::SetPhaseEndHandler(nullptr);
  board::AttachBoard(nullptr);
  g_phase = nullptr;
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

}  // namespace

const std::vector<std::string>& DxeDriverNames() {
  static const std::vector<std::string> names = {"FboDataSmm", "VarDefaultsProvider",
                                                 "PortExclusionList"};
  return names;
}

json RunDxePhase(const DxeInputs& in) {
  dxe::DxeCore core(*in.Variables);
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
    EFI_STATUS status = EFI_SUCCESS;
    const board::PhaseEnd end = RunGuarded(*in.Board, core, file, &status);
    d["image"] = file;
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

    json log = json::array(), protocols = json::array(), notifies = json::array(),
         variables = json::array(), resets = json::array();
    for (size_t i = calls; i < core.Log().size(); ++i) {
      const dxe::ServiceCall& c = core.Log()[i];
      log.push_back(CallJson(c));
      const bool ok = c.Returned && (c.Status >> 63) == 0;
      if ((c.Service == "InstallProtocolInterface" ||
           c.Service == "InstallMultipleProtocolInterfaces") &&
          ok)
        protocols.push_back({{"protocol", c.Arguments}, {"smm", c.InSmm}});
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
    d["protocols"] = protocols;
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
  json out = {{"drivers", drivers},
              {"end", phaseEnd == board::PhaseEnd::None ? "returned" : board::ToString(phaseEnd)},
              {"poolBlocksInUse", core.PoolBlocksInUse()},
              {"violations", in.Board->Violations().size()}};
  return out;
}

}  // namespace boardsim
