/*
 * Runs one simulated boot from start to record. RunBoot checks the options, files, lock, board
 * description, trace filters and calls, and refuses on the first problem. It then writes the start
 * NVRAM store into a scratch folder and runs PEI as a child runner, then reads back its JSON
 * record, state and store. Unless PEI ended the boot or resumed from S3, DXE runs in this process
 * on a board loaded from PEI's state. The state and store are staged and committed together, and
 * the record is assembled last.
 */
#include "Boot.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "Board.h"
#include "BoardInfo.h"
#include "BootChecks.h"
#include "BootDescription.h"
#include "ChildProcess.h"
#include "DebugWait.h"
#include "DxePhase.h"
#include "Files.h"
#include "Guids.h"
#include "InterfaceCalls.h"
#include "NvramText.h"
#include "PeiRoad.h"
#include "RegisterMap.h"
#include "Report.h"
#include "ScratchDirectory.h"
#include "TraceSpec.h"
#include "VariableStore.h"

namespace boardsim {

// An empty path gives a default-constructed board with no change check. A FromFile failure returns
// null with whatever FromFile put in error. A board whose changes fail CheckChanges is dropped
// with the message "path: reason".
std::unique_ptr<host::board::Board> LoadBoard(const std::string& path, std::string* error) {
  if (path.empty()) return std::make_unique<host::board::Board>();
  std::unique_ptr<host::board::Board> board = host::board::Board::FromFile(path, error);
  std::string why;
  if (board && !host::boot::CheckChanges(host::boot::ChangesOf(board->Machine()), &why)) {
    if (error != nullptr) *error = path + ": " + why;
    return nullptr;
  }
  return board;
}

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Forwards to LoadBoard. RunBoot calls it once as a probe and again for DXE, so the description is
// read and checked both times.
std::unique_ptr<host::board::Board> MakeBoard(const std::string& path, std::string* error) {
  return LoadBoard(path, error);
}

BootResult Refused(int status, std::string error) {
  BootResult r;
  r.Status = status;
  r.Error = std::move(error);
  return r;
}

// Each variable becomes its name, GUID text, attributes as eight hex digits and data as hex.
// Attributes 7 give "0x00000007", which fits the 16-byte buffer with its terminator.
json VariablesJson(const host::nvram::VariableStore& store) {
  json list = json::array();
  for (const host::nvram::Variable& v : store.List()) {
    char attributes[16];
    std::snprintf(attributes, sizeof attributes, "0x%08x", v.Attributes);
    list.push_back({{"name", Narrow(v.Name)},
                    {"guid", GuidText(v.Guid)},
                    {"attributes", attributes},
                    {"data", HexData(v.Data)}});
  }
  return list;
}

int64_t MillisecondsBetween(std::chrono::steady_clock::time_point from,
                            std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A list of PPI entries ({"ppi", "by", "routine"}) holds the PPI.
bool HasPpi(const json& list, const std::string& ppi) {
  for (const json& e : list)
    if (e.value("ppi", "") == ppi) return true;
  return false;
}

// The steps a recovery boot takes, each with whether it ran: the recovery PPI, the xHCI ports
// powered off behind a temporary BAR, the platform information without its generation value
// (and without its USB block when the USB configuration asks for that), and the memory-type
// information left unpublished.
json RecoverySteps(const json& pei) {
  json steps = json::array();
  const auto add = [&](const std::string& step, bool ran, const std::string& detail) {
    steps.push_back({{"step", step}, {"ran", ran}, {"detail", detail}});
  };
  // Ran when PEI's "ppis" list holds the recovery PPI under that name.
  add("recovery-mode PPI installed", HasPpi(pei["ppis"], "EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI"),
      "EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI");
  const json& regs = pei["registers"];
  unsigned ports = 0;
  // Counts register keys that begin "mmio:0xfe40" and sort at or after "mmio:0xfe400400". The
  // comparison is on strings, so "mmio:0xfe400480" counts and "mmio:0xfe400010" does not.
  for (const auto& [key, value] : regs.items())
    if (key.rfind("mmio:0xfe40", 0) == 0 && key >= "mmio:0xfe400400") ++ports;
  // Ran only when the PCI register key was written too and at least one port register was.
  const bool xhci = regs.contains("pci:00:14.0:0x010") && ports > 0;
  add("xHCI ports powered off", xhci,
      std::to_string(ports) + " port registers written behind the temporary BAR 0xFE400000");
  const json& records = pei["records"];
  if (records.contains("GenerationBlock")) {
    // Eight hex characters are four bytes, and all must be "0" for the step to count as run.
    const bool cleared = records["GenerationBlock"].get<std::string>().substr(0, 8) == "00000000";
    add("platform information without generation value", cleared, "GenerationBlock bytes 0..3");
  }
  // The USB block is left empty on recovery only when the user's USB configuration is 1
  // (PchPolicy byte 27); with 0 it is empty on every boot, with 2 filled on every boot.
  if (records.contains("UsbBlock") && records.contains("PchPolicy")) {
    const std::string usb = records["UsbBlock"].get<std::string>();
    // Each byte is two hex characters, so byte 27 is the two characters at offset 54.
    const std::string configure = records["PchPolicy"].get<std::string>().substr(2 * 27, 2);
    add("USB block left empty",
        configure == "01" && usb.find_first_not_of('0') == std::string::npos,
        "UsbBlock all zero; UsbConfigure is 0x" + configure);
  }
  bool memoryTypeHob = false;
  for (const json& h : pei["hobs"])
    if (h.value("guid", "") == "MemoryTypeInformationGuid") memoryTypeHob = true;
  add("memory-type information not published", !memoryTypeHob, "no MemoryTypeInformationGuid HOB");
  return steps;
}

}  // namespace

std::string BoardsDirectory() {
  return BOARDSIM_BOARDS_DIR;
}

BootResult RunBoot(const BootOptions& options) {
  const auto hostStart = std::chrono::steady_clock::now();
  std::string error;
  // The configured road applies unless --pei-road names another; an unknown name is refused before
  // anything else.
  PeiRoad road = ConfiguredPeiRoad();
  if (!options.PeiRoad.empty()) {
    const std::optional<PeiRoad> chosen = ParsePeiRoad(options.PeiRoad);
    if (!chosen)
      return Refused(kRefused, "--pei-road: '" + options.PeiRoad + "' is not native or emulated");
    road = *chosen;
  }
  // Whether the PEI half can run at all is known before anything is read or booted (the images
  // road runs in a 64-bit runner of its own).
  if (const std::string missing = CheckPeiRoad(road); !options.Emulated && !missing.empty())
    return Refused(kFailed, missing);
  // Timeline and Chrome trace are left empty because a boot writes neither, so only the board,
  // store, state and images folder are checked.
  if (const std::string bad =
          CheckBootFiles({options.Board, options.Nvram, options.State, options.Images, ""});
      !bad.empty())
    return Refused(kRefused, bad);
  // The state and the store are one machine's: no other boot or edit may read or write them
  // from the first read to the last write of this boot.
  host::files::FolderLock lock;
  if (!lock.Lock({options.Nvram, options.State}, host::files::FolderLock::Mode::Exclusive,
                 SayWaitingFor, &error))
    return Refused(kFailed, error);
  // Refuse a bad description before anything runs, with the board's own message.
  if (!options.Board.empty()) {
    const std::unique_ptr<host::board::Board> probe = MakeBoard(options.Board, &error);
    if (!probe) return Refused(kRefused, error);
    // The board's SMBIOS data must also give BoardInfoService no error.
    const BoardInfoService boardInfo(probe->Machine().smbios);
    if (!boardInfo.Error().empty())
      return Refused(kRefused, options.Board + ": " + boardInfo.Error());
  }
  std::optional<host::board::TraceFilter> trace, breakOn;
  if (!options.Trace.empty()) {
    trace = ParseTraceFilter(options.Trace, &error);
    if (!trace) return Refused(kRefused, error);
  }
  if (!options.Debug.empty() && options.Debug != "pei" && options.Debug != "dxe")
    return Refused(kRefused, "--debug: '" + options.Debug + "' is not pei or dxe");
  // --break-on needs --debug. Its parse error keeps the text from the first space on, with
  // "--break-on" put in front, so the message names this option.
  if (!options.BreakOn.empty()) {
    if (options.Debug.empty()) return Refused(kRefused, "--break-on needs --debug pei or dxe");
    breakOn = ParseTraceFilter(options.BreakOn, &error);
    if (!breakOn) return Refused(kRefused, "--break-on" + error.substr(error.find(' ')));
  }
  // The calls, checked before anything runs; the PEI ones go to the runner.
  std::vector<calls::Request> peiCalls, dxeCalls;
  json peiCallList = json::array();
  // The count limit is checked before any single call.
  if (options.Calls.size() > calls::kMaxCalls)
    return Refused(kRefused, "more than " + std::to_string(calls::kMaxCalls) + " calls");
  for (size_t i = 0; i < options.Calls.size(); ++i) {
    calls::Request r;
    if (const std::string bad = calls::CheckCall(options.Calls[i], &r); !bad.empty())
      return Refused(kRefused, "call " + std::to_string(i + 1) + " (" + options.Calls[i].dump() +
                                   "): " + bad);
    // Index is the call's place in options.Calls; the record's "calls" array is put back in this
    // order from both phases.
    r.Index = i;
    if (r.Fn->InPhase == calls::Phase::Pei) {
      peiCalls.push_back(r);
      json spec = options.Calls[i];
      spec["index"] = i;
      peiCallList.push_back(spec);
    } else {
      dxeCalls.push_back(r);
    }
  }
  host::nvram::VariableStore startNvram;
  std::error_code ec;
  // A missing file is not an error: the boot then starts from an empty store, or without a state.
  const bool nvramExists = !options.Nvram.empty() && fs::exists(options.Nvram, ec);
  const bool stateExists = !options.State.empty() && fs::exists(options.State, ec);
  if (nvramExists) {
    if (startNvram.LoadFile(options.Nvram, &error) != EFI_SUCCESS) return Refused(kRefused, error);
  }
  // Setup edits apply to the start store whether or not it came from a file, so PEI sees the
  // edited variables.
  if (!ApplySetupEdits(startNvram, options.Setup, &error)) return Refused(kRefused, error);

  if (stateExists) {
    // A throwaway board only checks that the state file loads before the runner is started.
    host::board::Board probe;
    if (!probe.LoadPersistent(options.State, &error)) return Refused(kRefused, error);
  }

  const std::string here = ExecutableDirectory();
  // An emulated boot runs the images runner and any other boot the native runner, both from this
  // executable's folder.
  const std::string runner = here + (options.Emulated ? "/boardsim-pei-images" : "/boardsim-pei");
  const std::string firmware =
      options.Firmware.empty() ? fs::weakly_canonical(fs::path(here) / ".." / "firmware").string()
                               : options.Firmware;
  // An empty folder means /proc/self/exe could not be read, so no runner path can be built.
  if (here.empty() || !fs::exists(runner))
    return Refused(kFailed, "the PEI runner " + runner + " is missing (build it with boardsim)");
  // The runner writes only into the scratch folder. The user's NVRAM and state files stay
  // untouched until the commit below.
  ScratchDirectory scratch;
  if (scratch.Path().empty()) return Refused(kFailed, "cannot create a scratch directory");

  const std::string record = scratch.File("pei.json");
  const std::string state = scratch.File("state.json");
  const std::string startNvramFile = scratch.File("nvram-in.bin");
  const std::string peiNvram = scratch.File("nvram.bin");
  // The start store is always written, even when empty, so the runner always gets --nvram-in.
  if (startNvram.SaveFile(startNvramFile, &error) != EFI_SUCCESS)
    return Refused(kFailed, startNvramFile + ": " + error);
  std::vector<std::string> args = {"--record",    record,   "--state-out", state,
                                   "--nvram-out", peiNvram, "--nvram-in",  startNvramFile};
  if (!options.Board.empty()) args.insert(args.end(), {"--board", options.Board});
  // --state-in is passed only when the state file exists, so a first boot runs without one.
  if (stateExists) args.insert(args.end(), {"--state-in", options.State});
  if (!options.Trace.empty()) args.insert(args.end(), {"--trace", options.Trace});
  if (options.Emulated) args.insert(args.end(), {"--firmware", firmware});
  if (!peiCalls.empty()) {
    const std::string callsFile = scratch.File("calls.json");
    if (!host::files::WriteFileAtomically(callsFile, peiCallList.dump(), &error))
      return Refused(kFailed, error);
    args.insert(args.end(), {"--calls", callsFile});
  }
  std::string debugSocket;
  // For --debug pei, the emulated road gets a GDB socket path in the scratch folder, while the
  // native runner is told to wait on its own.
  if (options.Debug == "pei") {
    if (!options.BreakOn.empty()) args.insert(args.end(), {"--break-on", options.BreakOn});
    if (road == PeiRoad::Emulated)
      debugSocket = scratch.File("pei-gdb.socket");
    else
      args.push_back("--wait-for-debugger");
  }
  const auto peiStart = std::chrono::steady_clock::now();
  // options.Emulated bypasses the road and runs the images runner directly; otherwise the road
  // decides how the runner is started.
  const ChildResult child =
      options.Emulated ? RunChild(runner, args) : RunPeiRunner(road, runner, args, debugSocket);
  const auto peiEnd = std::chrono::steady_clock::now();
  // An interrupt ends the boot before any output is read.
  if (InterruptSignal()) return Refused(kFailed, "interrupted: nothing written");
  if (!child.Exited()) return Refused(kFailed, "PEI phase: " + child.Error);
  // A runner that exits with kRefused is passed on as a refusal; any other non-zero status counts
  // as a failure.
  if (child.ExitStatus != 0)
    return Refused(
        child.ExitStatus == kRefused ? kRefused : kFailed,
        "PEI phase: " + runner + " exited with status " + std::to_string(child.ExitStatus));

  json boot;
  boot["schema"] = 3;
  {
    std::ifstream in(record);
    // Parsing without exceptions gives a discarded value on bad JSON. That value is checked next,
    // together with the required "end".
    boot["pei"] = json::parse(in, nullptr, false);
  }
  if (boot["pei"].is_discarded() || !boot["pei"].contains("end"))
    return Refused(kFailed, "PEI phase: its record " + record + " is not readable");
  json& pei = boot["pei"];
  // What measures the host goes to the host object; the runner's other figures stay.
  json host = {{"peiProcessMilliseconds", MillisecondsBetween(peiStart, peiEnd)}};
  if (pei.contains("run")) {
    host["peiMicroseconds"] = pei["run"]["hostMicroseconds"];
    host["peiRecordMicroseconds"] = pei["run"]["recordMicroseconds"];
    pei["run"].erase("hostMicroseconds");
    pei["run"].erase("recordMicroseconds");
  }

  host::nvram::VariableStore nvram;
  // DXE and the written store continue from PEI's store, not from the start store.
  if (nvram.LoadFile(peiNvram, &error) != EFI_SUCCESS)
    return Refused(kFailed, "PEI phase: its NVRAM store: " + error);

  // A copy, so DXE's register writes are added to the top-level list without changing PEI's
  // record.
  json registers = pei["registers"];
  const std::string bootMode = pei["bootMode"].get<std::string>();
  const bool peiReturned = pei["end"]["kind"] == "returned";
  // An S3 resume ends with PEI: the operating system continues at its waking vector.
  const bool s3Resume = peiReturned && bootMode == "0x11";
  boot["dxe"] = nullptr;
  if (!peiReturned) {
    boot["path"] = {
        {"kind", "ended-in-pei"},
        {"text", "PEI " + pei["end"]["text"].get<std::string>() + "; DXE does not run"}};
  } else if (s3Resume) {
    boot["path"] = {{"kind", "s3-resume"},
                    {"text",
                     "S3 resume: PEI hands over to the operating system's waking "
                     "vector; DXE does not run"}};
  } else {
    boot["path"] = {{"kind", "full-boot"}, {"text", "PEI, then DXE"}};
  }
  // Recovery steps are listed when PEI started or ended in recovery mode. The text says "recovery
  // boot" only when PEI ended in it.
  if (pei["startBootMode"] == "0x20" || bootMode == "0x20") {
    boot["path"]["recovery"] = RecoverySteps(pei);
    if (bootMode == "0x20")
      boot["path"]["text"] = "recovery boot: " + boot["path"]["text"].get<std::string>();
  }

  if (options.Debug == "dxe" && (!peiReturned || s3Resume))
    std::fprintf(stderr, "boardsim: --debug dxe: DXE does not run on this boot (%s)\n",
                 boot["path"]["text"].get<std::string>().c_str());
  // The state and the NVRAM store are written together at the end, both or neither.
  std::string stateText;
  uint64_t dxeMicroseconds = 0;
  if (peiReturned && !s3Resume) {
    // The board is read afresh from its description, then its persistent part is replaced by the
    // state PEI wrote.
    std::unique_ptr<host::board::Board> board = MakeBoard(options.Board, &error);
    if (!board) return Refused(kRefused, error);
    if (!board->LoadPersistent(state, &error))
      return Refused(kFailed, "PEI phase: its board state: " + error);
    DxeInputs inputs;
    inputs.ImageDirectory =
        options.Images.empty()
            ? fs::weakly_canonical(fs::path(here) / ".." / BOARDSIM_IMAGES_FOLDER).string()
            : options.Images;
    inputs.Board = board.get();
    inputs.Variables = &nvram;
    inputs.Trace = trace;
    inputs.Emulated = options.Emulated;
    inputs.FirmwareDirectory = firmware;
    inputs.Calls = dxeCalls;
    // AddRegisterWrites adds only the trace records after this index, which are those DXE
    // produced.
    const size_t firstRecord = board->GetTrace().Records().size();
    if (options.Debug == "dxe") {
      board->SetBreakFilter(breakOn);
      // DXE waits for the debugger before RunDxePhase and gives up when an interrupt arrives.
      if (!WaitForDebugger("DXE", [] { return InterruptSignal() != 0; }))
        return Refused(kFailed, "interrupted: nothing written");
    }
    boot["dxe"] = RunDxePhase(inputs);
    // The DXE record must carry "virtualMicroseconds"; it is added to PEI's for the total time.
    dxeMicroseconds = boot["dxe"]["virtualMicroseconds"].get<uint64_t>();
    AddRegisterWrites(board->GetTrace(), firstRecord, &registers);
    // The state to write is the board's persistent part after DXE.
    stateText = board->Persistent().ToJson();
  } else if (!options.State.empty()) {
    // The boot ended in PEI: the state is what PEI left.
    if (host::files::ReadFileLimited(state, host::board::kMaxStateBytes, &stateText, &error) !=
        host::files::ReadResult::Read)
      return Refused(kFailed, "PEI phase: its board state: " + error);
  }
  // Both files are staged before either is committed, so a staging failure leaves the user's store
  // and state as they were.
  host::files::StagedFile stateFile, nvramFile;
  if (!options.State.empty() && !stateFile.Stage(options.State, stateText, &error))
    return Refused(kFailed, error + " (nothing written)");
  if (!options.Nvram.empty() && !nvram.StageFile(options.Nvram, &nvramFile, &error))
    return Refused(kFailed, error + " (nothing written)");
  {
    // A signal waits until both are in place: the pair is never left half from this boot.
    const FatalSignalsHeld held;
    if (!options.State.empty() && !stateFile.Commit(&error)) return Refused(kFailed, error);
    if (!options.Nvram.empty() && !nvramFile.Commit(&error)) return Refused(kFailed, error);
  }
  // Every call in the order given: what it did, or why it did not run.
  if (!options.Calls.empty()) {
    json all = json::array();
    // There is one null slot per call given, and each phase's entries fill the slot of their
    // index.
    for (size_t i = 0; i < options.Calls.size(); ++i) all.push_back(nullptr);
    for (json* phase : {&boot["pei"], &boot["dxe"]}) {
      if (!phase->is_object() || !phase->contains("interfaceCalls")) continue;
      for (json& c : (*phase)["interfaceCalls"])
        if (c.value("index", all.size()) < all.size()) all[c["index"].get<size_t>()] = c;
      phase->erase("interfaceCalls");
    }
    // A DXE call with no entry did not run, so it is recorded with the path text as the reason. A
    // PEI call without an entry stays null.
    for (const calls::Request& r : dxeCalls)
      if (all[r.Index].is_null())
        all[r.Index] = {{"index", r.Index},
                        {"call", r.Fn->Name},
                        {"when", calls::WhenText(r)},
                        {"args", r.Arguments},
                        {"ran", false},
                        {"why", "DXE did not run: " + boot["path"]["text"].get<std::string>()}};
    boot["calls"] = all;
  }
  if (!options.State.empty()) boot["state"] = options.State;
  boot["registers"] = registers;

  // The variables listed are those of the final store, after PEI and any DXE.
  boot["nvram"] = {{"variableCount", nvram.List().size()}, {"variables", VariablesJson(nvram)}};
  if (!options.Nvram.empty()) boot["nvram"]["file"] = options.Nvram;
  json edits = json::array();
  for (const SetupEdit& e : options.Setup) edits.push_back(e.Text);
  boot["setupEdits"] = edits;
  const auto hostEnd = std::chrono::steady_clock::now();
  // DXE's part is 0 when DXE did not run, so the total is then PEI's alone.
  boot["time"] = {
      {"virtualMicroseconds", pei["virtualMicroseconds"].get<uint64_t>() + dxeMicroseconds},
      {"peiVirtualMicroseconds", pei["virtualMicroseconds"].get<uint64_t>()},
      {"dxeVirtualMicroseconds", dxeMicroseconds}};
  host["milliseconds"] = MillisecondsBetween(hostStart, hostEnd);
  boot["host"] = host;
  // SummaryLine reads the record built so far, so it runs after every other field but "road".
  boot["summary"] = SummaryLine(boot);
  if (options.Emulated) boot["road"] = "images under the emulator";
  BootResult result;
  result.Record = std::move(boot);
  return result;
}

}  // namespace boardsim
