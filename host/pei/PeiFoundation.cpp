/*
 * Emulates the PEI core's services for firmware modules run on the host: a services table, a PPI
 * database with notify callbacks, a HOB list with page and pool allocation carved from one memory
 * block, and CPU I/O, PCI configuration and read-only variable PPIs. Most table entries find their
 * foundation from the services pointer, or from Current when they get none. They open a log record
 * with BeginCall, let FaultDue substitute an injected status, then do the work and close the
 * record with EndCall. BeginCall and EndCall must pair so the nesting depth stays balanced. HOBs
 * grow up from EfiFreeMemoryBottom, while pages come down from EfiFreeMemoryTop.
 */
#include "PeiFoundation.h"

#include <cstring>

#include "FirmwareStack.h"
#include "Guids.h"
#include "HwPrimitives.h"

namespace host::pei {

namespace {

// Everything that firmware calls through the tables and PPIs of the foundation runs on the host
// stack, also while the firmware runs on a stack of its own.
#define HostSide(function) host::stack::HostEntry<function>::Call

// A descriptor list that never sets the end flag is cut off here and refused.
constexpr size_t kMaxListEntries = 256;
// Unit of AllocatePages: counts are in pages of 4096 bytes, and each allocation's base is aligned
// down to a page boundary.
constexpr UINTN kPageSize = 4096;
// The largest HOB that the 16-bit HobLength can describe, in whole 8-byte units.
constexpr UINT32 kMaxHobLength = 0xFFF8;

// Live foundations, oldest first.
std::vector<PeiFoundation*>& Live() {
  // A function-local static, so the list exists before any foundation is constructed, whatever the
  // order of static initialisation; the constructor appends to it and the destructor erases from
  // it.
  static std::vector<PeiFoundation*> live;
  return live;
}

PeiFoundation& Owner(const EFI_PEI_SERVICES** services) {
  // Resolves through From, which reads the Handle around the table. Entries that use it need the
  // services pointer this foundation handed out; unlike OwnerOrCurrent, there is no fallback to
  // Current.
  return *PeiFoundation::From(services);
}

UINTN Address(const void* p) {
  return reinterpret_cast<UINTN>(p);
}

// The foundation behind a PPI call: the one whose services the caller passed, else the
// current one.
PeiFoundation* OwnerOrCurrent(const EFI_PEI_SERVICES** services) {
  return services ? PeiFoundation::From(services) : PeiFoundation::Current();
}

// Log form of a UCS-2 name. It stops at the terminator or after 256 characters and prints anything
// outside printable ASCII as '?', so a name with an accented letter shows '?' in that place.
std::string Ascii(const CHAR16* name) {
  if (name == nullptr) return "(null)";
  std::string text;
  for (size_t i = 0; name[i] != 0 && i < 256; ++i)
    text += (name[i] >= 0x20 && name[i] < 0x7F) ? char(name[i]) : '?';
  return text;
}

std::string GuidArg(const EFI_GUID* guid) {
  return guid ? FormatGuid(*guid) : "(null)";
}

// The GUIDs of a descriptor list, for the log; stops at the end flag or at the bound.
template <typename Descriptor>
std::string DescribeList(const Descriptor* list) {
  if (list == nullptr) return "(null)";
  std::string text;
  // At most kMaxListEntries entries are read. A list with no end flag is logged with a trailing
  // marker rather than read further.
  for (size_t i = 0; i < kMaxListEntries; ++i) {
    if (i) text += ", ";
    text += GuidArg(list[i].Guid);
    // Flags are printed only when, with the end bit masked off, they are neither the plain PPI
    // value nor the plain notify-callback value, so an ordinary entry logs as its GUID alone.
    if ((list[i].Flags & ~EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != EFI_PEI_PPI_DESCRIPTOR_PPI &&
        (list[i].Flags & ~EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) !=
            EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK)
      text += " Flags=" + Hex(list[i].Flags);
    if (list[i].Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) return text;
  }
  return text + ", ... (no end of list)";
}

// ---- The services table ----

EFI_STATUS EFIAPI SvcInstallPpi(const EFI_PEI_SERVICES** s, const EFI_PEI_PPI_DESCRIPTOR* list) {
  // The PPI services log and check faults inside the member functions, so these four wrappers only
  // route the call to the owning foundation.
  return Owner(s).InstallPpi(list);
}

EFI_STATUS EFIAPI SvcReInstallPpi(const EFI_PEI_SERVICES** s, const EFI_PEI_PPI_DESCRIPTOR* o,
                                  const EFI_PEI_PPI_DESCRIPTOR* n) {
  return Owner(s).ReInstallPpi(o, n);
}

EFI_STATUS EFIAPI SvcLocatePpi(const EFI_PEI_SERVICES** s, const EFI_GUID* guid, UINTN instance,
                               EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  return Owner(s).LocatePpi(guid, instance, descriptor, ppi);
}

EFI_STATUS EFIAPI SvcNotifyPpi(const EFI_PEI_SERVICES** s, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  return Owner(s).NotifyPpi(list);
}

EFI_STATUS EFIAPI SvcGetBootMode(const EFI_PEI_SERVICES** s, EFI_BOOT_MODE* mode) {
  PeiFoundation& f = Owner(s);
  // The arguments start empty because DoGetBootMode rewrites the last log record with the mode it
  // returns.
  const size_t call = f.BeginCall("GetBootMode", "");
  EFI_STATUS status;
  if (f.FaultDue("GetBootMode", &status)) return f.EndCall(call, status);
  return f.EndCall(call, f.DoGetBootMode(mode));
}

EFI_STATUS EFIAPI SvcSetBootMode(const EFI_PEI_SERVICES** s, EFI_BOOT_MODE mode) {
  PeiFoundation& f = Owner(s);
  const size_t call = f.BeginCall("SetBootMode", "BootMode=" + Hex(mode));
  EFI_STATUS status;
  if (f.FaultDue("SetBootMode", &status)) return f.EndCall(call, status);
  return f.EndCall(call, f.DoSetBootMode(mode));
}

EFI_STATUS EFIAPI SvcGetHobList(const EFI_PEI_SERVICES** s, void** hobList) {
  PeiFoundation& f = Owner(s);
  const size_t call = f.BeginCall("GetHobList", "");
  EFI_STATUS status;
  if (f.FaultDue("GetHobList", &status)) return f.EndCall(call, status);
  return f.EndCall(call, f.DoGetHobList(hobList));
}

EFI_STATUS EFIAPI SvcCreateHob(const EFI_PEI_SERVICES** s, UINT16 type, UINT16 length, void** hob) {
  PeiFoundation& f = Owner(s);
  const size_t call = f.BeginCall(
      "CreateHob", "Type=" + std::to_string(type) + " Length=" + std::to_string(length));
  EFI_STATUS status;
  if (f.FaultDue("CreateHob", &status)) return f.EndCall(call, status);
  return f.EndCall(call, f.DoCreateHob(type, length, hob));
}

EFI_STATUS EFIAPI SvcFfsFindNextVolume(const EFI_PEI_SERVICES** s, UINTN instance,
                                       EFI_PEI_FV_HANDLE*) {
  // The host runs modules without firmware volumes: there is no volume of any instance.
  PeiFoundation& f = Owner(s);
  // An injected fault can still replace the EFI_NOT_FOUND answer.
  const size_t call = f.BeginCall("FfsFindNextVolume", "Instance=" + std::to_string(instance));
  EFI_STATUS status;
  if (f.FaultDue("FfsFindNextVolume", &status)) return f.EndCall(call, status);
  return f.EndCall(call, EFI_NOT_FOUND);
}

// The services that work on firmware volumes or files: the host has none to work on.
EFI_STATUS Unsupported(const char* service) {
  // These services get no usable services pointer from every caller, so they log against Current.
  // With no live foundation they return EFI_UNSUPPORTED without any log record.
  PeiFoundation* f = PeiFoundation::Current();
  if (f == nullptr) return EFI_UNSUPPORTED;
  const size_t call = f->BeginCall(service, "");
  EFI_STATUS status;
  if (f->FaultDue(service, &status)) return f->EndCall(call, status);
  return f->EndCall(call, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SvcFfsFindNextFile(const EFI_PEI_SERVICES**, EFI_FV_FILETYPE, EFI_PEI_FV_HANDLE,
                                     EFI_PEI_FILE_HANDLE*) {
  return Unsupported("FfsFindNextFile");
}
EFI_STATUS EFIAPI SvcFfsFindSectionData(const EFI_PEI_SERVICES**, EFI_SECTION_TYPE,
                                        EFI_PEI_FILE_HANDLE, void**) {
  return Unsupported("FfsFindSectionData");
}
EFI_STATUS EFIAPI SvcFfsFindFileByName(const EFI_GUID*, EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE*) {
  return Unsupported("FfsFindFileByName");
}
EFI_STATUS EFIAPI SvcFfsGetFileInfo(EFI_PEI_FILE_HANDLE, EFI_FV_FILE_INFO*) {
  return Unsupported("FfsGetFileInfo");
}
EFI_STATUS EFIAPI SvcFfsGetVolumeInfo(EFI_PEI_FV_HANDLE, EFI_FV_INFO*) {
  return Unsupported("FfsGetVolumeInfo");
}
EFI_STATUS EFIAPI SvcFindSectionData3(const EFI_PEI_SERVICES**, EFI_SECTION_TYPE, UINTN,
                                      EFI_PEI_FILE_HANDLE, void**, UINT32*) {
  return Unsupported("FindSectionData3");
}
EFI_STATUS EFIAPI SvcFfsGetFileInfo2(EFI_PEI_FILE_HANDLE, EFI_FV_FILE_INFO2*) {
  return Unsupported("FfsGetFileInfo2");
}
EFI_STATUS EFIAPI SvcFreePages(const EFI_PEI_SERVICES**, EFI_PHYSICAL_ADDRESS, UINTN) {
  // Pages taken in PEI stay taken: the memory-allocation HOBs hand them on to DXE.
  return Unsupported("FreePages");
}

EFI_STATUS EFIAPI SvcRegisterForShadow(EFI_PEI_FILE_HANDLE) {
  // Host modules already run from memory.
  PeiFoundation* f = PeiFoundation::Current();
  if (f == nullptr) return EFI_ALREADY_STARTED;
  // No FaultDue check: this entry always reports EFI_ALREADY_STARTED.
  const size_t call = f->BeginCall("RegisterForShadow", "");
  return f->EndCall(call, EFI_ALREADY_STARTED);
}

EFI_STATUS EFIAPI SvcInstallPeiMemory(const EFI_PEI_SERVICES** s, EFI_PHYSICAL_ADDRESS begin,
                                      UINT64 length) {
  PeiFoundation& f = Owner(s);
  const size_t call =
      f.BeginCall("InstallPeiMemory", "Begin=" + Hex(begin) + " Length=" + Hex(length));
  EFI_STATUS status;
  if (f.FaultDue("InstallPeiMemory", &status)) return f.EndCall(call, status);
  // DoInstallPeiMemory only records the range; the HOB list and the hand-off bounds are not moved.
  return f.EndCall(call, f.DoInstallPeiMemory(begin, length));
}

EFI_STATUS EFIAPI SvcAllocatePages(const EFI_PEI_SERVICES** s, EFI_MEMORY_TYPE type, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS* memory) {
  PeiFoundation& f = Owner(s);
  const size_t call = f.BeginCall(
      "AllocatePages", "MemoryType=" + std::to_string(type) + " Pages=" + std::to_string(pages));
  EFI_STATUS status;
  if (f.FaultDue("AllocatePages", &status)) return f.EndCall(call, status);
  return f.EndCall(call, f.DoAllocatePages(type, pages, memory));
}

EFI_STATUS EFIAPI SvcAllocatePool(const EFI_PEI_SERVICES** s, UINTN size, void** buffer) {
  PeiFoundation& f = Owner(s);
  const size_t call = f.BeginCall("AllocatePool", "Size=" + std::to_string(size));
  EFI_STATUS status;
  if (f.FaultDue("AllocatePool", &status)) return f.EndCall(call, status);
  return f.EndCall(call, f.DoAllocatePool(size, buffer));
}

// memmove rather than memcpy, so overlapping ranges copy correctly. The copy happens before
// logging and whether or not a foundation is live. A zero length counts as valid even with null
// pointers and copies nothing. With no status to return, this entry is not subject to fault
// injection.
void EFIAPI SvcCopyMem(void* destination, void* source, UINTN length) {
  PeiFoundation* f = PeiFoundation::Current();
  const bool valid = length == 0 || (destination != nullptr && source != nullptr);
  if (valid && length) std::memmove(destination, source, length);
  if (f) {
    const size_t call = f->BeginCall("CopyMem", "Destination=" + Hex(Address(destination)) +
                                                    " Source=" + Hex(Address(source)) +
                                                    " Length=" + std::to_string(length));
    f->EndCall(call, valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  }
}

void EFIAPI SvcSetMem(void* buffer, UINTN size, UINT8 value) {
  PeiFoundation* f = PeiFoundation::Current();
  // Same rules as CopyMem: size zero is valid with a null buffer, and a null buffer with a nonzero
  // size is logged as EFI_INVALID_PARAMETER without writing.
  const bool valid = size == 0 || buffer != nullptr;
  if (valid && size) std::memset(buffer, value, size);
  if (f) {
    const size_t call =
        f->BeginCall("SetMem", "Buffer=" + Hex(Address(buffer)) + " Size=" + std::to_string(size) +
                                   " Value=" + Hex(value));
    f->EndCall(call, valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  }
}

EFI_STATUS EFIAPI SvcReportStatusCode(const EFI_PEI_SERVICES** s, EFI_STATUS_CODE_TYPE type,
                                      EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                      const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data) {
  PeiFoundation& f = Owner(s);
  const size_t call = f.BeginCall("ReportStatusCode", "Type=" + Hex(type) + " Value=" + Hex(value) +
                                                          " Instance=" + std::to_string(instance));
  EFI_STATUS status;
  if (f.FaultDue("ReportStatusCode", &status)) return f.EndCall(call, status);
  // A null callerId or data is accepted; DoReportStatusCode records which ones were given.
  return f.EndCall(call, f.DoReportStatusCode(type, value, instance, callerId, data));
}

EFI_STATUS EFIAPI SvcResetSystem(const EFI_PEI_SERVICES** s) {
  PeiFoundation& f = Owner(s);
  const size_t call = f.BeginCall("ResetSystem", "");
  EFI_STATUS status;
  if (f.FaultDue("ResetSystem", &status)) return f.EndCall(call, status);
  return f.EndCall(call, f.DoResetSystem());
}

void EFIAPI SvcResetSystem2(EFI_RESET_TYPE type, EFI_STATUS resetStatus, UINTN, void*) {
  // The reset type and status are only logged. The attempt goes through DoResetSystem, just as
  // ResetSystem does, and the log records its status before the dead loop.
  PeiFoundation* f = PeiFoundation::Current();
  if (f) {
    const size_t call = f->BeginCall(
        "ResetSystem2", "ResetType=" + std::to_string(type) + " Status=" + StatusName(resetStatus));
    f->EndCall(call, f->DoResetSystem());
  }
  // The reset did not happen (no reset PPI): stop, as firmware does after a failed reset.
  HwDeadLoop();
}

// ---- Read-only variable PPI ----

struct VariableBox {
  // Ppi must stay the first member. The PPI functions receive a pointer to Ppi and cast it back to
  // the box to reach Owner, and the constructor's static_asserts tie this layout to
  // VariablePpiBox.
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Ppi;
  PeiFoundation* Owner;
};

EFI_STATUS EFIAPI VarGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* self, const CHAR16* name,
                                 const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                 void* data) {
  // The foundation comes from the box, not from Current, so the call lands on the foundation that
  // owns this PPI even while a newer one is live.
  PeiFoundation& f = *reinterpret_cast<const VariableBox*>(self)->Owner;
  const size_t call = f.BeginCall(
      "GetVariable", "Name=" + Ascii(name) + " Guid=" + GuidArg(guid) +
                         " DataSize=" + (dataSize ? std::to_string(*dataSize) : "(null)"));
  EFI_STATUS status;
  if (f.FaultDue("GetVariable", &status)) return f.EndCall(call, status);
  // Only the GUID is checked here. name, attributes, dataSize and data go to the store's Get as
  // they were passed.
  if (guid == nullptr) return f.EndCall(call, EFI_INVALID_PARAMETER);
  status = f.Variables()->Get(name, *guid, attributes, dataSize, data);
  return f.EndCall(call, status);
}

EFI_STATUS EFIAPI VarNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* self, UINTN* nameSize,
                                      CHAR16* name, EFI_GUID* guid) {
  // Like VarGetVariable, this resolves its owner through the box. nameSize, name and guid are
  // passed to the store unchecked.
  PeiFoundation& f = *reinterpret_cast<const VariableBox*>(self)->Owner;
  const size_t call = f.BeginCall("NextVariableName", "");
  EFI_STATUS status;
  if (f.FaultDue("NextVariableName", &status)) return f.EndCall(call, status);
  return f.EndCall(call, f.Variables()->GetNextVariableName(nameSize, name, guid));
}

// ---- CPU I/O PPI ----

UINT64 IoReadWidth(UINT64 port, unsigned bytes) {
  // Port numbers are truncated to 16 bits.
  const UINT16 p = UINT16(port);
  switch (bytes) {
    case 1:
      return HwIoRead8(p);
    case 2:
      return HwIoRead16(p);
    case 4:
      return HwIoRead32(p);
    default:
      // Any width other than 1, 2 or 4 is read as two dwords, the low one at the port and the high
      // one at port+4. For example, port 0x80 with 8 bytes combines ports 0x80 and 0x84.
      return HwIoRead32(p) | UINT64(HwIoRead32(UINT16(p + 4))) << 32;
  }
}

void IoWriteWidth(UINT64 port, unsigned bytes, UINT64 value) {
  const UINT16 p = UINT16(port);
  switch (bytes) {
    case 1:
      HwIoWrite8(p, UINT8(value));
      break;
    case 2:
      HwIoWrite16(p, UINT16(value));
      break;
    case 4:
      HwIoWrite32(p, UINT32(value));
      break;
    default:
      HwIoWrite32(p, UINT32(value));
      // Same split as IoReadWidth: the low dword goes to the port first, then the high dword to
      // port+4.
      HwIoWrite32(UINT16(p + 4), UINT32(value >> 32));
  }
}

UINT64 MemReadWidth(UINT64 address, unsigned bytes) {
  const UINTN a = UINTN(address);
  switch (bytes) {
    case 1:
      return HwMemRead8(a);
    case 2:
      return HwMemRead16(a);
    case 4:
      return HwMemRead32(a);
    default:
      // Unlike the port path, 8 bytes are one 64-bit memory access.
      return HwMemRead64(a);
  }
}

void MemWriteWidth(UINT64 address, unsigned bytes, UINT64 value) {
  const UINTN a = UINTN(address);
  switch (bytes) {
    case 1:
      HwMemWrite8(a, UINT8(value));
      break;
    case 2:
      HwMemWrite16(a, UINT16(value));
      break;
    case 4:
      HwMemWrite32(a, UINT32(value));
      break;
    default:
      HwMemWrite64(a, value);
  }
}

// Count accesses of the width's size; normal widths step address and buffer, FIFO widths keep
// the address, fill widths keep the buffer element.
EFI_STATUS CpuIoTransfer(const EFI_PEI_SERVICES** services, const char* service, bool io,
                         bool write, EFI_PEI_CPU_IO_PPI_WIDTH width, UINT64 address, UINTN count,
                         void* buffer) {
  // services may be null for calls through the PPI. OwnerOrCurrent then uses the newest live
  // foundation, and with none the transfer still runs, unlogged.
  PeiFoundation* f = OwnerOrCurrent(services);
  size_t call = 0;
  if (f) {
    call = f->BeginCall(service, "Width=" + std::to_string(width) + " Address=" + Hex(address) +
                                     " Count=" + std::to_string(count));
    EFI_STATUS status;
    if (f->FaultDue(service, &status)) return f->EndCall(call, status);
  }
  EFI_STATUS status = EFI_SUCCESS;
  if (width >= EfiPeiCpuIoWidthMaximum || (buffer == nullptr && count != 0)) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // The low two bits of the width give the element size. For example, Uint32, FifoUint32 and
    // FillUint32 all give 1 << 2 = 4 bytes.
    const unsigned bytes = 1u << (width & 3);
    const bool fifo = width >= EfiPeiCpuIoWidthFifoUint8 && width <= EfiPeiCpuIoWidthFifoUint64;
    // Fill widths are the last group below the maximum, so every width from FillUint8 up is a
    // fill.
    const bool fill = width >= EfiPeiCpuIoWidthFillUint8;
    // Port accesses must end inside the 64 KiB I/O space. A FIFO touches one element's span only:
    // FifoUint16 at 0xFFFE with count 100 passes, since 0xFFFE + 2 = 0x10000. A normal Uint16 run
    // at 0xFFF0 with count 16 fails, since 0xFFF0 + 32 > 0x10000. Memory addresses get no range
    // check.
    if (io && address + UINT64(fill || !fifo ? count : 1) * bytes > 0x10000) {
      status = EFI_INVALID_PARAMETER;
    } else {
      auto* b = static_cast<UINT8*>(buffer);
      for (UINTN i = 0; i < count; ++i) {
        const UINT64 a = fifo ? address : address + UINT64(i) * bytes;
        // A fill reads or writes the first buffer element on every pass, so one value is repeated
        // count times.
        UINT8* element = fill ? b : b + size_t(i) * bytes;
        UINT64 value = 0;
        if (write) {
          // memcpy into a zeroed 64-bit value lets the buffer be unaligned and leaves the unused
          // upper bytes zero.
          std::memcpy(&value, element, bytes);
          io ? IoWriteWidth(a, bytes, value) : MemWriteWidth(a, bytes, value);
        } else {
          value = io ? IoReadWidth(a, bytes) : MemReadWidth(a, bytes);
          std::memcpy(element, &value, bytes);
        }
      }
    }
  }
  return f ? f->EndCall(call, status) : status;
}

EFI_STATUS EFIAPI CpuMemRead(const EFI_PEI_SERVICES** s, const EFI_PEI_CPU_IO_PPI*,
                             EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN n, void* b) {
  return CpuIoTransfer(s, "CpuIo.Mem.Read", false, false, w, a, n, b);
}
EFI_STATUS EFIAPI CpuMemWrite(const EFI_PEI_SERVICES** s, const EFI_PEI_CPU_IO_PPI*,
                              EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN n, void* b) {
  return CpuIoTransfer(s, "CpuIo.Mem.Write", false, true, w, a, n, b);
}
EFI_STATUS EFIAPI CpuIoRead(const EFI_PEI_SERVICES** s, const EFI_PEI_CPU_IO_PPI*,
                            EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN n, void* b) {
  return CpuIoTransfer(s, "CpuIo.Io.Read", true, false, w, a, n, b);
}
EFI_STATUS EFIAPI CpuIoWrite(const EFI_PEI_SERVICES** s, const EFI_PEI_CPU_IO_PPI*,
                             EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN n, void* b) {
  return CpuIoTransfer(s, "CpuIo.Io.Write", true, true, w, a, n, b);
}

UINT64 CpuSingleRead(const EFI_PEI_SERVICES** services, const char* service, bool io,
                     unsigned bytes, UINT64 address) {
  PeiFoundation* f = OwnerOrCurrent(services);
  // The access happens before logging, so the record can show the value read. Single accesses are
  // not subject to fault injection.
  const UINT64 value = io ? IoReadWidth(address, bytes) : MemReadWidth(address, bytes);
  if (f)
    f->EndCall(f->BeginCall(service, "Address=" + Hex(address) + " Value=" + Hex(value)),
               EFI_SUCCESS);
  return value;
}

void CpuSingleWrite(const EFI_PEI_SERVICES** services, const char* service, bool io, unsigned bytes,
                    UINT64 address, UINT64 value) {
  PeiFoundation* f = OwnerOrCurrent(services);
  // Logged before the write, with the value about to be written.
  if (f)
    f->EndCall(f->BeginCall(service, "Address=" + Hex(address) + " Value=" + Hex(value)),
               EFI_SUCCESS);
  io ? IoWriteWidth(address, bytes, value) : MemWriteWidth(address, bytes, value);
}

// Each expansion defines one typed entry named Cpu plus Name that logs under "CpuIo." plus the
// same Name. A returned value is cast to Type, so only the width's low bytes are kept.
#define CPU_IO_SINGLE(Name, io, bytes, Type)                                                     \
  Type EFIAPI Cpu##Name(const EFI_PEI_SERVICES** s, const EFI_PEI_CPU_IO_PPI*, UINT64 address) { \
    return Type(CpuSingleRead(s, "CpuIo." #Name, io, bytes, address));                           \
  }
#define CPU_IO_SINGLE_WRITE(Name, io, bytes, Type)                                             \
  void EFIAPI Cpu##Name(const EFI_PEI_SERVICES** s, const EFI_PEI_CPU_IO_PPI*, UINT64 address, \
                        Type value) {                                                          \
    CpuSingleWrite(s, "CpuIo." #Name, io, bytes, address, value);                              \
  }
CPU_IO_SINGLE(IoRead8, true, 1, UINT8)
CPU_IO_SINGLE(IoRead16, true, 2, UINT16)
CPU_IO_SINGLE(IoRead32, true, 4, UINT32)
CPU_IO_SINGLE(IoRead64, true, 8, UINT64)
CPU_IO_SINGLE(MemRead8, false, 1, UINT8)
CPU_IO_SINGLE(MemRead16, false, 2, UINT16)
CPU_IO_SINGLE(MemRead32, false, 4, UINT32)
CPU_IO_SINGLE(MemRead64, false, 8, UINT64)
CPU_IO_SINGLE_WRITE(IoWrite8, true, 1, UINT8)
CPU_IO_SINGLE_WRITE(IoWrite16, true, 2, UINT16)
CPU_IO_SINGLE_WRITE(IoWrite32, true, 4, UINT32)
CPU_IO_SINGLE_WRITE(IoWrite64, true, 8, UINT64)
CPU_IO_SINGLE_WRITE(MemWrite8, false, 1, UINT8)
CPU_IO_SINGLE_WRITE(MemWrite16, false, 2, UINT16)
CPU_IO_SINGLE_WRITE(MemWrite32, false, 4, UINT32)
CPU_IO_SINGLE_WRITE(MemWrite64, false, 8, UINT64)
#undef CPU_IO_SINGLE
#undef CPU_IO_SINGLE_WRITE

constexpr EFI_PEI_CPU_IO_PPI kCpuIo = {
    {HostSide(CpuMemRead), HostSide(CpuMemWrite)},
    {HostSide(CpuIoRead), HostSide(CpuIoWrite)},
    HostSide(CpuIoRead8),
    HostSide(CpuIoRead16),
    HostSide(CpuIoRead32),
    HostSide(CpuIoRead64),
    HostSide(CpuIoWrite8),
    HostSide(CpuIoWrite16),
    HostSide(CpuIoWrite32),
    HostSide(CpuIoWrite64),
    HostSide(CpuMemRead8),
    HostSide(CpuMemRead16),
    HostSide(CpuMemRead32),
    HostSide(CpuMemRead64),
    HostSide(CpuMemWrite8),
    HostSide(CpuMemWrite16),
    HostSide(CpuMemWrite32),
    HostSide(CpuMemWrite64),
};

// ---- PCI configuration PPI ----

// PCI configuration mechanism 1 and the memory-mapped window, as the chipset decodes them.
constexpr UINT16 kPciConfigAddressPort = 0xCF8;  // enable bit 31, bus, device, function, dword
constexpr UINT16 kPciConfigDataPort = 0xCFC;
constexpr UINTN kPciExpressWindow =
    0xF8000000;  // 1 MiB per bus, 32 KiB per device, 4 KiB per function

struct CfgAddress {
  // Register may be above 0xFF when the address carries an extended register in its upper dword.
  UINT32 Bus, Device, Function, Register;
};

// Bus is taken from bits 24-31, device from 16-23, function from 8-15 and register from 0-7. A
// nonzero upper dword replaces the register. For example, 0x0000014000020300 decodes to bus 0,
// device 2, function 3, register 0x140. The register must be aligned to the access size and end at
// or below 0x1000.
bool DecodeCfgAddress(UINT64 address, unsigned bytes, CfgAddress* out) {
  out->Bus = UINT32(address >> 24) & 0xFF;
  out->Device = UINT32(address >> 16) & 0xFF;
  out->Function = UINT32(address >> 8) & 0xFF;
  const UINT32 extended = UINT32(address >> 32);
  out->Register = extended ? extended : UINT32(address & 0xFF);
  return out->Device < 32 && out->Function < 8 && out->Register + bytes <= 0x1000 &&
         (out->Register & (bytes - 1)) == 0;
}

UINT64 CfgRead(const CfgAddress& a, unsigned bytes) {
  // Below 0x100, the dword-aligned register goes into the address port and its low two bits offset
  // the data port. Register 0x42 with width 2 puts 0x40 into the address and reads port 0xCFE.
  if (a.Register < 0x100 && bytes <= 4) {
    HwIoWrite32(kPciConfigAddressPort,
                0x80000000u | a.Bus << 16 | a.Device << 11 | a.Function << 8 | (a.Register & 0xFC));
    return IoReadWidth(kPciConfigDataPort + (a.Register & 3), bytes);
  }
  // Decoding forces an 8-byte access to be 8-aligned, so the high dword is register+4, still below
  // 0x100.
  if (a.Register < 0x100) {  // 64 bits through the ports: two dwords
    CfgAddress high = a;
    high.Register += 4;
    return CfgRead(a, 4) | CfgRead(high, 4) << 32;
  }
  // Extended registers go through the window: bus 1, device 2, function 3, register 0x140 reads
  // 0xF8000000 + 0x100000 + 0x10000 + 0x3000 + 0x140 = 0xF8113140.
  return MemReadWidth(
      kPciExpressWindow + (a.Bus << 20) + (a.Device << 15) + (a.Function << 12) + a.Register,
      bytes);
}

// Mirrors CfgRead. A 64-bit write below 0x100 writes the low dword before the high one.
void CfgWrite(const CfgAddress& a, unsigned bytes, UINT64 value) {
  if (a.Register < 0x100 && bytes <= 4) {
    HwIoWrite32(kPciConfigAddressPort,
                0x80000000u | a.Bus << 16 | a.Device << 11 | a.Function << 8 | (a.Register & 0xFC));
    IoWriteWidth(kPciConfigDataPort + (a.Register & 3), bytes, value);
    return;
  }
  if (a.Register < 0x100) {
    CfgAddress high = a;
    high.Register += 4;
    CfgWrite(a, 4, UINT32(value));
    CfgWrite(high, 4, value >> 32);
    return;
  }
  MemWriteWidth(
      kPciExpressWindow + (a.Bus << 20) + (a.Device << 15) + (a.Function << 12) + a.Register, bytes,
      value);
}

// Modify is a read, then a clear, then a set, then a write, done as separate accesses with nothing
// in between held.
enum class CfgOp { Read, Write, Modify };

EFI_STATUS PciCfgAccess(const EFI_PEI_SERVICES** services, const char* service, CfgOp op,
                        EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, void* buffer,
                        void* clearBits) {
  PeiFoundation* f = OwnerOrCurrent(services);
  size_t call = 0;
  if (f) {
    call = f->BeginCall(service, "Width=" + std::to_string(width) + " Address=" + Hex(address));
    EFI_STATUS status;
    if (f->FaultDue(service, &status)) return f->EndCall(call, status);
  }
  EFI_STATUS status = EFI_SUCCESS;
  CfgAddress a;
  // Every check happens before any access, so a bad width, a null buffer, a Modify without clear
  // bits or an undecodable address touches no hardware.
  if (width >= EfiPeiPciCfgWidthMaximum || buffer == nullptr ||
      (op == CfgOp::Modify && clearBits == nullptr) ||
      !DecodeCfgAddress(address, 1u << width, &a)) {
    status = EFI_INVALID_PARAMETER;
  } else {
    const unsigned bytes = 1u << width;
    UINT64 value = 0;
    if (op == CfgOp::Read) {
      value = CfgRead(a, bytes);
      std::memcpy(buffer, &value, bytes);
    } else if (op == CfgOp::Write) {
      std::memcpy(&value, buffer, bytes);
      CfgWrite(a, bytes, value);
    } else {
      UINT64 set = 0, clear = 0;
      std::memcpy(&set, buffer, bytes);
      std::memcpy(&clear, clearBits, bytes);
      // Clear applies before set, so a bit in both ends up set: old 0x0F, clear 0x03, set 0x01
      // gives (0x0F & ~0x03) | 0x01 = 0x0D.
      CfgWrite(a, bytes, (CfgRead(a, bytes) & ~clear) | set);
    }
  }
  return f ? f->EndCall(call, status) : status;
}

EFI_STATUS EFIAPI PciCfgRead(const EFI_PEI_SERVICES** s, const EFI_PEI_PCI_CFG2_PPI*,
                             EFI_PEI_PCI_CFG_PPI_WIDTH w, UINT64 a, void* b) {
  return PciCfgAccess(s, "PciCfg.Read", CfgOp::Read, w, a, b, nullptr);
}
EFI_STATUS EFIAPI PciCfgWrite(const EFI_PEI_SERVICES** s, const EFI_PEI_PCI_CFG2_PPI*,
                              EFI_PEI_PCI_CFG_PPI_WIDTH w, UINT64 a, void* b) {
  return PciCfgAccess(s, "PciCfg.Write", CfgOp::Write, w, a, b, nullptr);
}
EFI_STATUS EFIAPI PciCfgModify(const EFI_PEI_SERVICES** s, const EFI_PEI_PCI_CFG2_PPI*,
                               EFI_PEI_PCI_CFG_PPI_WIDTH w, UINT64 a, void* set, void* clear) {
  return PciCfgAccess(s, "PciCfg.Modify", CfgOp::Modify, w, a, set, clear);
}

// These PPI functions are shared by every foundation; they find theirs through the services
// argument or Current.
constexpr EFI_PEI_PCI_CFG2_PPI kPciCfg = {HostSide(PciCfgRead), HostSide(PciCfgWrite),
                                          HostSide(PciCfgModify), 0};

}  // namespace

// ---- Construction ----

PeiFoundation::PeiFoundation(nvram::VariableStore* variables, const PeiFoundationOptions& options)
    : variables_(variables), options_(options) {
  // Being last in Live makes this foundation Current for calls that carry no services pointer.
  Live().push_back(this);
  // From casts a services pointer back to Handle, whose Table member is at offset 0, so a services
  // pointer that points at handle_ leads each entry back to this foundation.
  handle_ = {&table_, this};

  // Zeroed first, so any field not set below, such as the header CRC, is zero.
  table_ = {};
  table_.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table_.Hdr.Revision = PEI_SERVICES_REVISION;
  table_.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_.InstallPpi = HostSide(SvcInstallPpi);
  table_.ReInstallPpi = HostSide(SvcReInstallPpi);
  table_.LocatePpi = HostSide(SvcLocatePpi);
  table_.NotifyPpi = HostSide(SvcNotifyPpi);
  table_.GetBootMode = HostSide(SvcGetBootMode);
  table_.SetBootMode = HostSide(SvcSetBootMode);
  table_.GetHobList = HostSide(SvcGetHobList);
  table_.CreateHob = HostSide(SvcCreateHob);
  table_.FfsFindNextVolume = HostSide(SvcFfsFindNextVolume);
  table_.FfsFindNextFile = HostSide(SvcFfsFindNextFile);
  table_.FfsFindSectionData = HostSide(SvcFfsFindSectionData);
  table_.InstallPeiMemory = HostSide(SvcInstallPeiMemory);
  table_.AllocatePages = HostSide(SvcAllocatePages);
  table_.AllocatePool = HostSide(SvcAllocatePool);
  table_.CopyMem = HostSide(SvcCopyMem);
  table_.SetMem = HostSide(SvcSetMem);
  table_.ReportStatusCode = HostSide(SvcReportStatusCode);
  table_.ResetSystem = HostSide(SvcResetSystem);
  // CpuIo and PciCfg point at the constant PPIs above, which are the same for every foundation.
  table_.CpuIo = const_cast<EFI_PEI_CPU_IO_PPI*>(&kCpuIo);
  table_.PciCfg = const_cast<EFI_PEI_PCI_CFG2_PPI*>(&kPciCfg);
  table_.FfsFindFileByName = HostSide(SvcFfsFindFileByName);
  table_.FfsGetFileInfo = HostSide(SvcFfsGetFileInfo);
  table_.FfsGetVolumeInfo = HostSide(SvcFfsGetVolumeInfo);
  table_.RegisterForShadow = HostSide(SvcRegisterForShadow);
  table_.FindSectionData3 = HostSide(SvcFindSectionData3);
  table_.FfsGetFileInfo2 = HostSide(SvcFfsGetFileInfo2);
  table_.ResetSystem2 = HostSide(SvcResetSystem2);
  table_.FreePages = HostSide(SvcFreePages);

  // PEI memory: the hand-off HOB and the end-of-list HOB at the bottom, the rest free.
  size_t bytes = (options_.MemoryBytes + 7) & ~size_t(7);
  UINT8* base = options_.Memory;
  if (base == nullptr) {
    memory_.resize(bytes / 8);
    base = reinterpret_cast<UINT8*>(memory_.data());
  } else {
    bytes = options_.MemoryBytes & ~size_t(7);
  }
  // Every byte not yet used holds PoisonByte, so a read of memory never written shows that value.
  std::memset(base, options_.PoisonByte, bytes);
  handoff_ = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(base);
  std::memset(handoff_, 0, sizeof(*handoff_));
  // The hand-off HOB must be first, because GetHobList returns it and Hobs walks from it.
  handoff_->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  handoff_->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  handoff_->BootMode = options_.BootMode;
  handoff_->EfiMemoryBottom = Address(base);
  handoff_->EfiMemoryTop = Address(base) + bytes;
  handoff_->EfiFreeMemoryTop = handoff_->EfiMemoryTop;
  // The end-of-list HOB follows directly, and EfiFreeMemoryBottom lies just past it. AppendHob
  // overwrites this end HOB with each new HOB.
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(handoff_ + 1);
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  handoff_->EfiEndOfHobList = Address(end);
  handoff_->EfiFreeMemoryBottom = Address(end + 1);
  // hobSpans_ holds one span per HOB in list order, starting with -1 for the hand-off HOB.
  // AppendHob adds the caller's span for each later one.
  hobSpans_.assign(1, -1);  // the hand-off HOB

  // The member's type, VariablePpiBox, must match VariableBox in layout, because VarGetVariable
  // and VarNextVariableName reinterpret the PPI pointer as a VariableBox.
  static_assert(offsetof(VariablePpiBox, Ppi) == 0);
  static_assert(sizeof(VariablePpiBox) == sizeof(VariableBox));
  variablePpi_ = {{HostSide(VarGetVariable), HostSide(VarNextVariableName)}, this};
  // A one-entry list, so the descriptor carries the end flag.
  variableDescriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                         &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, &variablePpi_.Ppi};
  if (variables_ != nullptr && options_.InstallVariablePpi) {
    ppis_.push_back(&variableDescriptor_);
    ppiSpans_.push_back(-1);
  }
}

bool PeiFoundation::InstallVariablePpi() {
  // Returns false with no store, or when this exact descriptor is already in the database. Unlike
  // InstallPpi, this logs nothing and runs no notify callbacks.
  if (variables_ == nullptr || VariablePpi() != nullptr) return false;
  ppis_.push_back(&variableDescriptor_);
  ppiSpans_.push_back(-1);  // the foundation's own, as when the constructor installs it
  return true;
}

PeiFoundation::~PeiFoundation() {
  // After this, Current falls back to the newest foundation still alive, or nullptr.
  std::erase(Live(), this);
}

PeiFoundation* PeiFoundation::From(const EFI_PEI_SERVICES** services) {
  static_assert(offsetof(Handle, Table) == 0);
  // Reads Owner next to the table, so only a services pointer produced from a Handle resolves
  // correctly.
  return reinterpret_cast<const Handle*>(services)->Owner;
}

PeiFoundation* PeiFoundation::Current() {
  // The newest live foundation, or nullptr when none is alive.
  return Live().empty() ? nullptr : Live().back();
}

const EFI_PEI_READ_ONLY_VARIABLE2_PPI* PeiFoundation::VariablePpi() const {
  // Matches by descriptor address, so another descriptor with the same GUID does not count. Once
  // ReInstallPpi replaces this descriptor, the result is nullptr.
  for (const EFI_PEI_PPI_DESCRIPTOR* d : ppis_)
    if (d == &variableDescriptor_) return &variablePpi_.Ppi;
  return nullptr;
}

// ---- Log and faults ----

size_t PeiFoundation::BeginCall(const char* service, std::string arguments) {
  ServiceCall call;
  call.Service = service;
  call.Arguments = std::move(arguments);
  // Depth records nesting: a callback run from inside InstallPpi logs one level deeper than the
  // InstallPpi record. The returned index is what EndCall needs to fill in this record.
  call.Depth = depth_++;
  call.Span = host::stack::CurrentSpan();
  log_.push_back(std::move(call));
  return log_.size() - 1;
}

EFI_STATUS PeiFoundation::EndCall(size_t index, EFI_STATUS status) {
  // Depth never goes below zero, and an index outside the log is ignored. The status is passed
  // through so callers can return EndCall directly.
  if (depth_ > 0) --depth_;
  if (index < log_.size()) {
    log_[index].Status = status;
    log_[index].Returned = true;
  }
  return status;
}

bool PeiFoundation::FaultDue(const char* service, EFI_STATUS* status) {
  // Each fault for the service counts the call in Seen, up to the first one that fires. With Nth 0
  // a fault fires on every call. With Nth 2 the first call passes, the second fails and later
  // calls pass again.
  for (Fault& fault : faults_) {
    if (fault.Service != service) continue;
    ++fault.Seen;
    if (fault.Nth == 0 || fault.Nth == fault.Seen) {
      *status = fault.Status;
      // The call being made is the last one begun.
      if (!log_.empty()) log_.back().Injected = true;
      return true;
    }
  }
  return false;
}

void PeiFoundation::FailService(const std::string& service, EFI_STATUS status, unsigned nth) {
  // nth counts calls from 1, with Seen starting at 0; 0 means every call.
  faults_.push_back(Fault{service, status, nth, 0});
}

void PeiFoundation::HidePpi(const EFI_GUID& guid) {
  // A hidden GUID is missed by LocatePpi, PpiInstalled, Dispatch and DoResetSystem. Notify
  // callbacks and FindPpis still see it.
  hidden_.push_back(guid);
}

void PeiFoundation::ClearFaults() {
  // Removing the faults also discards their Seen counts, so a fault registered again counts from
  // zero.
  faults_.clear();
  hidden_.clear();
}

bool PeiFoundation::PpiInstalled(const EFI_GUID& guid) const {
  if (Hidden(guid)) return false;
  for (const EFI_PEI_PPI_DESCRIPTOR* d : ppis_)
    if (*d->Guid == guid) return true;
  return false;
}

formats::fv::DispatchReport PeiFoundation::Dispatch(
    const std::vector<formats::fv::DispatchEntry>& entries,
    const std::function<bool(size_t, const formats::fv::DispatchReason&)>& run) {
  // Dependency expressions are evaluated through PpiInstalled, so a hidden PPI counts as absent.
  return formats::fv::Dispatch(
      entries, formats::fv::DepexPhase::Pei,
      [this](const EFI_GUID& guid) { return PpiInstalled(guid); }, run);
}

bool PeiFoundation::Hidden(const EFI_GUID& guid) const {
  for (const EFI_GUID& g : hidden_)
    if (g == guid) return true;
  return false;
}

void PeiFoundation::AbandonCallsInProgress() {
  // Records left open keep Returned false. Only the nesting depth is reset, so later calls log at
  // depth zero.
  depth_ = 0;
}

std::vector<ServiceCall> PeiFoundation::CallsOf(const std::string& service) const {
  // Returns copies, so later changes to the log do not reach them.
  std::vector<ServiceCall> calls;
  for (const ServiceCall& c : log_)
    if (c.Service == service) calls.push_back(c);
  return calls;
}

// ---- PPI database and notifications ----

EFI_STATUS PeiFoundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  const size_t call = BeginCall("InstallPpi", DescribeList(list));
  EFI_STATUS status;
  if (FaultDue("InstallPpi", &status)) return EndCall(call, status);
  return EndCall(call, Install(list));
}

EFI_STATUS PeiFoundation::Install(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  // The whole list is checked before any of it is installed.
  size_t count = 0;
  for (;; ++count) {
    if (count == kMaxListEntries) return EFI_INVALID_PARAMETER;
    const EFI_PEI_PPI_DESCRIPTOR& d = list[count];
    // Every entry, the last included, needs the PPI flag and a GUID. A notify-only descriptor in
    // the list rejects the whole list.
    if (!(d.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) || d.Guid == nullptr) return EFI_INVALID_PARAMETER;
    if (d.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // Counting stopped on the entry with the end flag; this includes it.
  ++count;
  const size_t notifyCount = notifications_.size();
  // Indices are taken before anything is pushed. Callbacks may grow ppis_ and reallocate it, so
  // the new PPIs are later read by index from first rather than by pointer.
  const size_t first = ppis_.size();
  // The interfaces belong to the module running: a function of theirs that the host calls is
  // that module's routine.
  const std::string module = host::stack::CurrentModule();
  for (size_t i = 0; i < count; ++i) {
    ppis_.push_back(&list[i]);
    ppiSpans_.push_back(host::stack::CurrentSpan());
    host::stack::Own(list[i].Ppi, module, host::stack::RoutineKind::Function);
  }
  // Callbacks see every PPI of the list installed. Those registered by a callback meanwhile
  // have already run for these PPIs from NotifyPpi.
  for (size_t i = first; i < first + count; ++i) RunCallbacks(ppis_[i], notifyCount);
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi,
                                       const EFI_PEI_PPI_DESCRIPTOR* newPpi) {
  const size_t call =
      BeginCall("ReInstallPpi", "Old=" + DescribeList(oldPpi) + " New=" + DescribeList(newPpi));
  EFI_STATUS status;
  if (FaultDue("ReInstallPpi", &status)) return EndCall(call, status);
  // Only the new descriptor must carry the PPI flag. Both must share a GUID, so reinstalling under
  // a different GUID is refused before any search.
  if (oldPpi == nullptr || newPpi == nullptr || oldPpi->Guid == nullptr ||
      newPpi->Guid == nullptr || !(newPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) ||
      !(*oldPpi->Guid == *newPpi->Guid))
    return EndCall(call, EFI_INVALID_PARAMETER);
  for (size_t i = 0; i < ppis_.size(); ++i) {
    const EFI_PEI_PPI_DESCRIPTOR* d = ppis_[i];
    // Matches the exact descriptor pointer, or any descriptor with the same GUID and interface, so
    // a copy of the old descriptor also works. Only the first match is replaced, in place, so its
    // instance number is kept.
    if (d == oldPpi || (*d->Guid == *oldPpi->Guid && d->Ppi == oldPpi->Ppi)) {
      ppis_[i] = newPpi;
      ppiSpans_[i] = host::stack::CurrentSpan();
      host::stack::Own(newPpi->Ppi, host::stack::CurrentModule(), host::stack::RoutineKind::Function);
      // Every registered callback for the GUID runs again with the new interface.
      RunCallbacks(newPpi, notifications_.size());
      return EndCall(call, EFI_SUCCESS);
    }
  }
  return EndCall(call, EFI_NOT_FOUND);
}

EFI_STATUS PeiFoundation::LocatePpi(const EFI_GUID* guid, UINTN instance,
                                    EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  const size_t call =
      BeginCall("LocatePpi", "Guid=" + GuidArg(guid) + " Instance=" + std::to_string(instance));
  EFI_STATUS status;
  if (FaultDue("LocatePpi", &status)) return EndCall(call, status);
  // descriptor is optional; ppi is required.
  if (guid == nullptr || ppi == nullptr) return EndCall(call, EFI_INVALID_PARAMETER);
  if (!Hidden(*guid)) {
    UINTN seen = 0;
    for (const EFI_PEI_PPI_DESCRIPTOR* d : ppis_) {
      // seen++ counts matching entries only, so instance 0 is the first installed with this GUID.
      // With three matches, instance 2 is the last and instance 3 gives EFI_NOT_FOUND.
      if (!(*d->Guid == *guid) || seen++ != instance) continue;
      if (descriptor) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(d);
      *ppi = d->Ppi;
      return EndCall(call, EFI_SUCCESS);
    }
  }
  return EndCall(call, EFI_NOT_FOUND);
}

EFI_STATUS PeiFoundation::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  const size_t call = BeginCall("NotifyPpi", DescribeList(list));
  EFI_STATUS status;
  if (FaultDue("NotifyPpi", &status)) return EndCall(call, status);
  return EndCall(call, Notify(list));
}

EFI_STATUS PeiFoundation::Notify(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  size_t count = 0;
  for (;; ++count) {
    if (count == kMaxListEntries) return EFI_INVALID_PARAMETER;
    const EFI_PEI_NOTIFY_DESCRIPTOR& d = list[count];
    // Each entry needs a callback or dispatch flag, a GUID and a function.
    if (!(d.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) || d.Guid == nullptr ||
        d.Notify == nullptr)
      return EFI_INVALID_PARAMETER;
    if (d.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  ++count;
  // Taken before registering, so only PPIs present now get an immediate callback here. A PPI that
  // a callback installs meanwhile triggers these registrations through Install, because they are
  // already in notifications_.
  const size_t installed = ppis_.size();
  const size_t first = notifications_.size();
  const std::string module = host::stack::CurrentModule();
  for (size_t i = 0; i < count; ++i) {
    notifications_.push_back(&list[i]);
    host::stack::Own(reinterpret_cast<const void*>(list[i].Notify), module,
                     host::stack::RoutineKind::Callback);
  }
  // A callback whose PPI is already installed runs now, once for each instance.
  for (size_t n = first; n < first + count; ++n) {
    const EFI_PEI_NOTIFY_DESCRIPTOR* d = notifications_[n];
    // Dispatch notifications wait for RunDispatchNotifications.
    if (!(d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK)) continue;
    // ppis_ is indexed afresh on each pass because callbacks may grow it.
    for (size_t p = 0; p < installed; ++p)
      if (*ppis_[p]->Guid == *d->Guid) RunCallback(d, ppis_[p]->Ppi);
  }
  return EFI_SUCCESS;
}

void PeiFoundation::RunCallbacks(const EFI_PEI_PPI_DESCRIPTOR* installed, size_t notifyCount) {
  // Only the first notifyCount registrations are considered, and dispatch-only entries are
  // skipped.
  for (size_t n = 0; n < notifyCount; ++n) {
    const EFI_PEI_NOTIFY_DESCRIPTOR* d = notifications_[n];
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) && *d->Guid == *installed->Guid)
      RunCallback(d, installed->Ppi);
  }
}

void PeiFoundation::RunCallback(const EFI_PEI_NOTIFY_DESCRIPTOR* notify, void* ppi) {
  const size_t call = BeginCall("NotifyCallback", "Guid=" + FormatGuid(*notify->Guid));
  // The callback's own return status becomes the status of its log record.
  EndCall(call, host::stack::CallFirmware(nullptr, notify->Notify, Services(),
                                          const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(notify), ppi));
}

void PeiFoundation::RunDispatchNotifications() {
  const size_t installed = ppis_.size();
  const size_t notifyCount = notifications_.size();
  // dispatchedUpTo_ marks how far ppis_ has been covered. With 5 PPIs and dispatchedUpTo_ at 3,
  // only entries 3 and 4 are matched. A registration made later never runs for entries already
  // passed.
  for (size_t p = dispatchedUpTo_; p < installed; ++p) {
    for (size_t n = 0; n < notifyCount; ++n) {
      const EFI_PEI_NOTIFY_DESCRIPTOR* d = notifications_[n];
      if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) && *d->Guid == *ppis_[p]->Guid)
        RunCallback(d, ppis_[p]->Ppi);
    }
  }
  // PPIs that these callbacks installed lie past installed and wait for the next call.
  dispatchedUpTo_ = installed;
}

// Ignores hidden GUIDs, unlike LocatePpi.
std::vector<void*> PeiFoundation::FindPpis(const EFI_GUID& guid) const {
  std::vector<void*> found;
  for (const EFI_PEI_PPI_DESCRIPTOR* d : ppis_)
    if (*d->Guid == guid) found.push_back(d->Ppi);
  return found;
}

// ---- Boot mode, HOBs and memory ----

EFI_BOOT_MODE PeiFoundation::BootMode() const {
  return handoff_->BootMode;
}
// Writes the hand-off HOB without logging or fault injection.
void PeiFoundation::SetBootModeDirect(EFI_BOOT_MODE mode) {
  handoff_->BootMode = mode;
}

EFI_STATUS PeiFoundation::DoGetBootMode(EFI_BOOT_MODE* mode) {
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = handoff_->BootMode;
  // Relies on the last log record being this call's own, as it is when SvcGetBootMode calls this.
  log_.back().Arguments = "BootMode=" + Hex(*mode);
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::DoSetBootMode(EFI_BOOT_MODE mode) {
  // Any value is accepted.
  handoff_->BootMode = mode;
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::DoGetHobList(void** hobList) {
  if (hobList == nullptr) return EFI_INVALID_PARAMETER;
  *hobList = handoff_;
  return EFI_SUCCESS;
}

// The new HOB takes the place of the current end HOB, and a fresh end HOB follows it, so the list
// stays terminated. length includes the header. The check also reserves room for the new end HOB:
// with 40 bytes between the end HOB and the free top, a 32-byte HOB fits because 32 + 8 <= 40.
EFI_HOB_GENERIC_HEADER* PeiFoundation::AppendHob(UINT16 type, UINT32 length) {
  const UINTN at = UINTN(handoff_->EfiEndOfHobList);
  const UINTN top = UINTN(handoff_->EfiFreeMemoryTop);
  if (length > kMaxHobLength || top - at < length + sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
  auto* hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
  *hob = {type, UINT16(length), 0};
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at + length);
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  handoff_->EfiEndOfHobList = Address(end);
  handoff_->EfiFreeMemoryBottom = Address(end + 1);
  hobSpans_.push_back(host::stack::CurrentSpan());
  return hob;
}

EFI_STATUS PeiFoundation::DoCreateHob(UINT16 type, UINT16 length, void** hob) {
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;
  // HOBs follow each other at 8-byte boundaries: the length is rounded up.
  const UINT32 rounded = (UINT32(length) + 7) & ~UINT32(7);
  // A length near 0xFFFF rounds past the limit: 0xFFF9 becomes 0x10000, which is more than
  // kMaxHobLength.
  if (rounded > kMaxHobLength) return EFI_INVALID_PARAMETER;
  EFI_HOB_GENERIC_HEADER* created = AppendHob(type, rounded);
  if (created == nullptr) return EFI_OUT_OF_RESOURCES;
  *hob = created;
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::DoAllocatePool(UINTN size, void** buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Pool lives in a memory-pool HOB, so one allocation is bounded by what a HOB can hold.
  if (size > kMaxHobLength - sizeof(EFI_HOB_MEMORY_POOL)) return EFI_OUT_OF_RESOURCES;
  // The header is part of the HOB: size 13 plus the 8-byte pool header makes 21, rounded up to 24.
  const UINT32 length = (UINT32(sizeof(EFI_HOB_MEMORY_POOL) + size) + 7) & ~UINT32(7);
  EFI_HOB_GENERIC_HEADER* hob = AppendHob(EFI_HOB_TYPE_MEMORY_POOL, length);
  if (hob == nullptr) return EFI_OUT_OF_RESOURCES;
  *buffer = hob + 1;
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::DoAllocatePages(EFI_MEMORY_TYPE type, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr) return EFI_INVALID_PARAMETER;
  // Only these memory types can be allocated; any other type is refused.
  switch (type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  const UINTN top = UINTN(handoff_->EfiFreeMemoryTop);
  const UINTN bottom = UINTN(handoff_->EfiFreeMemoryBottom);
  // Room for the pages (page-aligned, taken from the top) and for the HOB that records them.
  if (pages > (top - bottom) / kPageSize) return EFI_OUT_OF_RESOURCES;
  // The base is aligned down, so slack below an unaligned top is lost: top 0x200800 with 2 pages
  // gives 0x1FE800, aligned down to 0x1FE000.
  const UINTN base = (top - pages * kPageSize) & ~(kPageSize - 1);
  // The HOB space is checked against the new base before AppendHob runs, so the append below
  // cannot fail and its result is used directly.
  if (base < bottom || base - bottom < sizeof(EFI_HOB_MEMORY_ALLOCATION))
    return EFI_OUT_OF_RESOURCES;
  handoff_->EfiFreeMemoryTop = base;
  auto* hob = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(
      AppendHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  hob->AllocDescriptor = {};
  hob->AllocDescriptor.MemoryBaseAddress = base;
  // Records the requested pages only, not any alignment slack above them.
  hob->AllocDescriptor.MemoryLength = UINT64(pages) * kPageSize;
  hob->AllocDescriptor.MemoryType = type;
  *memory = base;
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::DoInstallPeiMemory(EFI_PHYSICAL_ADDRESS begin, UINT64 length) {
  // Only a zero length is refused; the range is kept for inspection.
  if (length == 0) return EFI_INVALID_PARAMETER;
  installedMemory_.push_back({begin, length});
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::DoReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                             UINT32 instance, const EFI_GUID* callerId,
                                             const EFI_STATUS_CODE_DATA* data) {
  StatusCodeRecord record{type, value, instance, callerId != nullptr, {}, {}};
  if (callerId) record.CallerId = *callerId;
  if (data) {
    const auto* bytes = reinterpret_cast<const UINT8*>(data);
    // Copies the data header and the Size bytes after it, HeaderSize + Size in all.
    record.Data.assign(bytes, bytes + data->HeaderSize + data->Size);
  }
  record.Span = host::stack::CurrentSpan();
  statusCodes_.push_back(std::move(record));
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::DoResetSystem() {
  // The platform resets through the reset PPI; until one is installed there is no way to.
  for (const EFI_PEI_PPI_DESCRIPTOR* d : ppis_) {
    // The first matching reset PPI is called directly, not through CallFirmware, and its status is
    // returned. A hidden GUID or a null interface leaves EFI_NOT_READY.
    if (*d->Guid == EFI_PEI_RESET_PPI_GUID && !Hidden(*d->Guid) && d->Ppi != nullptr)
      return static_cast<const EFI_PEI_RESET_PPI*>(d->Ppi)->ResetSystem(Services());
  }
  return EFI_NOT_READY;
}

std::vector<EFI_HOB_GENERIC_HEADER*> PeiFoundation::Hobs() const {
  std::vector<EFI_HOB_GENERIC_HEADER*> hobs;
  auto* p = reinterpret_cast<UINT8*>(handoff_);
  for (;;) {
    auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(p);
    hobs.push_back(h);
    // The walk includes the end HOB. A zero length also stops it, because stepping by zero would
    // never advance.
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength == 0) break;
    p += h->HobLength;
  }
  return hobs;
}

std::vector<EFI_HOB_GUID_TYPE*> PeiFoundation::GuidHobs(const EFI_GUID& name) const {
  std::vector<EFI_HOB_GUID_TYPE*> found;
  for (EFI_HOB_GENERIC_HEADER* h : Hobs()) {
    auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
    // Reading Name is only meaningful once the type matches, so the type is tested first.
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && g->Name == name) found.push_back(g);
  }
  return found;
}

size_t PeiFoundation::FreeBytes() const {
  // HOBs raise the bottom and page allocations lower the top, so both shrink this figure.
  return size_t(handoff_->EfiFreeMemoryTop - handoff_->EfiFreeMemoryBottom);
}

}  // namespace host::pei
