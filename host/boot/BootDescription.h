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
#include "Machine.h"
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
  std::string Volume;  // a module from a volume the board adds: that volume's file name
};

// What a board or scenario changes in the boot: modules left out of this system's volumes,
// volumes added after them (absolute paths of volume files), the platform's parts that are
// absent, and where the USB driver installs its protocol.
struct BootChanges {
  std::vector<std::string> LeaveOut;
  std::vector<std::string> ExtraVolumes;
  bool Watchdog = true;         // PEI: the platform's watchdog PPI
  bool VariablePpi = true;      // PEI: the read-only variable PPI
  bool Capsule = false;         // PEI: a capsule waits, and the capsule code runs
  bool BoardInfo = true;        // DXE: BoardInfoProtocol
  bool SmmRuntimeTable = true;  // DXE: the SMM core's runtime-services table
  // DXE: each installation of the USB driver's protocol, in order. The first is the part
  // "UsbDriver", the later ones "UsbDriver.2", "UsbDriver.3" ...
  std::vector<host::board::MachineDescription::UsbMoment> UsbStack = {
      host::board::MachineDescription::UsbMoment::AfterSetup};
};

// The changes a board description asks for.
BootChanges ChangesOf(const host::board::MachineDescription& machine);

// Most bytes of a volume file a board adds (a flash part's size).
inline constexpr std::size_t kMaxExtraVolumeBytes = 16u << 20;

// The parts of each phase in dispatch-list order (volume order for the modules). Platform parts
// come first. Modules left out are not listed, nor are absent platform parts; a name in
// LeaveOut that is no module of the system sets *error.
//
// Each extra volume is read whole and checked as a dispatcher would (formats/FvReader.h); its
// files of the phase's type (PEIM in PEI, DRIVER in DXE) follow this system's modules, in
// volume order, with the expression of their own depex section (none: ready at once). A file
// that is a module of this system runs as that module runs on the road (its host build, or its
// image of this build on the images road: the volume gives where it sits and when it is ready);
// it may not also be in the boot's own volume (leave it out there), nor in two volumes. Any
// other file is considered by the dispatcher but cannot run (DispatchEntry::Runnable). A volume
// that cannot be read, is damaged, or holds such a clash sets *error.
std::vector<Part> PeiPhase(const BootChanges& changes = {}, std::string* error = nullptr);
std::vector<Part> DxePhase(const BootChanges& changes = {}, std::string* error = nullptr);

// Whether both phases can be built with these changes (every name left out is a module, every
// added volume reads and fits); false with the first reason otherwise.
bool CheckChanges(const BootChanges& changes, std::string* error);

// The name of a part without its installation number ("UsbDriver.2" -> "UsbDriver").
std::string RoleOf(const std::string& partName);

// The dispatch entries of the parts that the dispatcher runs (all but Platform ones), in order,
// with the index of their part.
struct Dispatchable {
  std::vector<formats::fv::DispatchEntry> Entries;
  std::vector<std::size_t> PartOf;
};
Dispatchable DispatchEntries(const std::vector<Part>& parts);

}  // namespace host::boot
