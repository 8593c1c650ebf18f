/*
 * Lets 32-bit PE32 PEI modules, run in the IA32 emulator, call into the 64-bit host PEI
 * foundation, and lets the foundation call back into them. BuildTables lays out guest tables (the
 * services table, CPU I/O and PCI configuration) whose entries are trap stubs; each trap reads the
 * cdecl arguments, widens them, calls the foundation's own table with the host services pointer,
 * and narrows the results. Descriptor lists the images pass are copied into host shadows kept for
 * the object's lifetime. Two maps translate host descriptors and interfaces back to their guest
 * addresses. The static thunks reach the instance only through active_, so they need a live
 * instance.
 */
#include "PeiImages.h"

#include "Routines.h"

#include <cstring>

#include "Guids.h"
#include "WatchdogTimerPpi.h"

namespace host::emu {

namespace pei = host::pei;

// Set by the latest constructor and cleared by its destructor only while it still names that
// instance; the static thunks depend on it.
PeiImages* PeiImages::active_ = nullptr;

namespace {

// A list walk stops after this many entries even when no entry carries the terminate bit.
constexpr size_t kMaxListEntries = 256;  // as the foundation bounds a list
// The error bit of a 32-bit EFI_STATUS as the images return it.
constexpr uint32_t kGuestError = 0x80000000u;

// Uses a guest address as a host pointer with the same numeric value; nothing is checked here, so
// callers check ranges first.
void* P(uint64_t guest) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(guest));
}

template <typename T>
T* Ptr(uint64_t guest) {
  return static_cast<T*>(P(guest));
}

// memcpy lets Read32 and Write32 take unaligned guest addresses.
uint32_t Read32(uint64_t guest) {
  uint32_t v;
  std::memcpy(&v, P(guest), 4);
  return v;
}

void Write32(uint64_t guest, uint32_t v) {
  std::memcpy(P(guest), &v, 4);
}

// Keeps the low 32 bits, which carry meaning only for pointers that lie inside guest memory.
uint32_t Low32(const void* p) {
  return uint32_t(reinterpret_cast<uintptr_t>(p));
}

// EFI_STATUS carries its error bit at the top of UINTN: bit 31 in the images, bit 63 here.
uint32_t ToGuest(EFI_STATUS s) {
  // Example: a host error 0x800000000000000E becomes 0x8000000E. Successes and warnings keep their
  // low 32 bits, and bits 32 to 62 are dropped.
  return (s >> 63) ? (kGuestError | uint32_t(s & 0x7FFFFFFF)) : uint32_t(s);
}
EFI_STATUS FromGuest(uint64_t s) {
  const uint32_t v = uint32_t(s);
  // Only the low 32 bits of the argument count: 0x80000002 becomes bit 63 with 2, and 0x00000002
  // stays a warning.
  return (v & kGuestError) ? (EFI_STATUS(1) << 63 | (v & 0x7FFFFFFF)) : v;
}

// A NUL-terminated UCS-2 string of the image, wholly in guest memory (or 0).
uint64_t GuestString(Cpu& c, uint64_t address, const char* what) {
  // A null name passes through as 0, and the scan runs in 2-byte steps for as long as memory
  // contains the next character.
  if (address == 0) return 0;
  const GuestMemory& m = c.Memory();
  for (uint64_t at = address; m.Contains(at, 2); at += 2)
    if (*Ptr<const UINT16>(at) == 0) return address;
  return c.Checked(address, GuestMemory::Size, what);  // runs off the end: a fault
}

// A status-code data record: its header, then the size the header gives.
const EFI_STATUS_CODE_DATA* StatusCodeData(Cpu& c, uint64_t address) {
  // Checked in two steps: the header first, so HeaderSize and Size can be read, then the whole
  // record they describe. A failing first check gives the callee no data.
  if (c.Checked(address, sizeof(EFI_STATUS_CODE_DATA), "Data") == 0) return nullptr;
  const auto* data = Ptr<const EFI_STATUS_CODE_DATA>(address);
  c.Checked(address, uint64_t(data->HeaderSize) + data->Size, "Data");
  return data;
}

// Offsets of the guest's 32-bit services table.
enum ServiceOffset : uint32_t {
  kInstallPpi = 24,
  kReInstallPpi = 28,
  kLocatePpi = 32,
  kNotifyPpi = 36,
  kGetBootMode = 40,
  kSetBootMode = 44,
  kGetHobList = 48,
  kCreateHob = 52,
  kFfsFindNextVolume = 56,
  kFfsFindNextFile = 60,
  kFfsFindSectionData = 64,
  kInstallPeiMemory = 68,
  kAllocatePages = 72,
  kAllocatePool = 76,
  kCopyMem = 80,
  kSetMem = 84,
  kReportStatusCode = 88,
  kResetSystem = 92,
  kCpuIo = 96,
  kPciCfg = 100,
  kFfsFindFileByName = 104,
  kFfsGetFileInfo = 108,
  kFfsGetVolumeInfo = 112,
  kRegisterForShadow = 116,
  kFindSectionData3 = 120,
  kFfsGetFileInfo2 = 124,
  kResetSystem2 = 128,
  kFreePages = 132,
  // 24 header bytes plus 28 four-byte entries.
  kServicesSize = 136,
};

}  // namespace

// active_ is set before anything else so the thunks can find this instance. The tables are built
// only when the processor came up.
PeiImages::PeiImages(GuestMemory& memory, pei::PeiFoundation& foundation)
    : memory_(memory), foundation_(foundation), cpu_(Cpu::Mode::Ia32, memory) {
  active_ = this;
  if (cpu_.Ok()) BuildTables();
  // Calls into the images are spans of their routines; the notification thunk opens none of its
  // own (the callback it runs is the routine).
  cpu_.SetRoutineNamer([this](uint64_t address, std::string* module, std::string* routine) {
    // The first loaded image whose range holds the address names the module, and FunctionAt names
    // the routine.
    for (const auto& [name, image] : images_)
      if (address >= image.Base && address < image.Base + image.Size) {
        *module = name;
        *routine = FunctionAt(image, address);
        return true;
      }
    return false;
  });
  // Registers the thunk only when a routine tracker is active.
  if (host::stack::Routines* r = host::stack::ActiveRoutines())
    r->PassThrough(reinterpret_cast<const void*>(&NotifyThunk));
}

PeiImages::~PeiImages() {
  if (active_ == this) active_ = nullptr;
}

// Returns the stub address narrowed to 32 bits, which is what the guest tables store and the
// images call through.
uint32_t PeiImages::Trap(const std::string& name, Cpu::TrapHandler handler) {
  return uint32_t(cpu_.AddTrap(name, std::move(handler)));
}

// The images receive servicesCell_, a guest EFI_PEI_SERVICES** that points at services_. The
// header's size field is set to the guest table's 136 bytes rather than the host's.
void PeiImages::BuildTables() {
  services_ = uint32_t(memory_.AllocTable(kServicesSize));
  servicesCell_ = uint32_t(memory_.AllocTable(4));
  Write32(servicesCell_, services_);
  const EFI_TABLE_HEADER& hdr = foundation_.Table().Hdr;
  std::memcpy(P(services_), &hdr.Signature, 8);
  Write32(services_ + 8, hdr.Revision);
  Write32(services_ + 12, kServicesSize);
  EFI_PEI_SERVICES& t = foundation_.Table();
  // Stores the trap's stub address in the slot at offset. Argument 0 of most services is the guest
  // services pointer, which the handlers replace with Host().
  const auto set = [&](uint32_t offset, const std::string& name, Cpu::TrapHandler h) {
    Write32(services_ + offset, Trap(name, std::move(h)));
  };

  set(kInstallPpi, "InstallPpi",
      [this, &t](Cpu& c) { return ToGuest(t.InstallPpi(Host(), ShadowPpiList(c.Arg(1)))); });
  set(kReInstallPpi, "ReInstallPpi", [this, &t](Cpu& c) {
    // The old list usually resolves to the shadow made at install time (see ShadowPpiList), so the
    // foundation can match it by pointer.
    return ToGuest(t.ReInstallPpi(Host(), ShadowPpiList(c.Arg(1)), ShadowPpiList(c.Arg(2))));
  });
  set(kLocatePpi, "LocatePpi", [this, &t](Cpu& c) {
    // A null or failing out-pointer checks to 0, and the foundation then receives null for it.
    const uint32_t guid = uint32_t(c.Checked(c.Arg(1), 16, "Guid"));
    const uint32_t outDescriptor = uint32_t(c.Checked(c.Arg(3), 4, "Descriptor"));
    const uint32_t outPpi = uint32_t(c.Checked(c.Arg(4), 4, "Ppi"));
    EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
    void* ppi = nullptr;
    const EFI_STATUS s =
        t.LocatePpi(Host(), Ptr<const EFI_GUID>(guid), UINTN(c.Arg(2)),
                    outDescriptor ? &descriptor : nullptr, outPpi ? &ppi : nullptr);
    // Results are narrowed only on success: the descriptor through its guest mirror or a new guest
    // copy, and the interface through GuestInterface keyed by the requested GUID.
    if (s == EFI_SUCCESS) {
      if (outDescriptor) Write32(outDescriptor, GuestDescriptor(descriptor));
      if (outPpi) Write32(outPpi, GuestInterface(*Ptr<const EFI_GUID>(guid), ppi));
    }
    return ToGuest(s);
  });
  set(kNotifyPpi, "NotifyPpi",
      [this, &t](Cpu& c) { return ToGuest(t.NotifyPpi(Host(), ShadowNotifyList(c.Arg(1)))); });
  set(kGetBootMode, "GetBootMode", [this, &t](Cpu& c) {
    // EFI_BOOT_MODE is 32 bits on both sides, so the host writes straight into the guest cell.
    return ToGuest(t.GetBootMode(Host(), Ptr<EFI_BOOT_MODE>(c.Checked(c.Arg(1), 4, "BootMode"))));
  });
  set(kSetBootMode, "SetBootMode",
      [this, &t](Cpu& c) { return ToGuest(t.SetBootMode(Host(), EFI_BOOT_MODE(c.Arg(1)))); });
  // Out-pointers of pointer size: the host writes 8 bytes, the image has room for 4.
  // (The value goes by address: it is read after the call that fills it.)
  const auto pointerOut = [](uint32_t guest, EFI_STATUS s, void* const* value) {
    // Nothing is written on failure or when the image passed no out-pointer; the status goes back
    // either way.
    if (s == EFI_SUCCESS && guest) Write32(guest, Low32(*value));
    return ToGuest(s);
  };
  set(kGetHobList, "GetHobList", [this, &t, pointerOut](Cpu& c) {
    void* list = nullptr;
    const uint32_t out = uint32_t(c.Checked(c.Arg(1), 4, "the result"));
    // With no out-pointer the foundation receives null and reports its own error.
    return pointerOut(out, t.GetHobList(Host(), out ? &list : nullptr), &list);
  });
  set(kCreateHob, "CreateHob", [this, &t, pointerOut](Cpu& c) {
    void* hob = nullptr;
    const uint32_t out = uint32_t(c.Checked(c.Arg(3), 4, "the result"));
    return pointerOut(
        out, t.CreateHob(Host(), UINT16(c.Arg(1)), UINT16(c.Arg(2)), out ? &hob : nullptr), &hob);
  });
  set(kFfsFindNextVolume, "FfsFindNextVolume", [this, &t, pointerOut](Cpu& c) {
    void* volume = nullptr;
    const uint32_t out = uint32_t(c.Checked(c.Arg(2), 4, "the result"));
    // The host result always lands in a local and is copied only when the image gave a cell.
    return pointerOut(out, t.FfsFindNextVolume(Host(), UINTN(c.Arg(1)), &volume), &volume);
  });
  set(kFfsFindNextFile, "FfsFindNextFile", [this, &t, pointerOut](Cpu& c) {
    void* file = nullptr;
    const uint32_t out = uint32_t(c.Checked(c.Arg(3), 4, "the result"));
    return pointerOut(out, t.FfsFindNextFile(Host(), EFI_FV_FILETYPE(c.Arg(1)), P(c.Arg(2)), &file),
                      &file);
  });
  set(kFfsFindSectionData, "FfsFindSectionData", [this, &t, pointerOut](Cpu& c) {
    void* data = nullptr;
    const uint32_t out = uint32_t(c.Checked(c.Arg(3), 4, "the result"));
    return pointerOut(
        out, t.FfsFindSectionData(Host(), EFI_SECTION_TYPE(c.Arg(1)), P(c.Arg(2)), &data), &data);
  });
  set(kInstallPeiMemory, "InstallPeiMemory",
      [this, &t](Cpu& c) { return ToGuest(t.InstallPeiMemory(Host(), c.Arg64(1), c.Arg64(3))); });
  set(kAllocatePages, "AllocatePages", [this, &t](Cpu& c) {
    // EFI_PHYSICAL_ADDRESS is 8 bytes on both sides, so Memory is checked for 8 bytes and written
    // in place.
    return ToGuest(t.AllocatePages(Host(), EFI_MEMORY_TYPE(c.Arg(1)), UINTN(c.Arg(2)),
                                   Ptr<EFI_PHYSICAL_ADDRESS>(c.Checked(c.Arg(3), 8, "Memory"))));
  });
  set(kAllocatePool, "AllocatePool", [this, &t, pointerOut](Cpu& c) {
    void* buffer = nullptr;
    const uint32_t out = uint32_t(c.Checked(c.Arg(2), 4, "the result"));
    return pointerOut(out, t.AllocatePool(Host(), UINTN(c.Arg(1)), out ? &buffer : nullptr),
                      &buffer);
  });
  set(kCopyMem, "CopyMem", [&t](Cpu& c) {
    // Both ranges are checked for the full length before the copy; the service returns nothing, so
    // the trap returns 0.
    const uint64_t n = c.Arg(2);
    t.CopyMem(P(c.Checked(c.Arg(0), n, "Destination")), P(c.Checked(c.Arg(1), n, "Source")),
              UINTN(n));
    return uint64_t(0);
  });
  set(kSetMem, "SetMem", [&t](Cpu& c) {
    // Buffer and length come first and the fill byte last, so both checks use argument 1.
    t.SetMem(P(c.Checked(c.Arg(0), c.Arg(1), "Buffer")), UINTN(c.Arg(1)), UINT8(c.Arg(2)));
    return uint64_t(0);
  });
  set(kReportStatusCode, "ReportStatusCode", [this, &t](Cpu& c) {
    // CallerId is checked for a whole GUID, and Data for its header and then its declared size.
    return ToGuest(t.ReportStatusCode(
        Host(), EFI_STATUS_CODE_TYPE(c.Arg(1)), EFI_STATUS_CODE_VALUE(c.Arg(2)), UINT32(c.Arg(3)),
        Ptr<const EFI_GUID>(c.Checked(c.Arg(4), 16, "CallerId")), StatusCodeData(c, c.Arg(5))));
  });
  set(kResetSystem, "ResetSystem", [this, &t](Cpu&) { return ToGuest(t.ResetSystem(Host())); });
  set(kFfsFindFileByName, "FfsFindFileByName", [&t, pointerOut](Cpu& c) {
    // This service takes no services pointer, so its arguments start at slot 0.
    void* file = nullptr;
    const uint32_t out = uint32_t(c.Checked(c.Arg(2), 4, "the result"));
    return pointerOut(out,
                      t.FfsFindFileByName(Ptr<const EFI_GUID>(c.Checked(c.Arg(0), 16, "FileName")),
                                          P(c.Arg(1)), &file),
                      &file);
  });
  // The host has no volumes or files: these fail before reading the record they would fill.
  set(kFfsGetFileInfo, "FfsGetFileInfo",
      [&t](Cpu& c) { return ToGuest(t.FfsGetFileInfo(P(c.Arg(0)), nullptr)); });
  set(kFfsGetVolumeInfo, "FfsGetVolumeInfo",
      [&t](Cpu& c) { return ToGuest(t.FfsGetVolumeInfo(P(c.Arg(0)), nullptr)); });
  set(kRegisterForShadow, "RegisterForShadow",
      [&t](Cpu& c) { return ToGuest(t.RegisterForShadow(P(c.Arg(0)))); });
  set(kFindSectionData3, "FindSectionData3", [this, &t, pointerOut](Cpu& c) {
    // AuthenticationStatus is 32 bits on both sides and needs no narrowing.
    void* data = nullptr;
    const uint32_t out = uint32_t(c.Checked(c.Arg(4), 4, "the result"));
    return pointerOut(
        out,
        t.FindSectionData3(Host(), EFI_SECTION_TYPE(c.Arg(1)), UINTN(c.Arg(2)), P(c.Arg(3)), &data,
                           Ptr<UINT32>(c.Checked(c.Arg(5), 4, "AuthenticationStatus"))),
        &data);
  });
  set(kFfsGetFileInfo2, "FfsGetFileInfo2",
      [&t](Cpu& c) { return ToGuest(t.FfsGetFileInfo2(P(c.Arg(0)), nullptr)); });
  set(kResetSystem2, "ResetSystem2", [&t](Cpu& c) {
    // The service returns nothing. The reset status arrives in 32-bit form and is widened before
    // the foundation sees it.
    t.ResetSystem2(EFI_RESET_TYPE(c.Arg(0)), FromGuest(c.Arg(1)), UINTN(c.Arg(2)), P(c.Arg(3)));
    return uint64_t(0);
  });
  set(kFreePages, "FreePages",
      [this, &t](Cpu& c) { return ToGuest(t.FreePages(Host(), c.Arg64(1), UINTN(c.Arg(3)))); });

  // CPU I/O PPI: the generic transfers, then the single accesses (IO before memory).
  const EFI_PEI_CPU_IO_PPI* io = t.CpuIo;
  // 80 bytes: the four transfer functions followed by sixteen single accesses, at 4 bytes each.
  cpuIo_ = uint32_t(memory_.AllocTable(80));
  Write32(services_ + kCpuIo, cpuIo_);
  const auto transfer = [this, io](uint32_t offset, const char* name,
                                   EFI_PEI_CPU_IO_PPI_IO_MEM function) {
    Write32(cpuIo_ + offset, Trap(name, [this, io, function](Cpu& c) {
              // The 64-bit Address takes slots 3 and 4, so Count is slot 5 and Buffer is slot 6.
              const uint64_t width = c.Arg(2), count = c.Arg(5);
              const bool fill = width >= EfiPeiCpuIoWidthFillUint8;
              // The low two bits give the element size: Uint32 (2) with count 3 checks 3 << 2 = 12
              // bytes, while FillUint32 checks one element, 4 bytes. FIFO widths sit below the
              // fill widths and count every element.
              const uint64_t bytes = (fill ? 1 : count) << (width & 3);
              return ToGuest(function(Host(), io, EFI_PEI_CPU_IO_PPI_WIDTH(width), c.Arg64(3),
                                      UINTN(count), P(c.Checked(c.Arg(6), bytes, "Buffer"))));
            }));
  };
  transfer(0, "CpuIo.Mem.Read", io->Mem.Read);
  transfer(4, "CpuIo.Mem.Write", io->Mem.Write);
  transfer(8, "CpuIo.Io.Read", io->Io.Read);
  transfer(12, "CpuIo.Io.Write", io->Io.Write);
  // Address in slots 2 and 3; the whole 64-bit value goes back to the image as the trap's result.
  const auto reader = [this, io](uint32_t offset, const char* name, auto function) {
    Write32(cpuIo_ + offset, Trap(name, [this, io, function](Cpu& c) {
              return uint64_t(function(Host(), io, c.Arg64(2)));
            }));
  };
  reader(16, "CpuIo.IoRead8", io->IoRead8);
  reader(20, "CpuIo.IoRead16", io->IoRead16);
  reader(24, "CpuIo.IoRead32", io->IoRead32);
  reader(28, "CpuIo.IoRead64", io->IoRead64);
  reader(48, "CpuIo.MemRead8", io->MemRead8);
  reader(52, "CpuIo.MemRead16", io->MemRead16);
  reader(56, "CpuIo.MemRead32", io->MemRead32);
  reader(60, "CpuIo.MemRead64", io->MemRead64);
  // Address in slots 2 and 3 and the value from slot 4. A 64-bit write also takes slot 5, and
  // narrower writes read one slot.
  const auto writer = [this, io](uint32_t offset, const char* name, auto function, bool wide) {
    Write32(cpuIo_ + offset, Trap(name, [this, io, function, wide](Cpu& c) {
              // The value's parameter type narrows it to the access width.
              function(Host(), io, c.Arg64(2), wide ? c.Arg64(4) : c.Arg(4));
              return uint64_t(0);
            }));
  };
  writer(32, "CpuIo.IoWrite8", io->IoWrite8, false);
  writer(36, "CpuIo.IoWrite16", io->IoWrite16, false);
  writer(40, "CpuIo.IoWrite32", io->IoWrite32, false);
  writer(44, "CpuIo.IoWrite64", io->IoWrite64, true);
  writer(64, "CpuIo.MemWrite8", io->MemWrite8, false);
  writer(68, "CpuIo.MemWrite16", io->MemWrite16, false);
  writer(72, "CpuIo.MemWrite32", io->MemWrite32, false);
  writer(76, "CpuIo.MemWrite64", io->MemWrite64, true);

  // PCI configuration PPI.
  const EFI_PEI_PCI_CFG2_PPI* cfg = t.PciCfg;
  // Read, Write, Modify, then the segment number as the fourth word.
  pciCfg_ = uint32_t(memory_.AllocTable(16));
  Write32(services_ + kPciCfg, pciCfg_);
  Write32(pciCfg_ + 0, Trap("PciCfg.Read", [this, cfg](Cpu& c) {
            // Address in slots 3 and 4 and Buffer in slot 5, checked for 8 bytes, the widest
            // access.
            return ToGuest(cfg->Read(Host(), cfg, EFI_PEI_PCI_CFG_PPI_WIDTH(c.Arg(2)), c.Arg64(3),
                                     P(c.Checked(c.Arg(5), 8, "Buffer"))));
          }));
  Write32(pciCfg_ + 4, Trap("PciCfg.Write", [this, cfg](Cpu& c) {
            return ToGuest(cfg->Write(Host(), cfg, EFI_PEI_PCI_CFG_PPI_WIDTH(c.Arg(2)), c.Arg64(3),
                                      P(c.Checked(c.Arg(5), 8, "Buffer"))));
          }));
  Write32(pciCfg_ + 8, Trap("PciCfg.Modify", [this, cfg](Cpu& c) {
            return ToGuest(cfg->Modify(Host(), cfg, EFI_PEI_PCI_CFG_PPI_WIDTH(c.Arg(2)), c.Arg64(3),
                                       P(c.Checked(c.Arg(5), 8, "SetBits")),
                                       P(c.Checked(c.Arg(6), 8, "ClearBits"))));
          }));
  Write32(pciCfg_ + 12, uint32_t(cfg->Segment));
}

// ---- Descriptor lists from the images ----

const EFI_PEI_PPI_DESCRIPTOR* PeiImages::ShadowPpiList(uint32_t guest) {
  // Each guest descriptor is 12 bytes: flags, GUID pointer and interface pointer. The walk ends at
  // the entry with bit 31 set (that entry included), at the list bound, or at the end of memory.
  if (guest == 0 || !memory_.Contains(guest, 12)) return nullptr;
  std::vector<EFI_PEI_PPI_DESCRIPTOR> list;
  for (size_t i = 0; i < kMaxListEntries && memory_.Contains(guest + 12 * i, 12); ++i) {
    const uint64_t at = guest + 12 * i;
    const uint32_t flags = Read32(at), guid = Read32(at + 4), ppi = Read32(at + 8);
    // A GUID outside memory reads as none: the foundation refuses the list.
    EFI_PEI_PPI_DESCRIPTOR d{
        flags, memory_.Contains(guid, 16) ? Ptr<const EFI_GUID>(guid) : nullptr, P(ppi)};
    if (flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
      d.Flags = (flags & ~UINTN(0x80000000u)) | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    list.push_back(d);
    if (flags & 0x80000000u) break;
  }
  // The same list again (a module passes its constant list to ReInstallPpi): the same shadow,
  // so that the foundation sees the descriptor it holds.
  for (const auto& s : ppiShadows_) {
    if (s->Guest != guest || s->Host.size() != list.size()) continue;
    bool same = true;
    for (size_t i = 0; i < list.size() && same; ++i) {
      const EFI_PEI_PPI_DESCRIPTOR& a = s->Host[i];
      same = a.Flags == list[i].Flags && a.Guid == list[i].Guid &&
             (a.Ppi == list[i].Ppi || guestInterfaces_.count(a.Ppi));
    }
    if (same) return s->Host.data();
  }
  // Held by unique_ptr so that the vector holding shadows can grow without moving the descriptors
  // the foundation points at.
  auto shadow = std::make_unique<PpiShadow>();
  shadow->Guest = guest;
  shadow->Host = std::move(list);
  for (size_t i = 0; i < shadow->Host.size(); ++i) {
    EFI_PEI_PPI_DESCRIPTOR& d = shadow->Host[i];
    // Lets GuestDescriptor and LocatePpi hand back the image's own descriptor address.
    guestDescriptors_[&d] = uint32_t(guest + 12 * i);
    // The foundation calls the reset PPI itself (ResetSystem): give it a host proxy.
    if (d.Guid && memory_.Contains(Low32(d.Guid), sizeof(EFI_GUID)) &&
        *d.Guid == EFI_PEI_RESET_PPI_GUID && d.Ppi && memory_.Contains(Low32(d.Ppi), 4)) {
      auto proxy = std::make_unique<ResetProxy>();
      // The foundation calls the proxy's host function, and the guest PPI address is kept so the
      // thunk can read the image's function.
      proxy->Ppi.ResetSystem = &ResetThunk;
      proxy->GuestPpi = Low32(d.Ppi);
      guestInterfaces_[&proxy->Ppi] = proxy->GuestPpi;
      d.Ppi = &proxy->Ppi;
      resetProxies_.push_back(std::move(proxy));
    }
  }
  ppiShadows_.push_back(std::move(shadow));
  return ppiShadows_.back()->Host.data();
}

const EFI_PEI_NOTIFY_DESCRIPTOR* PeiImages::ShadowNotifyList(uint32_t guest) {
  // No reuse lookup here: each call makes a new shadow. A guest callback becomes NotifyThunk,
  // which rereads the callback at offset 8 of the guest descriptor.
  if (guest == 0 || !memory_.Contains(guest, 12)) return nullptr;
  auto shadow = std::make_unique<NotifyShadow>();
  shadow->Guest = guest;
  for (size_t i = 0; i < kMaxListEntries && memory_.Contains(guest + 12 * i, 12); ++i) {
    const uint64_t at = guest + 12 * i;
    const uint32_t flags = Read32(at), guid = Read32(at + 4), notify = Read32(at + 8);
    EFI_PEI_NOTIFY_DESCRIPTOR d{flags,
                                memory_.Contains(guid, 16) ? Ptr<const EFI_GUID>(guid) : nullptr,
                                notify ? &NotifyThunk : nullptr};
    if (flags & 0x80000000u)
      d.Flags = (flags & ~UINTN(0x80000000u)) | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    shadow->Host.push_back(d);
    if (flags & 0x80000000u) break;
  }
  // Mapped only after the list is complete, because push_back may move the elements while the list
  // is still being built.
  for (size_t i = 0; i < shadow->Host.size(); ++i)
    guestDescriptors_[&shadow->Host[i]] = uint32_t(guest + 12 * i);
  notifyShadows_.push_back(std::move(shadow));
  return notifyShadows_.back()->Host.data();
}

// ---- What the images see of host descriptors and interfaces ----

uint32_t PeiImages::GuestDescriptor(const EFI_PEI_PPI_DESCRIPTOR* d) {
  // Mirrors of image descriptors return their guest address. A host descriptor gets one guest
  // copy, made on first use and cached: its GUID copied into guest memory, flag bits 0 to 30 kept,
  // the host terminate flag set as bit 31, and the interface translated.
  if (d == nullptr) return 0;
  auto found = guestDescriptors_.find(d);
  if (found != guestDescriptors_.end()) return found->second;
  const uint32_t guid = uint32_t(memory_.AllocTable(sizeof(EFI_GUID)));
  std::memcpy(P(guid), d->Guid, sizeof(EFI_GUID));
  const uint32_t guest = uint32_t(memory_.AllocTable(12, 4));
  Write32(guest, uint32_t(d->Flags & 0x7FFFFFFF) |
                     ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) ? 0x80000000u : 0));
  Write32(guest + 4, guid);
  Write32(guest + 8, GuestInterface(*d->Guid, d->Ppi));
  guestDescriptors_[d] = guest;
  return guest;
}

// Null maps to 0. Cached results come first, which covers proxies and earlier copies, so one host
// interface always yields one guest address. Only the variable and watchdog PPIs get callable
// guest tables.
uint32_t PeiImages::GuestInterface(const EFI_GUID& guid, const void* ppi) {
  if (ppi == nullptr) return 0;
  auto found = guestInterfaces_.find(ppi);
  if (found != guestInterfaces_.end()) return found->second;
  // The images' own interfaces are guest memory already.
  if (memory_.Contains(reinterpret_cast<uintptr_t>(ppi))) return Low32(ppi);
  uint32_t guest = 0;
  if (guid == EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID) {
    const auto* host = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
    guest = uint32_t(memory_.AllocTable(8));
    Write32(guest, Trap("Variable.GetVariable", [host](Cpu& c) {
              // Slot 0 is the guest This, replaced by the host interface. DataSize is read as 32
              // bits into a UINTN, and Data is checked against that incoming size; without
              // DataSize it is checked for 0 bytes.
              const uint32_t guestSize = uint32_t(c.Checked(c.Arg(4), 4, "DataSize"));
              UINTN size = guestSize ? Read32(guestSize) : 0;
              const EFI_STATUS s = host->GetVariable(
                  host, Ptr<const CHAR16>(GuestString(c, c.Arg(1), "VariableName")),
                  Ptr<const EFI_GUID>(c.Checked(c.Arg(2), 16, "VariableGuid")),
                  Ptr<UINT32>(c.Checked(c.Arg(3), 4, "Attributes")), guestSize ? &size : nullptr,
                  P(c.Checked(c.Arg(5), size, "Data")));
              // Written back whatever the status, so a buffer-too-small answer carries the size
              // needed.
              if (guestSize) Write32(guestSize, uint32_t(size));
              return ToGuest(s);
            }));
    Write32(guest + 4, Trap("Variable.NextVariableName", [host](Cpu& c) {
              // The same size round trip as GetVariable: the name buffer is checked against the
              // size the image passed in.
              const uint32_t guestSize = uint32_t(c.Checked(c.Arg(1), 4, "VariableNameSize"));
              UINTN size = guestSize ? Read32(guestSize) : 0;
              const EFI_STATUS s =
                  host->NextVariableName(host, guestSize ? &size : nullptr,
                                         Ptr<CHAR16>(c.Checked(c.Arg(2), size, "VariableName")),
                                         Ptr<EFI_GUID>(c.Checked(c.Arg(3), 16, "VariableGuid")));
              if (guestSize) Write32(guestSize, uint32_t(size));
              return ToGuest(s);
            }));
  } else if (guid == WatchdogTimerPpiGuid) {
    const auto* host = static_cast<const WatchdogTimerPpi*>(ppi);
    guest = uint32_t(memory_.AllocTable(16));
    Write32(guest + 0, Trap("Watchdog.StartWatchdog", [host](Cpu& c) {
              // The watchdog methods take no This, so the timeout is slot 0.
              return ToGuest(host->StartWatchdog(UINT32(c.Arg(0))));
            }));
    Write32(guest + 4, Trap("Watchdog.CheckWatchdogStatus",
                            [host](Cpu&) { return uint64_t(host->CheckWatchdogStatus()); }));
    Write32(guest + 8,
            Trap("Watchdog.StopWatchdog", [host](Cpu&) { return ToGuest(host->StopWatchdog()); }));
    Write32(guest + 12, Trap("Watchdog.AnnounceReset",
                             [host](Cpu&) { return ToGuest(host->AnnounceReset()); }));
  } else {
    // A PPI whose arrival is all that matters (a notification point): an empty interface.
    guest = uint32_t(memory_.AllocTable(16));
  }
  guestInterfaces_[ppi] = guest;
  return guest;
}

// ---- Calls from the foundation into the images ----

EFI_STATUS EFIAPI PeiImages::NotifyThunk(const EFI_PEI_SERVICES**,
                                         EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi) {
  // at() throws for a descriptor that never came through ShadowNotifyList.
  PeiImages& self = *active_;
  // The image's callback is read now from its descriptor, and the PPI is translated to its guest
  // view before the call.
  const uint32_t guest = self.guestDescriptors_.at(descriptor);
  const uint32_t notify = Read32(guest + 8);
  const uint32_t interface = self.GuestInterface(*descriptor->Guid, ppi);
  host::stack::Own(reinterpret_cast<const void*>(uintptr_t(notify)), "",
                   host::stack::RoutineKind::Callback);
  // Called as the image expects: the services pointer, its own descriptor and the guest interface;
  // the status is widened for the foundation.
  return FromGuest(self.cpu_.Call(notify, {self.servicesCell_, guest, interface}));
}

EFI_STATUS EFIAPI PeiImages::ResetThunk(const EFI_PEI_SERVICES**) {
  PeiImages& self = *active_;
  // Reads the function from the first proxy's guest PPI at call time and calls it with the guest
  // services pointer.
  const uint32_t function = Read32(self.resetProxies_.front()->GuestPpi);
  return FromGuest(self.cpu_.Call(function, {self.servicesCell_}));
}

EFI_STATUS PeiImages::WidenStatus(uint32_t status) {
  return FromGuest(status);
}

// ---- Modules ----

bool PeiImages::Load(const std::string& name, const std::string& file, std::string* error) {
  LoadedImage image;
  // 0x14C is the IA32 machine type. Loading under a name already in use replaces the earlier
  // entry.
  if (!LoadPeImage(file, 0x14C, memory_, &image, error)) return false;
  images_[name] = image;
  return true;
}

const LoadedImage* PeiImages::Find(const std::string& name) const {
  auto found = images_.find(name);
  return found == images_.end() ? nullptr : &found->second;
}

pei::PhaseOutcome PeiImages::RunPeim(host::board::Board& board, const std::string& name) {
  // at() throws for a name that was never loaded.
  const uint64_t entry = images_.at(name).Entry;
  host::stack::Own(reinterpret_cast<const void*>(uintptr_t(entry)), name,
                   host::stack::RoutineKind::EntryPoint);
  return pei::RunInPhase(board, foundation_, [this, entry] {
    // Entry arguments are a null FileHandle and the guest services pointer. Dispatch notifications
    // run before the status returns, so callbacks the entry registered run in the same phase.
    const EFI_STATUS status = FromGuest(cpu_.Call(entry, {0, servicesCell_}));
    foundation_.RunDispatchNotifications();
    return status;
  });
}

}  // namespace host::emu
