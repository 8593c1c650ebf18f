/*
 * Loads x86-64 PE driver images into guest memory and gives them guest copies of the DXE core's
 * host tables. MirrorTable swaps each host function pointer in a table for a trap stub that
 * forwards the call to the host function. Optional after-hooks fix up results: interface pointers
 * become guest copies, the SMST is refreshed, and the board configuration block is shadowed. Build
 * runs lazily on first need and reads core_, so Attach must come first. Event notifications
 * registered by images are routed back into guest code through EventThunk, which reaches the
 * instance through active_.
 */
#include "DxeImages.h"

#include "Routines.h"

#include <link.h>

#include <cstring>

#include "BoardInfoProtocol.h"
#include "DevicePath.h"
#include "Guids.h"
#include "SmmBase.h"
#include "UefiLoadedImage.h"
#include "UsbStackProtocol.h"

namespace host::emu {

// EventThunk is a plain function, so it reaches the instance through this pointer. The constructor
// sets it, and the destructor clears it only if it still points here.
DxeImages* DxeImages::active_ = nullptr;

namespace {

// Reinterprets a guest address as a host pointer. This file reads and writes through such pointers
// directly.
void* P(uint64_t guest) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(guest));
}

uint64_t U(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Callback for dl_iterate_phdr. The main program is the entry with an empty name, so shared
// libraries are skipped. Its executable PT_LOAD ranges are relocated by dlpi_addr. Returning 0
// keeps the iteration going.
int AddCodeSegments(dl_phdr_info* info, size_t, void* out) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != 0) return 0;  // the program only
  auto* ranges = static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& h = info->dlpi_phdr[i];
    if (h.p_type == PT_LOAD && (h.p_flags & PF_X))
      ranges->push_back({info->dlpi_addr + h.p_vaddr, info->dlpi_addr + h.p_vaddr + h.p_memsz});
  }
  return 0;
}

// Every service is called with ten argument slots: by the Microsoft x64 convention the callee
// reads those it has, and the caller cleans up, so a service of fewer arguments (or a variadic
// one, whose arguments go the same way) is called correctly.
// The board configuration block that BoardInfoProtocol.GetBoardConfig hands out.
constexpr size_t kConfigBlockSize = 512;

using Service = uint64_t(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t, uint64_t, uint64_t);

}  // namespace

// Collects the program's code ranges at construction; MirrorTable later uses them to decide which
// table words are functions.
DxeImages::DxeImages(GuestMemory& memory) : memory_(memory), cpu_(Cpu::Mode::X64, memory) {
  active_ = this;
  dl_iterate_phdr(&AddCodeSegments, &hostCode_);
  // Calls into the images are spans of their routines.
  cpu_.SetRoutineNamer([this](uint64_t address, std::string* module, std::string* routine) {
    // A linear search over every loaded copy; an address outside them all gives the call no span.
    for (const Copy& c : copies_)
      if (address >= c.Image.Base && address < c.Image.Base + c.Image.Size) {
        *module = ModuleOf(c.Image);
        *routine = FunctionAt(c.Image, address);
        return true;
      }
    return false;
  });
}

DxeImages::~DxeImages() {
  if (active_ == this) active_ = nullptr;
}

// Any 8-byte value inside the program's executable segments counts as a host function.
bool DxeImages::HostCode(uint64_t value) const {
  for (const auto& [begin, end] : hostCode_)
    if (value >= begin && value < end) return true;
  return false;
}

// With a folder set, a path becomes that folder plus the stem with .efi appended; for example,
// "drivers/UsbDxe.inf" with folder "out" gives "out/UsbDxe.efi". With no folder the name is
// returned unchanged.
std::string DxeImages::ImageFileFor(const std::string& file) const {
  if (folder_.empty()) return file;
  const size_t slash = file.find_last_of('/');
  std::string stem = file.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = stem.find_last_of('.');
  if (dot != std::string::npos) stem.resize(dot);
  return folder_ + "/" + stem + ".efi";
}

std::shared_ptr<host::dxe::ImageRunner> DxeImages::Runner() {
  auto runner = std::make_shared<host::dxe::ImageRunner>();
  runner->Load = [this](const std::string& file, bool smram, host::dxe::ImageRunner::Mapping* out,
                        std::string* error) {
    LoadedImage image;
    // A failed load leaves copies_ untouched and returns false with the loader's error.
    if (!LoadPeImage(ImageFileFor(file), 0x8664, memory_, &image, error, smram)) return false;
    copies_.push_back({image, smram});
    *out = {image.Base, image.Size, image.Entry};
    return true;
  };
  runner->Start = [this](const host::dxe::ImageRunner::Mapping& image, EFI_HANDLE handle,
                         EFI_SYSTEM_TABLE*) {
    host::stack::Own(reinterpret_cast<const void*>(uintptr_t(image.Entry)), "",
                     host::stack::RoutineKind::EntryPoint);
    // The entry point gets the image handle and the guest system table, which is built on this
    // first use if needed.
    return EFI_STATUS(cpu_.Call(image.Entry, {U(handle), GuestSystemTable()}));
  };
  runner->AllocatePool = [this](UINTN size) { return P(memory_.AllocPool(size)); };
  runner->FreePool = [](VOID*) {};  // guest pool is not reused
  return runner;
}

void DxeImages::Attach(host::dxe::DxeCore& core) {
  core_ = &core;
}

uint64_t DxeImages::GuestSystemTable() {
  if (systemTable_ == 0) Build();
  return systemTable_;
}

// The stub reads the host slot when called, not when created, so a later change to that table
// entry is followed. The result is stored first so the after-hook can replace it with SetResult.
uint64_t DxeImages::Forward(const void* host, size_t offset, const std::string& name, After after) {
  const auto* slot = reinterpret_cast<const uint64_t*>(static_cast<const uint8_t*>(host) + offset);
  return cpu_.AddTrap(name, [slot, after](Cpu& c) {
    const auto service = reinterpret_cast<Service>(static_cast<uintptr_t>(*slot));
    const uint64_t result = service(c.Arg(0), c.Arg(1), c.Arg(2), c.Arg(3), c.Arg(4), c.Arg(5),
                                    c.Arg(6), c.Arg(7), c.Arg(8), c.Arg(9));
    c.SetResult(result);
    if (after) after(c, result);
    return c.Result();
  });
}

// Copies the whole table, then replaces each 8-byte word that points at host code with a stub
// named by table and offset, such as "BootServices+24". Other words, including data pointers, are
// copied as they are. A hook is used only at an offset that holds a host function.
uint64_t DxeImages::MirrorTable(const void* host, size_t size, const std::string& name,
                                const std::map<size_t, After>& after) {
  const uint64_t guest = memory_.AllocTable(size);
  std::memcpy(P(guest), host, size);
  for (size_t offset = 0; offset + 8 <= size; offset += 8) {
    uint64_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(host) + offset, 8);
    if (!HostCode(value)) continue;
    const auto hook = after.find(offset);
    const uint64_t stub = Forward(host, offset, name + "+" + std::to_string(offset),
                                  hook == after.end() ? After() : hook->second);
    std::memcpy(P(guest + offset), &stub, 8);
  }
  return guest;
}

// Copies the UTF-16 text with its terminator: "Ab" takes 6 bytes, 2-aligned. A null text gives 0.
uint64_t DxeImages::GuestString(const CHAR16* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  const uint64_t guest = memory_.AllocTable(2 * (n + 1), 2);
  std::memcpy(P(guest), text, 2 * (n + 1));
  return guest;
}

// Walks nodes by the little-endian length in bytes 2 and 3 up to and including the end node (type
// 0x7F, subtype 0xFF). A length under 4 counts as 4 so the walk still advances. For example, a
// 24-byte node plus the end node copies 28 bytes.
uint64_t DxeImages::GuestDevicePath(const void* path) {
  const auto* p = static_cast<const UINT8*>(path);
  size_t size = 0;
  for (;;) {
    const size_t length = p[size + 2] | p[size + 3] << 8;
    const bool end = p[size] == 0x7F && p[size + 1] == 0xFF;
    size += length < 4 ? 4 : length;
    if (end) break;
  }
  const uint64_t guest = memory_.AllocTable(size, 1);
  std::memcpy(P(guest), p, size);
  return guest;
}

// Runs after a service that stores a host interface pointer through the image's out argument and
// replaces it with its guest counterpart. Nothing changes on an error status, or when the out
// pointer, the interface or the GUID is null, or when the interface is already in guest memory.
void DxeImages::TranslateInterfaceOut(Cpu& c, unsigned guidArg, unsigned outArg, uint64_t status) {
  const uint64_t out = c.Checked(c.Arg(outArg), 8, "Interface");
  if (EFI_ERROR(status) || out == 0) return;
  void* host = *static_cast<void**>(P(out));
  const uint64_t guid = c.Checked(c.Arg(guidArg), 16, "Protocol");
  if (host == nullptr || guid == 0 || memory_.Contains(U(host))) return;
  const uint64_t guest = GuestInterface(*static_cast<const EFI_GUID*>(P(guid)), host);
  std::memcpy(P(out), &guest, 8);
}

// Results are cached by host pointer, so one interface always maps to the same guest copy. Build
// runs first because smmBase_ and systemTable_ must exist.
uint64_t DxeImages::GuestInterface(const EFI_GUID& guid, const void* host) {
  if (host == nullptr) return 0;
  if (memory_.Contains(U(host))) return U(host);
  if (systemTable_ == 0) Build();
  const auto found = interfaces_.find(host);
  if (found != interfaces_.end()) return found->second;
  uint64_t guest = 0;
  if (host == core_->SmmBase()) {
    guest = smmBase_;
  } else if (guid == EFI_LOADED_IMAGE_PROTOCOL_GUID) {
    const auto* li = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(host);
    guest = memory_.AllocTable(sizeof(EFI_LOADED_IMAGE_PROTOCOL));
    auto* copy = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(P(guest));
    *copy = *li;
    copy->SystemTable = static_cast<EFI_SYSTEM_TABLE*>(P(systemTable_));
    copy->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(
        li->FilePath ? P(GuestDevicePath(li->FilePath)) : nullptr);
    copy->Unload = nullptr;
  } else if (guid == EFI_DEVICE_PATH_PROTOCOL_GUID ||
             guid == EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID) {
    guest = GuestDevicePath(host);
  } else if (guid == UsbStackProtocolGuid) {
    // The USB driver's protocol (a host stand-in): PortExclusionList hands it the skip table.
    guest = MirrorTable(host, sizeof(UsbStackProtocol), "UsbStack");
  } else if (guid == BoardInfoProtocolGuid) {
    const auto* info = static_cast<const BoardInfoProtocol*>(host);
    guest =
        MirrorTable(host, sizeof(BoardInfoProtocol), "BoardInfo",
                    {{offsetof(BoardInfoProtocol, GetBoardConfig), [this](Cpu& c, uint64_t block) {
                        // The configuration block is host memory: the image gets a guest
                        // copy, written back by SyncBack.
                        if (block == 0) return;
                        // A block that was handed out before gets the same guest copy again, so
                        // the image's earlier writes are kept.
                        for (const Shadow& s : shadows_)
                          if (U(s.Host) == block) return c.SetResult(s.Guest);
                        const uint64_t guest = memory_.AllocTable(kConfigBlockSize);
                        std::memcpy(P(guest), P(block), kConfigBlockSize);
                        shadows_.push_back({P(block), guest, kConfigBlockSize});
                        c.SetResult(guest);
                      }}});
    // The guest copy still holds the host Reader pointer, so it is replaced with a mirrored
    // SmbiosReader table.
    if (info->Reader != nullptr) {
      const uint64_t reader = MirrorTable(info->Reader, sizeof(SmbiosReader), "SmbiosReader");
      std::memcpy(P(guest + offsetof(BoardInfoProtocol, Reader)), &reader, 8);
    }
  } else {
    // An interface of the core's that no image calls: an empty one.
    guest = memory_.AllocTable(64);
  }
  interfaces_[host] = guest;
  return guest;
}

// Copies each guest shadow back over its host block; until this runs, the host does not see the
// image's writes to the configuration block.
void DxeImages::SyncBack() {
  for (const Shadow& s : shadows_) std::memcpy(s.Host, P(s.Guest), s.Size);
}

// This is the host-side notify function for image events: the box holds the image's notify
// function and context, which run through the processor.
void EFIAPI DxeImages::EventThunk(EFI_EVENT event, VOID* context) {
  const auto* box = static_cast<const EventBox*>(context);
  host::stack::Own(reinterpret_cast<const void*>(uintptr_t(box->Function)), "",
                   host::stack::RoutineKind::Callback);
  active_->cpu_.Call(box->Function, {U(event), box->Context});
}

// Allocates a new guest configuration array on every call and copies the host entries. The SMM
// runtime services entry is redirected to its guest mirror, and other vendor tables keep their
// host pointers.
void DxeImages::RefreshSmst() {
  const EFI_SMM_SYSTEM_TABLE* host = core_->Smst();
  auto* guest = static_cast<EFI_SMM_SYSTEM_TABLE*>(P(smst_));
  guest->NumberOfTableEntries = host->NumberOfTableEntries;
  if (host->NumberOfTableEntries == 0 || host->SmmConfigurationTable == nullptr) {
    guest->SmmConfigurationTable = nullptr;
    return;
  }
  const size_t bytes = sizeof(EFI_CONFIGURATION_TABLE) * host->NumberOfTableEntries;
  auto* table = static_cast<EFI_CONFIGURATION_TABLE*>(P(memory_.AllocTable(bytes)));
  for (UINTN i = 0; i < host->NumberOfTableEntries; ++i) {
    table[i] = host->SmmConfigurationTable[i];
    if (table[i].VendorTable == core_->SmmRuntimeServices()) table[i].VendorTable = P(smmRuntime_);
  }
  guest->SmmConfigurationTable = table;
}

// The order matters. The SMM runtime mirror must exist before RefreshSmst uses smmRuntime_. The
// SMST must exist before the SmmBase hooks write smst_. The system table comes last, since it
// points at the mirrors.
void DxeImages::Build() {
  host::dxe::DxeCore& core = *core_;
  const After none;
  // Boot services: located and handled interfaces come back as guest copies; notification
  // functions of events become host thunks.
  const auto interfaceOut = [this](unsigned guidArg, unsigned outArg) {
    return [this, guidArg, outArg](Cpu& c, uint64_t status) {
      TranslateInterfaceOut(c, guidArg, outArg, status);
    };
  };
  bootServices_ = MirrorTable(core.BootServices(), sizeof(EFI_BOOT_SERVICES), "BootServices",
                              {{offsetof(EFI_BOOT_SERVICES, HandleProtocol), interfaceOut(1, 2)},
                               {offsetof(EFI_BOOT_SERVICES, OpenProtocol), interfaceOut(1, 2)},
                               {offsetof(EFI_BOOT_SERVICES, LocateProtocol), interfaceOut(0, 2)}});
  // CreateEvent and CreateEventEx get their own stubs in place of the mirrored ones. These stubs
  // call the host table's functions directly and swap an image's notify function for EventThunk.
  for (size_t offset :
       {offsetof(EFI_BOOT_SERVICES, CreateEvent), offsetof(EFI_BOOT_SERVICES, CreateEventEx)}) {
    const EFI_BOOT_SERVICES* bs = core.BootServices();
    const bool ex = offset == offsetof(EFI_BOOT_SERVICES, CreateEventEx);
    const uint64_t stub =
        cpu_.AddTrap(ex ? "CreateEventEx" : "CreateEvent", [this, bs, ex](Cpu& c) {
          uint64_t notify = c.Arg(2), context = c.Arg(3);
          if (notify != 0) {
            // Each box is owned by events_, so the context pointer handed to the core stays valid
            // for as long as this object lives.
            events_.push_back(std::make_unique<EventBox>(EventBox{notify, context}));
            notify = U(reinterpret_cast<const void*>(&EventThunk));
            context = U(events_.back().get());
          }
          if (ex)
            return uint64_t(bs->CreateEventEx(
                UINT32(c.Arg(0)), EFI_TPL(c.Arg(1)), reinterpret_cast<EFI_EVENT_NOTIFY>(notify),
                P(context), static_cast<const EFI_GUID*>(P(c.Arg(4))),
                static_cast<EFI_EVENT*>(P(c.Checked(c.Arg(5), 8, "Event")))));
          return uint64_t(bs->CreateEvent(
              UINT32(c.Arg(0)), EFI_TPL(c.Arg(1)), reinterpret_cast<EFI_EVENT_NOTIFY>(notify),
              P(context), static_cast<EFI_EVENT*>(P(c.Checked(c.Arg(4), 8, "Event")))));
        });
    std::memcpy(P(bootServices_ + offset), &stub, 8);
  }
  runtimeServices_ =
      MirrorTable(core.RuntimeServices(), sizeof(EFI_RUNTIME_SERVICES), "RuntimeServices");
  smmRuntime_ =
      MirrorTable(core.SmmRuntimeServices(), sizeof(EFI_RUNTIME_SERVICES), "SmmRuntimeServices");
  const auto refresh = [this](Cpu&, uint64_t) { RefreshSmst(); };
  smst_ = MirrorTable(core.Smst(), sizeof(EFI_SMM_SYSTEM_TABLE), "Smst",
                      {{offsetof(EFI_SMM_SYSTEM_TABLE, SmmInstallConfigurationTable), refresh}});
  auto* smst = static_cast<EFI_SMM_SYSTEM_TABLE*>(P(smst_));
  smst->SmmFirmwareVendor = static_cast<CHAR16*>(P(GuestString(core.Smst()->SmmFirmwareVendor)));
  RefreshSmst();
  // GetSmstLocation is fixed up to return the guest SMST, refreshed first so it lists the current
  // tables. Register also refreshes it.
  smmBase_ = MirrorTable(core.SmmBase(), sizeof(EFI_SMM_BASE_PROTOCOL), "SmmBase",
                         {{offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation),
                           [this](Cpu& c, uint64_t status) {
                             const uint64_t out = c.Checked(c.Arg(1), 8, "Smst");
                             if (EFI_ERROR(status) || out == 0) return;
                             RefreshSmst();
                             std::memcpy(P(out), &smst_, 8);
                           }},
                          {offsetof(EFI_SMM_BASE_PROTOCOL, Register), refresh}});
  // Seeds the cache so GuestInterface returns this mirror for the core's SmmBase interface.
  interfaces_[core.SmmBase()] = smmBase_;

  const EFI_SYSTEM_TABLE* st = core.SystemTable();
  systemTable_ = memory_.AllocTable(sizeof(EFI_SYSTEM_TABLE));
  auto* copy = static_cast<EFI_SYSTEM_TABLE*>(P(systemTable_));
  *copy = *st;
  copy->FirmwareVendor = static_cast<CHAR16*>(P(GuestString(st->FirmwareVendor)));
  copy->BootServices = static_cast<EFI_BOOT_SERVICES*>(P(bootServices_));
  copy->RuntimeServices = static_cast<EFI_RUNTIME_SERVICES*>(P(runtimeServices_));
  if (st->NumberOfTableEntries != 0 && st->ConfigurationTable != nullptr) {
    const size_t bytes = sizeof(EFI_CONFIGURATION_TABLE) * st->NumberOfTableEntries;
    const uint64_t table = memory_.AllocTable(bytes);
    // The entries are copied byte for byte, so their vendor tables keep host pointers.
    std::memcpy(P(table), st->ConfigurationTable, bytes);
    copy->ConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE*>(P(table));
  }
  (void)none;
}

}  // namespace host::emu
