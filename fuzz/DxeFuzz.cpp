// Inputs of the DXE drivers, each harness one kind (FUZZ_<harness> selects it):
//   device_paths       two device paths, each NULL or the fuzzer's bytes, into DevicePathLength,
//                      CloneDevicePath and JoinDevicePaths;
//   var_defaults_hooks the board as VarDefaultsProvider's probe meets it (SMBIOS OEM-strings and
//                      system-information structures as a hostile reader returns them, the
//                      "CNFG" variable, the temperature target) under a request for a default;
//   variable_names     any name, vendor GUID and buffer size into GetVariableDefault;
//   fbo_service        sequences of FboDataSmm's operations with any index, size and variable
//                      contents (the store's side written behind the service's back too).
// The drivers' sources are compiled into the harness so that the state they keep for the life
// of an image (the board probe, the service buffer) starts afresh for each input, as a freshly
// loaded image would.
//
// The path routines take no buffer size: a path is whatever lies in memory up to its end node.
// The harness therefore lays each path out as the fuzzer's bytes, an end node, and a stretch of
// zero bytes longer than any node can jump (a node of Type 0 stops every walk). Within that the
// node types, subtypes and lengths are the fuzzer's, so a walk that misreads a length, a copy
// that takes a wrong size or a join that cuts the wrong end node reads or writes out of bounds
// (AddressSanitizer) or breaks one of the checks below.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DxeSupport.h"
#include "FuzzInput.h"
#include "HwPrimitives.h"

#if defined(FUZZ_VAR_DEFAULTS_HOOKS) || defined(FUZZ_VARIABLE_NAMES)
#include "../firmware/var_defaults/DefaultsTable.cpp"
#include "../firmware/var_defaults/PlatformHooks.cpp"
#include "../firmware/var_defaults/VarDefaultsProvider.cpp"
#endif
#if defined(FUZZ_FBO_SERVICE)
#include "../firmware/fbo_data_smm/FboDataSmm.cpp"
#include "VariableStore.h"
#endif

namespace {

[[noreturn]] void Finding(const char* what) {
  __builtin_trap();
  (void)what;
}

// Boot-services pool on the host heap: enough for the routines under test.
EFI_STATUS EFIAPI HostAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
EFI_STATUS EFIAPI HostFreePool(VOID* Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

void CaptureHostServices() {
  static EFI_BOOT_SERVICES bootServices;
  static EFI_RUNTIME_SERVICES runtimeServices;
  static EFI_SYSTEM_TABLE systemTable;
  if (DriverGlobals.SystemTable != nullptr) return;
  bootServices.AllocatePool = HostAllocatePool;
  bootServices.FreePool = HostFreePool;
  systemTable.BootServices = &bootServices;
  systemTable.RuntimeServices = &runtimeServices;
  CaptureDriverGlobals(reinterpret_cast<EFI_HANDLE>(1), &systemTable);
}

// The fuzzer's bytes, an end node, then zeros beyond the reach of any node length.
std::vector<uint8_t> LayOut(const std::vector<uint8_t>& nodes) {
  std::vector<uint8_t> path(nodes);
  const uint8_t end[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                         END_DEVICE_PATH_LENGTH, 0};
  path.insert(path.end(), end, end + sizeof end);
  path.resize(path.size() + 0x10000, 0);
  return path;
}

const EFI_DEVICE_PATH_PROTOCOL* AsPath(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

// The walk written out again, on the bytes: does the path reach an end-of-entire-path node
// (Type 0x7F or 0xFF) before a node of Type 0 or Length 0?
bool ReachesEnd(const std::vector<uint8_t>& path) {
  size_t at = 0;
  for (;;) {
    const uint8_t type = path[at];
    if ((type == 0x7F || type == 0xFF) && path[at + 1] == 0xFF) return true;
    const size_t length = path[at + 2] | size_t(path[at + 3]) << 8;
    if (type == 0 || length == 0) return false;
    at += length;
  }
}

int DevicePaths(const uint8_t* data, size_t size) {
  CaptureHostServices();
  fuzz::FuzzInput in(data, size);
  const uint8_t which = in.Byte();  // bit 0: First is NULL, bit 1: Second is NULL
  const std::vector<uint8_t> first = LayOut(in.Piece(4096));
  const std::vector<uint8_t> second = LayOut(in.Rest());
  const EFI_DEVICE_PATH_PROTOCOL* a = (which & 1) ? nullptr : AsPath(first);
  const EFI_DEVICE_PATH_PROTOCOL* b = (which & 2) ? nullptr : AsPath(second);

  const UINTN lengthA = DevicePathLength(a);
  const UINTN lengthB = DevicePathLength(b);
  if (a != nullptr && lengthA > first.size()) Finding("length beyond the path's memory");

  // A path that reaches its end node is copied; one that stops before it is not.
  const bool endedA = a != nullptr && ReachesEnd(first);
  EFI_DEVICE_PATH_PROTOCOL* clone = CloneDevicePath(a);
  if ((clone != nullptr) != endedA) Finding("clone of an ended path failed, or of another made");
  if (clone != nullptr) {
    if (std::memcmp(clone, a, lengthA) != 0) Finding("clone differs from the path");
    if (DevicePathLength(clone) != lengthA) Finding("clone walks differently");
    HostFreePool(clone);
  }

  EFI_DEVICE_PATH_PROTOCOL* joined = JoinDevicePaths(a, b);
  if (joined != nullptr) {
    // Both paths reached their end nodes: the join is First's nodes, then Second whole.
    const UINTN bodyA = a != nullptr ? lengthA - END_DEVICE_PATH_LENGTH : 0;
    const UINTN wholeB = b != nullptr ? lengthB : END_DEVICE_PATH_LENGTH;
    const auto* bytes = reinterpret_cast<const uint8_t*>(joined);
    if (a != nullptr && std::memcmp(bytes, a, bodyA) != 0) Finding("join lost First's nodes");
    if (b != nullptr && std::memcmp(bytes + bodyA, b, wholeB) != 0)
      Finding("join lost Second's nodes");
    if (DevicePathLength(joined) < END_DEVICE_PATH_LENGTH) Finding("join without an end node");
    HostFreePool(joined);
  }
  return 0;
}

// ---- The processor and ports as the drivers meet them ----

// The temperature target MSR reads this (bits 23..16); every other MSR reads 0.
UINT64 MsrTemperatureTargetValue;

}  // namespace

UINT8 HwIoRead8(UINT16) {
  return 0xFF;
}
UINT16 HwIoRead16(UINT16) {
  return 0xFFFF;
}
UINT32 HwIoRead32(UINT16) {
  return 0xFFFFFFFF;
}
void HwIoWrite8(UINT16, UINT8) {}
void HwIoWrite16(UINT16, UINT16) {}
void HwIoWrite32(UINT16, UINT32) {}
UINT64 HwReadMsr(UINT32 index) {
  return index == 0x1A2 ? MsrTemperatureTargetValue : 0;
}
void HwCpuid(UINT32, UINT32, UINT32 regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
}
UINT64 HwReadTsc() {
  return 0;
}
void HwDeadLoop() {
  __builtin_trap();
}

namespace {

#if defined(FUZZ_VAR_DEFAULTS_HOOKS) || defined(FUZZ_VARIABLE_NAMES)

// ---- The board for the defaults provider ----

struct FuzzBoard {
  bool HasBoardInfo = false;
  bool HasReader = false;
  std::vector<uint8_t> Structure[2];  // SMBIOS types 11 and 1
  EFI_STATUS ReadStatus[2] = {EFI_SUCCESS, EFI_SUCCESS};
  bool ReportsFullSize = false;  // the reader reports the structure's size even when cut
  bool HasCnfg = false;
  std::vector<uint8_t> Cnfg;
  uint8_t Config[512];
} Board;

// A reader that may cut the structure, report any size and fail: what a faulty SMBIOS table
// or reader would give.
EFI_STATUS EFIAPI FuzzReadSmbios(UINT8 Type, VOID* Buffer, UINTN* BufferSize) {
  const int which = Type == SmbiosTypeOemStrings ? 0 : Type == SmbiosTypeSystemInformation ? 1 : -1;
  if (which < 0) return EFI_NOT_FOUND;
  const std::vector<uint8_t>& s = Board.Structure[which];
  const UINTN copied = s.size() < *BufferSize ? s.size() : *BufferSize;
  if (copied != 0) std::memcpy(Buffer, s.data(), copied);
  *BufferSize = Board.ReportsFullSize ? s.size() : copied;
  return Board.ReadStatus[which];
}
UINT8* EFIAPI FuzzBoardConfig() {
  return Board.Config;
}

SmbiosReader FuzzReader = {FuzzReadSmbios};
BoardInfoProtocol FuzzBoardInfo;

EFI_STATUS EFIAPI FuzzLocateProtocol(EFI_GUID* Protocol, VOID*, VOID** Interface) {
  if (Board.HasBoardInfo && *Protocol == BoardInfoProtocolGuid) {
    FuzzBoardInfo.Reader = Board.HasReader ? &FuzzReader : nullptr;
    FuzzBoardInfo.GetBoardConfig = FuzzBoardConfig;
    *Interface = &FuzzBoardInfo;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FuzzGetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32*, UINTN* DataSize,
                                  VOID* Data) {
  const CHAR16 cnfg[] = u"CNFG";
  size_t i = 0;
  while (i < 4 && Name[i] == cnfg[i]) i++;
  if (!Board.HasCnfg || i < 4 || Name[4] != 0 || !(*Guid == CnfgVariableGuid)) {
    return EFI_NOT_FOUND;
  }
  const UINTN needed = Board.Cnfg.size();
  if (*DataSize < needed) {
    *DataSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (needed != 0) std::memcpy(Data, Board.Cnfg.data(), needed);
  *DataSize = needed;
  return EFI_SUCCESS;
}

EFI_SYSTEM_TABLE* DefaultsSystemTable() {
  static EFI_BOOT_SERVICES bootServices;
  static EFI_RUNTIME_SERVICES runtimeServices;
  static EFI_SYSTEM_TABLE systemTable;
  CaptureHostServices();
  bootServices.LocateProtocol = FuzzLocateProtocol;
  runtimeServices.GetVariable = FuzzGetVariable;
  systemTable.BootServices = &bootServices;
  systemTable.RuntimeServices = &runtimeServices;
  // A freshly loaded image: no board located, nothing probed.
  BoardInfo = nullptr;
  std::memset(OemStringsBuffer, 0, sizeof OemStringsBuffer);
  std::memset(SystemInfoBuffer, 0, sizeof SystemInfoBuffer);
  std::memset(CnfgBuffer, 0, sizeof CnfgBuffer);
  return &systemTable;
}

constexpr EFI_GUID OtherGuid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID* const RequestGuids[] = {&SetupVariableGuid, &NetworkStackVarGuid, &OtherGuid,
                                        nullptr};

const VariableDefault* RowFor(const CHAR16* name) {
  const VariableDefault* row = VariableDefaultsTable;
  while (row->Name != nullptr && !NameMatches(name, row->Name)) row++;
  return row->Name != nullptr ? row : nullptr;
}

// One request with a buffer of bufferSize bytes and checks of what it may have touched.
void Request(EFI_SYSTEM_TABLE* table, CHAR16* name, const EFI_GUID* guid, UINTN bufferSize,
             bool nullData) {
  constexpr uint8_t Untouched = 0xA5;
  std::vector<uint8_t> buffer(bufferSize + 64, Untouched);
  EFI_GUID vendor = guid != nullptr ? *guid : EFI_GUID{};
  UINTN size = bufferSize;
  const EFI_STATUS status = GetVariableDefault(table, name, guid != nullptr ? &vendor : nullptr,
                                               &size, nullData ? nullptr : buffer.data());
  const VariableDefault* row = RowFor(name);
  UINTN written = 0;
  if (row == nullptr) {
    if (status != EFI_NOT_FOUND || size != bufferSize) Finding("unknown name not refused");
  } else if (bufferSize < row->Size) {
    if (status != EFI_BUFFER_TOO_SMALL || size != row->Size) Finding("short buffer not refused");
  } else if (nullData) {
    if (status != EFI_INVALID_PARAMETER) Finding("NULL data accepted");
  } else {
    if (status != EFI_SUCCESS || size != row->Size) Finding("default not handed out");
    written = row->Size;
  }
  for (size_t i = written; i < buffer.size(); i++) {
    if (buffer[i] != Untouched) Finding("write beyond the default");
  }
  if (guid != nullptr && !(vendor == *guid)) Finding("vendor GUID changed");
}

#endif

#if defined(FUZZ_VAR_DEFAULTS_HOOKS)

// Flags the provider may write in the configuration block; every other byte stays.
bool IsProviderFlag(size_t offset) {
  return offset == OemStringFlag || offset == OemStringFlagMirror || offset == ProfileFlag;
}

int VarDefaultsHooks(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  Board.HasBoardInfo = (flags & 0x01) == 0;
  Board.HasReader = (flags & 0x02) == 0;
  Board.HasCnfg = (flags & 0x04) == 0;
  Board.ReportsFullSize = (flags & 0x08) != 0;
  Board.ReadStatus[0] = (flags & 0x10) ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  Board.ReadStatus[1] = (flags & 0x20) ? EFI_NOT_FOUND : EFI_SUCCESS;
  const uint8_t request = in.Byte();
  MsrTemperatureTargetValue = uint64_t(in.Byte()) << 16;
  const uint8_t configFill = in.Byte();
  std::memset(Board.Config, configFill, sizeof Board.Config);
  Board.Structure[0] = in.Piece(400);
  Board.Structure[1] = in.Piece(400);
  Board.Cnfg = in.Rest();

  EFI_SYSTEM_TABLE* table = DefaultsSystemTable();
  static const CHAR16* const names[] = {u"Setup", u"NetworkStackVar", u"SecureBootSetup",
                                        u"Timeout"};
  CHAR16 name[32] = {};
  const CHAR16* chosen = names[request % 4];
  for (size_t i = 0; chosen[i] != 0; i++) name[i] = chosen[i];
  Request(table, name, RequestGuids[(request >> 2) % 4], 4096, false);
  // A second request: the probe does not run again and still edits within the default.
  Request(table, name, RequestGuids[(request >> 4) % 4], SetupDataSize, false);

  for (size_t i = 0; i < sizeof Board.Config; i++) {
    if (!IsProviderFlag(i) && Board.Config[i] != configFill) Finding("foreign flag written");
  }
  return 0;
}

#endif

#if defined(FUZZ_VARIABLE_NAMES)

int VariableNames(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  Board.HasBoardInfo = (flags & 0x01) != 0;
  Board.HasReader = false;
  Board.HasCnfg = false;
  std::memset(Board.Config, 0, sizeof Board.Config);
  const UINTN bufferSize = UINTN(in.Int(2));
  const bool nullData = (flags & 0x02) != 0;
  const EFI_GUID* guid = RequestGuids[(flags >> 2) % 4];
  // The name: the rest as UTF-16 units, ended by a NUL in a buffer of exactly that size.
  const std::vector<uint8_t> rest = in.Rest();
  std::vector<CHAR16> name(rest.size() / 2 + 1, 0);
  if (rest.size() >= 2) std::memcpy(name.data(), rest.data(), (rest.size() / 2) * 2);
  // Units after an embedded NUL are not part of the name.
  Request(DefaultsSystemTable(), name.data(), guid, bufferSize, nullData);
  return 0;
}

#endif

#if defined(FUZZ_FBO_SERVICE)

host::nvram::VariableStore* Store;

EFI_STATUS EFIAPI StoreGetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes,
                                   UINTN* DataSize, VOID* Data) {
  return Store->Get(Name, *Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI StoreSetVariable(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                   VOID* Data) {
  return Store->Set(Name, *Guid, Attributes, DataSize, Data);
}

int FboService(const uint8_t* data, size_t size) {
  CaptureHostServices();
  host::nvram::VariableStore store;
  Store = &store;
  static EFI_RUNTIME_SERVICES smmRuntime;
  smmRuntime.GetVariable = StoreGetVariable;
  smmRuntime.SetVariable = StoreSetVariable;
  DriverGlobals.RuntimeServices = &smmRuntime;
  // A freshly loaded image: an empty buffer.
  std::memset(FboDevDataBuffer, 0, sizeof FboDevDataBuffer);
  FboDevDataSize = 0;

  static const char16_t* const names[] = {u"DefaultFBODevData", u"DualFBODevData"};
  fuzz::FuzzInput in(data, size);
  for (int step = 0; step < 32 && !in.Empty(); step++) {
    const uint8_t op = in.Byte();
    const uint8_t pick = in.Byte();
    const UINT32 index = pick < 0xF0 ? pick % 3 : UINT32(in.Int(4));
    switch (op % 5) {
      case 0: {  // read
        VOID* out = reinterpret_cast<VOID*>(1);
        UINTN outSize = 0xDEAD;
        const EFI_STATUS status = GetFboDevData(index, &out, &outSize);
        if (out != FboDevDataBuffer) Finding("read handed out another buffer");
        if (status == EFI_SUCCESS) {
          const host::nvram::Variable* v =
              index < 2 ? store.Find(names[index], SetupVariableGuid) : nullptr;
          if (v == nullptr || outSize != v->Data.size() || outSize > FboDevDataBufferSize ||
              (outSize != 0 && std::memcmp(out, v->Data.data(), outSize) != 0)) {
            Finding("read reported other data than the variable's");
          }
        } else if (status == EFI_BUFFER_TOO_SMALL && outSize <= FboDevDataBufferSize) {
          Finding("too small with a size that fits");
        }
        break;
      }
      case 1: {  // write through the service
        std::vector<uint8_t> bytes = in.Piece(512);
        VOID* p = bytes.data();
        UINTN n = bytes.size();
        const EFI_STATUS status = SetFboDevData(index, &p, &n);
        if (index >= 2 && status != EFI_INVALID_PARAMETER) Finding("write to no variable taken");
        if (status == EFI_SUCCESS && n != 0) {
          const host::nvram::Variable* v = store.Find(names[index], SetupVariableGuid);
          if (v == nullptr || v->Data != bytes) Finding("write stored other data");
        }
        break;
      }
      case 2:  // the reserved operation
        if (FboDevDataReserved(index, nullptr) != EFI_SUCCESS) Finding("reserved failed");
        break;
      case 3: {  // the variable changed behind the service (another writer, any attributes)
        std::vector<uint8_t> bytes = in.Piece(1024);
        store.Put(names[pick % 2], SetupVariableGuid, UINT32(in.Byte()) & 0x7, bytes);
        break;
      }
      case 4: {  // NULL pointers
        VOID* out = nullptr;
        UINTN n = 0;
        const bool dataNull = (pick & 1) != 0;
        if (GetFboDevData(index, dataNull ? nullptr : &out, dataNull ? &n : nullptr) !=
                EFI_INVALID_PARAMETER ||
            SetFboDevData(index % 3, dataNull ? nullptr : &out, dataNull ? &n : nullptr) !=
                EFI_INVALID_PARAMETER) {
          Finding("NULL pointer accepted");
        }
        break;
      }
    }
  }
  Store = nullptr;
  return 0;
}

#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if defined(FUZZ_DEVICE_PATHS)
  return DevicePaths(data, size);
#elif defined(FUZZ_VAR_DEFAULTS_HOOKS)
  return VarDefaultsHooks(data, size);
#elif defined(FUZZ_VARIABLE_NAMES)
  return VariableNames(data, size);
#elif defined(FUZZ_FBO_SERVICE)
  return FboService(data, size);
#else
#error "define the harness: FUZZ_<harness>"
#endif
}
