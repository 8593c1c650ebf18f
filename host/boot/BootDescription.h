// The boot as data: what runs in each phase of a simulated boot and when. The modules of the
// firmware volumes (their host builds are described by the same module table: file GUID and
// dependency expression), and around them the platform's parts that stand in for firmware
// outside this system, each with its own dependency expression or trigger, and what it needs
// of the board. The PEI foundation and the DXE core dispatch these parts by their expressions
// (formats/Dispatcher.h); every program that boots (the simulator on both roads, bench, the
// fault sweeps, the whole-phase fuzz harnesses, the image differential check) takes its phases
// from here and only says how each named part is run on its road.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Base.h"
#include "Dispatcher.h"
#include "PiPei.h"

namespace host::boot {

enum class PartKind {
  Module,     // a module of this system, from its volume
  Component,  // a stand-in for firmware outside this system
  Point,      // a PPI the platform installs when the phase reaches that point
  Platform,   // installed by the platform before the dispatcher starts (not a dispatched part)
};

const char* ToString(PartKind kind);  // "module", "component", "point", "platform"

struct Part {
  std::string Name;  // the module's name, or the part's ("PchSilicon", "WarmResetCheckPpi")
  PartKind Kind = PartKind::Component;
  formats::fv::DispatchEntry Entry;  // name, file GUID, expression, at the dispatch's end
  // A Point: the descriptor of the PPI it installs. Only its arrival matters: the interface is a
  // constant marker, and the descriptor stays valid for the program's life, as the PEI
  // foundation requires.
  const EFI_PEI_PPI_DESCRIPTOR* Installs = nullptr;
  std::string Needs;                   // what it needs of the board, in words
};

// What a board or scenario changes in the boot: modules left out of the volumes.
struct BootChanges {
  std::vector<std::string> LeaveOut;
};

// The parts of each phase in dispatch-list order (volume order for the modules). Platform parts
// come first. Modules left out are not listed; a name in LeaveOut that is no module of the
// system sets *error.
std::vector<Part> PeiPhase(const BootChanges& changes = {}, std::string* error = nullptr);
std::vector<Part> DxePhase(const BootChanges& changes = {}, std::string* error = nullptr);

// The dispatch entries of the parts that the dispatcher runs (all but Platform ones), in order,
// with the index of their part.
struct Dispatchable {
  std::vector<formats::fv::DispatchEntry> Entries;
  std::vector<std::size_t> PartOf;
};
Dispatchable DispatchEntries(const std::vector<Part>& parts);

}  // namespace host::boot
