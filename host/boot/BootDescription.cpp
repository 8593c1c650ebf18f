#include "BootDescription.h"

#include <algorithm>

#include "FfsFormat.h"
#include "FirmwareFiles.h"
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

std::vector<Part> PeiPhase(const BootChanges& changes, std::string* error) {
  std::vector<Part> parts;
  // The platform's watchdog component is there before any module runs.
  parts.push_back(Platform("Watchdog", "the watchdog's status answer (components.watchdogStatus)"));
  AddModules(fv::VolumeKind::Pei, &parts);
  // The silicon vendor's PCH code reads the platform information and the SMBus policy that
  // PchEarlyInit publishes.
  parts.push_back(Component("PchSilicon", Depex({Push(PchPlatformInfoPpiGuid), End}),
                            "nothing: it reads what PchEarlyInit published"));
  // The platform's storage driver opens both legacy channels through PchEarlyInit's PPI.
  parts.push_back(Component("StorageDriver", Depex({Push(IdeChannelEnablePpiGuid), End}),
                            "the IDE decode of the PCH"));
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
  // The hand-over to DXE ends PEI when nothing else is ready, on permanent memory.
  parts.push_back(Point("EFI_PEI_END_OF_PEI_PHASE_PPI", EndOfPeiPoint,
                        Depex({Push(EFI_PEI_MEMORY_DISCOVERED_PPI_GUID), End}), true, "nothing"));
  return Without(std::move(parts), changes, error);
}

std::vector<Part> DxePhase(const BootChanges& changes, std::string* error) {
  std::vector<Part> parts;
  // The board-support component installs its board-information protocol before the drivers.
  parts.push_back(Platform("BoardInfo", "the board's SMBIOS strings (smbios)"));
  AddModules(fv::VolumeKind::Dxe, &parts);
  // The platform's parts that meet the drivers later in DXE, after them in the list: the setup
  // code, the USB driver (whose protocol PortExclusionList waits for) and the SMM code of the
  // fixed-boot-order feature. Each looks for what it needs itself and reports its absence.
  parts.push_back(Component("SetupStore", Depex({True, End}), "nothing"));
  parts.push_back(Component("UsbDriver", Depex({True, End}), "nothing"));
  parts.push_back(Component("FboSmmCaller", Depex({True, End}), "nothing"));
  return Without(std::move(parts), changes, error);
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
