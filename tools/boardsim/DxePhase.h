// The DXE phase of a simulated boot, in the 64-bit world: the DXE core dispatches the parts of the
// boot description (host/boot), the drivers of the DXE volume and the platform's later parts, by
// their dependency expressions, with the NVRAM store that PEI left and a board brought up from
// PEI's persistent state.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "DxeCore.h"
#include "InterfaceCalls.h"
#include "Trace.h"
#include "VariableStore.h"

namespace boardsim {

struct DxeInputs {
  std::string ImageDirectory;  // where <Module>.so lives
  host::board::Board* Board = nullptr;
  host::nvram::VariableStore* Variables = nullptr;
  std::optional<host::board::TraceFilter> Trace;
  // The drivers' PE32+ images (<Module>.efi in FirmwareDirectory) under the emulator instead
  // of their host images.
  bool Emulated = false;
  std::string FirmwareDirectory;
  // Protocol functions to call (InterfaceCalls.h), in the order given: after their driver or
  // component, or at the end of the phase (after the factory defaults).
  std::vector<calls::Request> Calls;
  // Called with the DXE core before the first driver runs (fault injection) and after the last
  // (its call log); either may be empty.
  std::function<void(host::dxe::DxeCore&)> Prepare, Inspect;
};

// Installs the board's BoardInfoProtocol, runs the drivers and returns the record of what each
// did: {"drivers": [...], "boardInfo": {...}, "defaults": [...], ...}. A driver whose image file
// is absent is reported as not built. A driver that resets or powers off the board ends the
// phase: the drivers after it do not run. When all returned, the factory defaults are asked of
// VarDefaultsProtocol ("defaults"; null without that protocol or after a phase end). With calls,
// "interfaceCalls" says what each did (or why it did not run).
nlohmann::json RunDxePhase(const DxeInputs& inputs);

}  // namespace boardsim
