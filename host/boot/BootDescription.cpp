#include "BootDescription.h"

#include <algorithm>

#include "FfsFormat.h"
#include "Files.h"
#include "FirmwareFiles.h"
#include "FvReader.h"
#include "Guids.h"

namespace host::boot {

namespace {

namespace fv = formats::fv;

std::vector<std::uint8_t> Depex(std::initializer_list<fv::DepexOp> ops) {
  return fv::EncodeDepex(std::vector<fv::DepexOp>(ops));
}

constexpr fv::DepexOp End{fv::EFI_DEP_END, {}};
constexpr fv::DepexOp And{fv::EFI_DEP_AND, {}};
constexpr fv::DepexOp True{fv::EFI_DEP_TRUE, {}};
fv::DepexOp Push(const EFI_GUID& guid) {
  return {fv::EFI_DEP_PUSH, guid};
}

Part Platform(const char* name, const char* needs) {
  Part p;
  p.Name = name;
  p.Kind = PartKind::Platform;
  p.Entry.Name = name;
  p.Needs = needs;
  return p;
}

Part Component(const char* name, std::vector<std::uint8_t> depex, const char* needs) {
  Part p;
  p.Name = name;
  p.Kind = PartKind::Component;
  p.Entry = {name, {}, std::move(depex)};
  p.Needs = needs;
  return p;
}

const UINT32 PointMarker = 0;

constexpr EFI_PEI_PPI_DESCRIPTOR PointDescriptor(const EFI_GUID& guid) {
  return {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid,
          const_cast<UINT32*>(&PointMarker)};
}

const EFI_PEI_PPI_DESCRIPTOR WarmResetCheckPoint = PointDescriptor(WarmResetCheckPpiGuid);
const EFI_PEI_PPI_DESCRIPTOR SaInitDonePoint = PointDescriptor(SaInitDonePpiGuid);
const EFI_PEI_PPI_DESCRIPTOR EndOfPeiPoint = PointDescriptor(EFI_PEI_END_OF_PEI_PHASE_PPI_GUID);

Part Point(const char* name, const EFI_PEI_PPI_DESCRIPTOR& installs, std::vector<std::uint8_t> depex,
           bool atEnd, const char* needs) {
  Part p;
  p.Name = name;
  p.Kind = PartKind::Point;
  p.Entry = {name, {}, std::move(depex), atEnd};
  p.Installs = &installs;
  p.Needs = needs;
  return p;
}

// The modules of one volume, in volume order, with their expressions from the module table.
void AddModules(fv::VolumeKind volume, std::vector<Part>* parts) {
  for (const fv::FirmwareFile& f : fv::FirmwareFiles()) {
    if (f.Volume != volume) continue;
    Part p;
    p.Name = f.Name;
    p.Kind = PartKind::Module;
    p.Entry = {f.Name, f.FileGuid, fv::EncodeDepex(f.Depex)};
    p.Needs = "the board's registers, through the module's primitives";
    parts->push_back(std::move(p));
  }
}

// The files of the phase's type in the volumes a board adds, after this system's modules.
void AddExtraVolumes(fv::VolumeKind phase, const BootChanges& changes,
                     const std::vector<Part>& parts, std::vector<Part>* added, std::string* error) {
  const std::uint8_t type =
      phase == fv::VolumeKind::Pei ? fv::EFI_FV_FILETYPE_PEIM : fv::EFI_FV_FILETYPE_DRIVER;
  const std::uint8_t depexType =
      phase == fv::VolumeKind::Pei ? fv::EFI_SECTION_PEI_DEPEX : fv::EFI_SECTION_DXE_DEPEX;
  const auto refuse = [&](const std::string& why) {
    if (error != nullptr && error->empty()) *error = why;
  };
  std::vector<EFI_GUID> seen;
  for (std::size_t v = 0; v < changes.ExtraVolumes.size(); ++v) {
    const std::string& path = changes.ExtraVolumes[v];
    const std::string key = "firmware.extraVolumes[" + std::to_string(v) + "]: " + path;
    if (path.empty() || path.front() != '/') {
      refuse(key + ": not resolved against a description file");
      return;
    }
    std::string text;
    std::string why;
    if (host::files::ReadFileLimited(path, kMaxExtraVolumeBytes, &text, &why) !=
        host::files::ReadResult::Read) {
      refuse("firmware.extraVolumes[" + std::to_string(v) + "]: " + why);
      return;
    }
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const fv::ReadResult read = fv::ReadVolume(bytes);
    if (!read.Volume) {
      refuse(key + ": not a firmware volume: " + read.Error);
      return;
    }
    const std::string volumeName = path.substr(path.rfind('/') + 1);
    for (const fv::FileInfo& f : read.Volume->Files) {
      const fv::FirmwareFile* own = fv::FindFirmwareFile(f.Name);
      if (f.Type != type) {
        if (own != nullptr && own->Volume == phase)
          refuse(key + ": holds " + own->Name + " as a file of another type");
        continue;
      }
      if (std::find(seen.begin(), seen.end(), f.Name) != seen.end()) {
        refuse(key + ": file " + fv::GuidText(f.Name) + " is in two of the added volumes");
        return;
      }
      seen.push_back(f.Name);
      Part p;
      p.Kind = PartKind::Module;
      p.Volume = volumeName;
      p.Name = own != nullptr ? own->Name : !f.UiName.empty() ? f.UiName : fv::GuidText(f.Name);
      if (own != nullptr && own->Volume != phase) {
        refuse(key + ": holds " + own->Name + " in the wrong phase's file type");
        return;
      }
      if (own != nullptr && std::any_of(parts.begin(), parts.end(), [&](const Part& q) {
            return q.Kind == PartKind::Module && q.Name == own->Name;
          })) {
        refuse(key + ": holds " + own->Name +
               ", which the boot's own volume holds too (leave it out there: firmware.leaveOut)");
        return;
      }
      std::vector<std::uint8_t> depex;
      for (const fv::SectionInfo& s : f.Sections)
        if (s.Type == depexType)
          depex.assign(bytes.begin() + s.DataOffset, bytes.begin() + s.Offset + s.Size);
      p.Entry = {p.Name, f.Name, std::move(depex)};
      p.Entry.Runnable = own != nullptr;
      p.Needs = own != nullptr ? "the board's registers, through the module's primitives"
                               : "nothing here can run it";
      added->push_back(std::move(p));
    }
  }
}

std::vector<Part> Without(std::vector<Part> parts, const BootChanges& changes, std::string* error) {
  for (const std::string& name : changes.LeaveOut) {
    const auto it = std::find_if(parts.begin(), parts.end(), [&](const Part& p) {
      return p.Name == name && p.Kind == PartKind::Module;
    });
    if (it != parts.end())
      parts.erase(it);
    else if (fv::FindFirmwareFile(name) == nullptr && error != nullptr)
      *error = "firmware.leaveOut: no module " + name + " to leave out";
  }
  return parts;
}

// The phase's parts with the board's changes: modules left out, then the added volumes' files
// after the last of this system's modules.
std::vector<Part> WithChanges(std::vector<Part> parts, fv::VolumeKind phase,
                              const BootChanges& changes, std::string* error) {
  parts = Without(std::move(parts), changes, error);
  std::vector<Part> added;
  AddExtraVolumes(phase, changes, parts, &added, error);
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].Kind == PartKind::Module || parts[i].Kind == PartKind::Platform) at = i + 1;
  parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  return parts;
}

}  // namespace

const char* ToString(PartKind kind) {
  switch (kind) {
    case PartKind::Module:
      return "module";
    case PartKind::Component:
      return "component";
    case PartKind::Point:
      return "point";
    case PartKind::Platform:
      return "platform";
  }
  return "?";
}

BootChanges ChangesOf(const host::board::MachineDescription& machine) {
  BootChanges c;
  c.LeaveOut = machine.leaveOut;
  c.ExtraVolumes = machine.extraVolumes;
  c.Watchdog = machine.components.watchdog;
  c.VariablePpi = machine.components.variablePpi;
  c.Capsule = machine.components.capsule;
  c.BoardInfo = machine.components.boardInfo;
  c.SmmRuntimeTable = machine.components.smmRuntimeTable;
  c.UsbStack = machine.components.usbStack;
  return c;
}

std::string RoleOf(const std::string& partName) {
  return partName.substr(0, partName.find('.'));
}

std::vector<Part> PeiPhase(const BootChanges& changes, std::string* error) {
  std::vector<Part> parts;
  // Before any module runs: the PEI foundation's read-only variable service over the NVRAM
  // store, and the platform's watchdog component.
  if (changes.VariablePpi)
    parts.push_back(Platform("VariablePpi", "the NVRAM store (components.variablePpi)"));
  if (changes.Watchdog)
    parts.push_back(
        Platform("Watchdog", "the watchdog's status answer (components.watchdogStatus)"));
  AddModules(fv::VolumeKind::Pei, &parts);
  // The silicon vendor's PCH code reads the platform information and the SMBus policy that
  // PchEarlyInit publishes.
  parts.push_back(Component("PchSilicon", Depex({Push(PchPlatformInfoPpiGuid), End}),
                            "nothing: it reads what PchEarlyInit published"));
  // The platform's storage driver opens both legacy channels through PchEarlyInit's PPI.
  parts.push_back(Component("StorageDriver", Depex({Push(IdeChannelEnablePpiGuid), End}),
                            "the IDE decode of the PCH"));
  // The capsule code: a capsule left for the flash update turns the boot into a flash-update
  // boot once the boot mode is decided (a recovery boot stays one).
  if (changes.Capsule)
    parts.push_back(Component("CapsuleUpdate",
                              Depex({Push(EFI_PEI_MASTER_BOOT_MODE_PPI_GUID), End}),
                              "a capsule waiting (components.capsule)"));
  // The warm-reset check, once the boot mode is decided.
  parts.push_back(Point("WarmResetCheckPpi", WarmResetCheckPoint,
                        Depex({Push(EFI_PEI_MASTER_BOOT_MODE_PPI_GUID), End}), false,
                        "nothing"));
  // The silicon vendor's memory code: runs on SaEarlyInit's policy after the warm-reset check,
  // then installs permanent memory.
  parts.push_back(Component(
      "MemoryInit",
      Depex({Push(SaMemoryInitPolicyPpiGuid), Push(WarmResetCheckPpiGuid), And, End}),
      "the memory errors it meets (components.memoryErrors)"));
  // System-agent initialisation is done once memory is there.
  parts.push_back(Point("SaInitDonePpi", SaInitDonePoint,
                        Depex({Push(EFI_PEI_MEMORY_DISCOVERED_PPI_GUID), End}), false, "nothing"));
  // The platform's PCI enumeration step, once the system agent's initialisation is done: each
  // bridge with a card present gets a secondary bus before the end of PEI.
  parts.push_back(Component("PciBusNumbers", Depex({Push(SaInitDonePpiGuid), End}),
                            "the presence-detect state of the graphics and root ports"));
  // The hand-over to DXE ends PEI when nothing else is ready, on permanent memory.
  parts.push_back(Point("EFI_PEI_END_OF_PEI_PHASE_PPI", EndOfPeiPoint,
                        Depex({Push(EFI_PEI_MEMORY_DISCOVERED_PPI_GUID), End}), true, "nothing"));
  return WithChanges(std::move(parts), fv::VolumeKind::Pei, changes, error);
}

std::vector<Part> DxePhase(const BootChanges& changes, std::string* error) {
  using Moment = host::board::MachineDescription::UsbMoment;
  std::vector<Part> parts;
  // The SMM core publishes its runtime services in the SMM configuration table, and the
  // board-support component installs its board-information protocol, before the drivers.
  if (changes.SmmRuntimeTable)
    parts.push_back(Platform("SmmRuntimeTable", "nothing (components.smmRuntimeTable)"));
  if (changes.BoardInfo)
    parts.push_back(Platform("BoardInfo", "the board's SMBIOS strings (smbios)"));
  // The USB driver's installations of its protocol at one moment, numbered over the phase.
  unsigned usbInstallations = 0;
  const auto usbAt = [&](Moment moment) {
    for (const Moment m : changes.UsbStack) {
      if (m != moment) continue;
      ++usbInstallations;
      const std::string name =
          usbInstallations == 1 ? "UsbDriver" : "UsbDriver." + std::to_string(usbInstallations);
      parts.push_back(Component(name.c_str(), Depex({True, End}), "nothing"));
    }
  };
  usbAt(Moment::BeforeDrivers);
  AddModules(fv::VolumeKind::Dxe, &parts);
  // The platform's parts that meet the drivers later in DXE, after them in the list: the setup
  // code, the USB driver (whose protocol PortExclusionList waits for) and the SMM code of the
  // fixed-boot-order feature. Each looks for what it needs itself and reports its absence.
  usbAt(Moment::BeforeSetup);
  parts.push_back(Component("SetupStore", Depex({True, End}), "nothing"));
  usbAt(Moment::AfterSetup);
  parts.push_back(Component("FboSmmCaller", Depex({True, End}), "nothing"));
  usbAt(Moment::Last);
  return WithChanges(std::move(parts), fv::VolumeKind::Dxe, changes, error);
}

bool CheckChanges(const BootChanges& changes, std::string* error) {
  std::string why;
  PeiPhase(changes, &why);
  if (why.empty()) DxePhase(changes, &why);
  if (!why.empty() && error != nullptr) *error = why;
  return why.empty();
}

Dispatchable DispatchEntries(const std::vector<Part>& parts) {
  Dispatchable d;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].Kind == PartKind::Platform) continue;
    d.Entries.push_back(parts[i].Entry);
    d.PartOf.push_back(i);
  }
  return d;
}

}  // namespace host::boot
