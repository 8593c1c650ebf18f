// The service tables that firmware sees: every member is an EFIAPI entry that forwards to the
// one active core. Services the drivers of this system never call are present, logged, and fail
// with EFI_UNSUPPORTED.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DxeCore.h"
#include "FirmwareStack.h"
#include "Guids.h"

namespace host::dxe {

// Builds the tables that loaded firmware calls (boot services, runtime services, the system table,
// the SMM base protocol and the SMM system table) and routes every entry to the DxeCore held in
// active_. CoreServices groups static EFIAPI functions. The boot services the core implements
// first ask RefusedFromSmm and then pass their arguments to a Do method. The other entries log
// through Unsupported, BeginCall/EndCall or PoisonHit. The constructor makes itself the single
// active core, fills the tables, and installs a device path plus, if its options ask, the SMM base
// protocol and SMM runtime table. EnterSmm and LeaveSmm bracket SMRAM execution, swapping the
// boot-time runtime entries for poisoned ones and back.
DxeCore* DxeCore::active_ = nullptr;

struct CoreServices {
  // Core() dereferences active_ without a check, so every entry below needs a DxeCore to exist.
  // The tables hold plain function pointers with no object attached, so the core can only be
  // reached through this static.
  static DxeCore& Core() { return *DxeCore::active_; }

  // ---- Boot services ----

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
    // RaiseTPL returns a TPL, not a status, so a refused call reports the current TPL unchanged
    // instead of EFI_ACCESS_DENIED.
    if (Core().RefusedFromSmm("RaiseTPL")) return Core().CurrentTpl();
    return Core().DoRaiseTpl(NewTpl);
  }
  static VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
    // RestoreTPL returns nothing, so a refused call just leaves the TPL as it was and tells the
    // caller nothing.
    if (Core().RefusedFromSmm("RestoreTPL")) return;
    Core().DoRestoreTpl(OldTpl);
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
    // When RefusedFromSmm is true, the call ends here with EFI_ACCESS_DENIED and never reaches the
    // core's allocator. The event, protocol and SmmBase entries below follow the same
    // guard-then-forward pattern.
    if (Core().RefusedFromSmm("AllocatePool")) return EFI_ACCESS_DENIED;
    return Core().DoAllocatePool(PoolType, Size, Buffer);
  }
  static EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
    if (Core().RefusedFromSmm("FreePool")) return EFI_ACCESS_DENIED;
    return Core().DoFreePool(Buffer);
  }
  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                       EFI_EVENT* Event) {
    if (Core().RefusedFromSmm("CreateEvent")) return EFI_ACCESS_DENIED;
    return Core().DoCreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
  }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
    if (Core().RefusedFromSmm("SignalEvent")) return EFI_ACCESS_DENIED;
    return Core().DoSignalEvent(Event);
  }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
    if (Core().RefusedFromSmm("CloseEvent")) return EFI_ACCESS_DENIED;
    return Core().DoCloseEvent(Event);
  }
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID* Interface) {
    if (Core().RefusedFromSmm("InstallProtocolInterface")) return EFI_ACCESS_DENIED;
    return Core().DoInstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                      VOID* Interface) {
    if (Core().RefusedFromSmm("UninstallProtocolInterface")) return EFI_ACCESS_DENIED;
    return Core().DoUninstallProtocolInterface(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface) {
    if (Core().RefusedFromSmm("HandleProtocol")) return EFI_ACCESS_DENIED;
    return Core().DoHandleProtocol(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID* Protocol, EFI_EVENT Event,
                                                  VOID** Registration) {
    if (Core().RefusedFromSmm("RegisterProtocolNotify")) return EFI_ACCESS_DENIED;
    return Core().DoRegisterProtocolNotify(Protocol, Event, Registration);
  }
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* Protocol, VOID* Registration,
                                          VOID** Interface) {
    if (Core().RefusedFromSmm("LocateProtocol")) return EFI_ACCESS_DENIED;
    return Core().DoLocateProtocol(Protocol, Registration, Interface);
  }
  // Variable arguments: no HostEntry; the list is read on the host stack (it stays in the
  // caller's frame meanwhile).
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
    EFI_VA_LIST args;
    EFI_VA_START(args, Handle);
    // The list is walked inside the lambda, which captures args by reference. EFI_VA_END runs only
    // after OnHostStack returns, so the list stays valid for the whole walk.
    const EFI_STATUS status = host::stack::OnHostStack([&] {
      std::vector<std::pair<EFI_GUID*, VOID*>> pairs;
      for (;;) {
        EFI_GUID* guid = EFI_VA_ARG(args, EFI_GUID*);
        // A null GUID ends the list of GUID/interface pairs. For example, (g1, p1, g2, p2, NULL)
        // yields two pairs. Each GUID is read before its interface, so the order of the two reads
        // must stay as it is.
        if (guid == nullptr) break;
        VOID* interface = EFI_VA_ARG(args, VOID*);
        pairs.emplace_back(guid, interface);
      }
      // The list is drained before the SMM check, so even a refused call consumes every argument.
      // The pairs reach the core in the order the caller gave them.
      if (Core().RefusedFromSmm("InstallMultipleProtocolInterfaces")) return EFI_ACCESS_DENIED;
      return Core().DoInstallMultipleProtocolInterfaces(Handle, pairs);
    });
    EFI_VA_END(args);
    return status;
  }
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE, ...) {
    // There is no EFI_VA_START here because the arguments are never read. The call only logs and
    // returns whatever Unsupported gives.
    return host::stack::OnHostStack(
        [] { return Core().Unsupported("UninstallMultipleProtocolInterfaces"); });
  }
  static VOID EFIAPI CopyMem(VOID* Destination, VOID* Source, UINTN Length) {
    // CopyMem and SetMem run here rather than in the core, bracketed by BeginCall and EndCall so
    // the log shows their size. A 16-byte copy, for example, is logged as "16 bytes".
    if (Core().RefusedFromSmm("CopyMem")) return;
    size_t record = Core().BeginCall("CopyMem", std::to_string(Length) + " bytes");
    // memmove is used because CopyMem must give the right result when source and destination
    // overlap. A Length of zero copies nothing but is still logged.
    std::memmove(Destination, Source, Length);
    Core().EndCall(record, EFI_SUCCESS);
  }
  static VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
    if (Core().RefusedFromSmm("SetMem")) return;
    size_t record = Core().BeginCall("SetMem", std::to_string(Size) + " bytes");
    std::memset(Buffer, Value, Size);
    Core().EndCall(record, EFI_SUCCESS);
  }

  // ---- Runtime services ----

  static EFI_STATUS EFIAPI GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                       UINT32* Attributes, UINTN* DataSize, VOID* Data) {
    // The variable entries carry no SMM guard. The label passed first is the only difference
    // between the boot-time and SMM-side entries: both reach the same Do method and the same
    // store, and only their log names differ.
    return Core().DoGetVariable("GetVariable", VariableName, VendorGuid, Attributes, DataSize,
                                Data);
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName,
                                               EFI_GUID* VendorGuid) {
    return Core().DoGetNextVariableName("GetNextVariableName", VariableNameSize, VariableName,
                                        VendorGuid);
  }
  static EFI_STATUS EFIAPI SetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, VOID* Data) {
    return Core().DoSetVariable("SetVariable", VariableName, VendorGuid, Attributes, DataSize,
                                Data);
  }
  static EFI_STATUS EFIAPI SmmGetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                          UINT32* Attributes, UINTN* DataSize, VOID* Data) {
    return Core().DoGetVariable("SmmRuntime.GetVariable", VariableName, VendorGuid, Attributes,
                                DataSize, Data);
  }
  static EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName,
                                                  EFI_GUID* VendorGuid) {
    return Core().DoGetNextVariableName("SmmRuntime.GetNextVariableName", VariableNameSize,
                                        VariableName, VendorGuid);
  }
  static EFI_STATUS EFIAPI SmmSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                          UINT32 Attributes, UINTN DataSize, VOID* Data) {
    return Core().DoSetVariable("SmmRuntime.SetVariable", VariableName, VendorGuid, Attributes,
                                DataSize, Data);
  }
  // The SMM-side runtime services other than the variable services: SMRAM code of the SMM
  // core, which offers none of them.
  static EFI_STATUS SmmRuntimeUnsupported(const char* service) {
    // BeginCall's record goes straight to EndCall with an empty detail. EndCall's result,
    // EFI_UNSUPPORTED here, is what the caller gets back.
    return Core().EndCall(Core().BeginCall(service, ""), EFI_UNSUPPORTED);
  }
  static EFI_STATUS EFIAPI SmmGetTime(EFI_TIME*, EFI_TIME_CAPABILITIES*) {
    return SmmRuntimeUnsupported("SmmRuntime.GetTime");
  }
  static EFI_STATUS EFIAPI SmmSetTime(EFI_TIME*) {
    return SmmRuntimeUnsupported("SmmRuntime.SetTime");
  }
  static EFI_STATUS EFIAPI SmmGetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
    return SmmRuntimeUnsupported("SmmRuntime.GetWakeupTime");
  }
  static EFI_STATUS EFIAPI SmmSetWakeupTime(BOOLEAN, EFI_TIME*) {
    return SmmRuntimeUnsupported("SmmRuntime.SetWakeupTime");
  }
  static EFI_STATUS EFIAPI SmmSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
    return SmmRuntimeUnsupported("SmmRuntime.SetVirtualAddressMap");
  }
  static EFI_STATUS EFIAPI SmmConvertPointer(UINTN, VOID**) {
    return SmmRuntimeUnsupported("SmmRuntime.ConvertPointer");
  }
  static EFI_STATUS EFIAPI SmmGetNextHighMonotonicCount(UINT32*) {
    return SmmRuntimeUnsupported("SmmRuntime.GetNextHighMonotonicCount");
  }
  static EFI_STATUS EFIAPI SmmUpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
    return SmmRuntimeUnsupported("SmmRuntime.UpdateCapsule");
  }
  static EFI_STATUS EFIAPI SmmQueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*,
                                                       EFI_RESET_TYPE*) {
    return SmmRuntimeUnsupported("SmmRuntime.QueryCapsuleCapabilities");
  }
  static EFI_STATUS EFIAPI SmmQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
    return SmmRuntimeUnsupported("SmmRuntime.QueryVariableInfo");
  }
  static VOID EFIAPI SmmResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS, UINTN, VOID*) {
    // ResetSystem returns nothing, so the status handed to EndCall only marks the log entry. The
    // reset type is logged as a number, for example "type 0".
    size_t record = Core().BeginCall("SmmRuntime.ResetSystem", "type " + std::to_string(ResetType));
    Core().EndCall(record, EFI_UNSUPPORTED);
  }

  // A reset request from a driver ends nothing on the host: it is logged for the test to see.
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS, UINTN, VOID*) {
    // The host process keeps running after this call, so the driver's code after ResetSystem
    // executes as well.
    size_t record = Core().BeginCall("ResetSystem", "type " + std::to_string(ResetType));
    Core().EndCall(record, EFI_UNSUPPORTED);
  }

  // ---- SMM base protocol and SMM system table ----

  static EFI_STATUS EFIAPI SmmRegister(EFI_SMM_BASE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                       VOID* SourceBuffer, UINTN SourceSize,
                                       EFI_HANDLE* ImageHandle, BOOLEAN LegacyIA32Binary) {
    if (Core().RefusedFromSmm("SmmBase.Register")) return EFI_ACCESS_DENIED;
    // The SmmBase protocol argument is dropped, since the one active core stands behind every
    // instance of it.
    return Core().DoSmmRegister(FilePath, SourceBuffer, SourceSize, ImageHandle, LegacyIA32Binary);
  }
  static EFI_STATUS EFIAPI SmmInSmm(EFI_SMM_BASE_PROTOCOL*, BOOLEAN* InSmm) {
    if (Core().RefusedFromSmm("SmmBase.InSmm")) return EFI_ACCESS_DENIED;
    return Core().DoSmmInSmm(InSmm);
  }
  static EFI_STATUS EFIAPI SmmGetSmstLocation(EFI_SMM_BASE_PROTOCOL*, EFI_SMM_SYSTEM_TABLE** Smst) {
    if (Core().RefusedFromSmm("SmmBase.GetSmstLocation")) return EFI_ACCESS_DENIED;
    return Core().DoSmmGetSmstLocation(Smst);
  }
  static EFI_STATUS EFIAPI SmmInstallConfigurationTable(EFI_SMM_SYSTEM_TABLE*, EFI_GUID* Guid,
                                                        VOID* Table, UINTN) {
    // SmmInstallConfigurationTable has no SMM guard and drops the table-size argument, so only the
    // GUID and pointer reach the core.
    return Core().DoSmmInstallConfigurationTable(Guid, Table);
  }

// Present, logged, EFI_UNSUPPORTED.
#define UNSUPPORTED_SERVICE(function, logName, ...) \
  static EFI_STATUS EFIAPI function(__VA_ARGS__) {  \
    return Core().Unsupported(logName);             \
  }

  // Each expansion defines an entry whose parameters are types only, never read. Its result is
  // whatever Unsupported gives for the log name, and that name is the only thing telling these
  // entries apart at run time.
  UNSUPPORTED_SERVICE(AllocatePages, "AllocatePages", EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                      EFI_PHYSICAL_ADDRESS*)
  UNSUPPORTED_SERVICE(FreePages, "FreePages", EFI_PHYSICAL_ADDRESS, UINTN)
  UNSUPPORTED_SERVICE(GetMemoryMap, "GetMemoryMap", UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*,
                      UINT32*)
  UNSUPPORTED_SERVICE(SetTimer, "SetTimer", EFI_EVENT, EFI_TIMER_DELAY, UINT64)
  UNSUPPORTED_SERVICE(WaitForEvent, "WaitForEvent", UINTN, EFI_EVENT*, UINTN*)
  UNSUPPORTED_SERVICE(CheckEvent, "CheckEvent", EFI_EVENT)
  UNSUPPORTED_SERVICE(ReinstallProtocolInterface, "ReinstallProtocolInterface", EFI_HANDLE,
                      EFI_GUID*, VOID*, VOID*)
  UNSUPPORTED_SERVICE(LocateHandle, "LocateHandle", EFI_LOCATE_SEARCH_TYPE, EFI_GUID*, VOID*,
                      UINTN*, EFI_HANDLE*)
  UNSUPPORTED_SERVICE(LocateDevicePath, "LocateDevicePath", EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**,
                      EFI_HANDLE*)
  UNSUPPORTED_SERVICE(InstallConfigurationTable, "InstallConfigurationTable", EFI_GUID*, VOID*)
  UNSUPPORTED_SERVICE(LoadImage, "LoadImage", BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*,
                      UINTN, EFI_HANDLE*)
  UNSUPPORTED_SERVICE(StartImage, "StartImage", EFI_HANDLE, UINTN*, CHAR16**)
  UNSUPPORTED_SERVICE(Exit, "Exit", EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*)
  UNSUPPORTED_SERVICE(UnloadImage, "UnloadImage", EFI_HANDLE)
  UNSUPPORTED_SERVICE(ExitBootServices, "ExitBootServices", EFI_HANDLE, UINTN)
  UNSUPPORTED_SERVICE(GetNextMonotonicCount, "GetNextMonotonicCount", UINT64*)
  UNSUPPORTED_SERVICE(Stall, "Stall", UINTN)
  UNSUPPORTED_SERVICE(SetWatchdogTimer, "SetWatchdogTimer", UINTN, UINT64, UINTN, CHAR16*)
  UNSUPPORTED_SERVICE(ConnectController, "ConnectController", EFI_HANDLE, EFI_HANDLE*,
                      EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN)
  UNSUPPORTED_SERVICE(DisconnectController, "DisconnectController", EFI_HANDLE, EFI_HANDLE,
                      EFI_HANDLE)
  UNSUPPORTED_SERVICE(OpenProtocol, "OpenProtocol", EFI_HANDLE, EFI_GUID*, VOID**, EFI_HANDLE,
                      EFI_HANDLE, UINT32)
  UNSUPPORTED_SERVICE(CloseProtocol, "CloseProtocol", EFI_HANDLE, EFI_GUID*, EFI_HANDLE, EFI_HANDLE)
  UNSUPPORTED_SERVICE(OpenProtocolInformation, "OpenProtocolInformation", EFI_HANDLE, EFI_GUID*,
                      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*)
  UNSUPPORTED_SERVICE(ProtocolsPerHandle, "ProtocolsPerHandle", EFI_HANDLE, EFI_GUID***, UINTN*)
  UNSUPPORTED_SERVICE(LocateHandleBuffer, "LocateHandleBuffer", EFI_LOCATE_SEARCH_TYPE, EFI_GUID*,
                      VOID*, UINTN*, EFI_HANDLE**)
  UNSUPPORTED_SERVICE(CalculateCrc32, "CalculateCrc32", VOID*, UINTN, UINT32*)
  UNSUPPORTED_SERVICE(CreateEventEx, "CreateEventEx", UINT32, EFI_TPL, EFI_EVENT_NOTIFY,
                      const VOID*, const EFI_GUID*, EFI_EVENT*)

  UNSUPPORTED_SERVICE(GetTime, "GetTime", EFI_TIME*, EFI_TIME_CAPABILITIES*)
  UNSUPPORTED_SERVICE(SetTime, "SetTime", EFI_TIME*)
  UNSUPPORTED_SERVICE(GetWakeupTime, "GetWakeupTime", BOOLEAN*, BOOLEAN*, EFI_TIME*)
  UNSUPPORTED_SERVICE(SetWakeupTime, "SetWakeupTime", BOOLEAN, EFI_TIME*)
  UNSUPPORTED_SERVICE(SetVirtualAddressMap, "SetVirtualAddressMap", UINTN, UINTN, UINT32,
                      EFI_MEMORY_DESCRIPTOR*)
  UNSUPPORTED_SERVICE(ConvertPointer, "ConvertPointer", UINTN, VOID**)
  UNSUPPORTED_SERVICE(GetNextHighMonotonicCount, "GetNextHighMonotonicCount", UINT32*)
  UNSUPPORTED_SERVICE(UpdateCapsule, "UpdateCapsule", EFI_CAPSULE_HEADER**, UINTN,
                      EFI_PHYSICAL_ADDRESS)
  UNSUPPORTED_SERVICE(QueryCapsuleCapabilities, "QueryCapsuleCapabilities", EFI_CAPSULE_HEADER**,
                      UINTN, UINT64*, EFI_RESET_TYPE*)
  UNSUPPORTED_SERVICE(QueryVariableInfo, "QueryVariableInfo", UINT32, UINT64*, UINT64*, UINT64*)

  UNSUPPORTED_SERVICE(SmmUnRegister, "SmmBase.UnRegister", EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE)
  UNSUPPORTED_SERVICE(SmmCommunicate, "SmmBase.Communicate", EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE,
                      VOID*, UINTN*)
  UNSUPPORTED_SERVICE(SmmRegisterCallback, "SmmBase.RegisterCallback", EFI_SMM_BASE_PROTOCOL*,
                      EFI_HANDLE, EFI_SMM_CALLBACK_ENTRY_POINT, BOOLEAN, BOOLEAN)
  UNSUPPORTED_SERVICE(SmmBaseAllocatePool, "SmmBase.SmmAllocatePool", EFI_SMM_BASE_PROTOCOL*,
                      EFI_MEMORY_TYPE, UINTN, VOID**)
  UNSUPPORTED_SERVICE(SmmBaseFreePool, "SmmBase.SmmFreePool", EFI_SMM_BASE_PROTOCOL*, VOID*)

#undef UNSUPPORTED_SERVICE
// SMM system table services: SMRAM code of the SMM core, present, logged, EFI_UNSUPPORTED.
#define UNSUPPORTED_SERVICE(function, logName, ...)       \
  static EFI_STATUS EFIAPI function(__VA_ARGS__) {        \
    return Core().Unsupported(logName, /*inSmram=*/true); \
  }

  UNSUPPORTED_SERVICE(SmstIo, "Smst.SmmIo", EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH, UINT64,
                      UINTN, VOID*)
  UNSUPPORTED_SERVICE(SmstAllocatePool, "Smst.SmmAllocatePool", EFI_MEMORY_TYPE, UINTN, VOID**)
  UNSUPPORTED_SERVICE(SmstFreePool, "Smst.SmmFreePool", VOID*)
  UNSUPPORTED_SERVICE(SmstAllocatePages, "Smst.SmmAllocatePages", EFI_ALLOCATE_TYPE,
                      EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*)
  UNSUPPORTED_SERVICE(SmstFreePages, "Smst.SmmFreePages", EFI_PHYSICAL_ADDRESS, UINTN)
  UNSUPPORTED_SERVICE(SmstStartupThisAp, "Smst.SmmStartupThisAp", EFI_AP_PROCEDURE, UINTN, VOID*)
#undef UNSUPPORTED_SERVICE

// The boot-time runtime services while SMRAM code runs: a call means SMM code called code
// outside SMRAM.
#define POISONED_SERVICE(function, logName, ...)             \
  static EFI_STATUS EFIAPI Poisoned##function(__VA_ARGS__) { \
    Core().PoisonHit(logName);                               \
    return EFI_ACCESS_DENIED;                                \
  }

  POISONED_SERVICE(GetTime, "GetTime", EFI_TIME*, EFI_TIME_CAPABILITIES*)
  POISONED_SERVICE(SetTime, "SetTime", EFI_TIME*)
  POISONED_SERVICE(GetWakeupTime, "GetWakeupTime", BOOLEAN*, BOOLEAN*, EFI_TIME*)
  POISONED_SERVICE(SetWakeupTime, "SetWakeupTime", BOOLEAN, EFI_TIME*)
  POISONED_SERVICE(SetVirtualAddressMap, "SetVirtualAddressMap", UINTN, UINTN, UINT32,
                   EFI_MEMORY_DESCRIPTOR*)
  POISONED_SERVICE(ConvertPointer, "ConvertPointer", UINTN, VOID**)
  POISONED_SERVICE(GetVariable, "GetVariable", CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*)
  POISONED_SERVICE(GetNextVariableName, "GetNextVariableName", UINTN*, CHAR16*, EFI_GUID*)
  POISONED_SERVICE(SetVariable, "SetVariable", CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*)
  POISONED_SERVICE(GetNextHighMonotonicCount, "GetNextHighMonotonicCount", UINT32*)
  POISONED_SERVICE(UpdateCapsule, "UpdateCapsule", EFI_CAPSULE_HEADER**, UINTN,
                   EFI_PHYSICAL_ADDRESS)
  POISONED_SERVICE(QueryCapsuleCapabilities, "QueryCapsuleCapabilities", EFI_CAPSULE_HEADER**,
                   UINTN, UINT64*, EFI_RESET_TYPE*)
  POISONED_SERVICE(QueryVariableInfo, "QueryVariableInfo", UINT32, UINT64*, UINT64*, UINT64*)
#undef POISONED_SERVICE
  static VOID EFIAPI PoisonedResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {
    // ResetSystem has no status to return, so PoisonHit is its whole effect. The other poisoned
    // entries also return EFI_ACCESS_DENIED.
    Core().PoisonHit("ResetSystem");
  }
};

namespace {

// Sets signature, revision and HeaderSize, taking the size from the table type, so each table
// reports the size of its own struct. The other header fields are left as they are.
template <typename Table>
void FillHeader(Table& table, UINT64 signature, UINT32 revision) {
  table.Hdr.Signature = signature;
  table.Hdr.Revision = revision;
  table.Hdr.HeaderSize = sizeof(Table);
}

// Non-const because both the system table and the SMM system table store it through a plain CHAR16
// pointer. Both point at this one array.
CHAR16 FirmwareVendor[] = u"Host DXE core";

}  // namespace

// A table entry: the service entered on the host stack when firmware runs on a stack of its
// own (host/stack), so that only firmware frames stay on that stack.
#define H(service) host::stack::HostEntry<CoreServices::service>::Call

// The members filled here live inside the core, so the addresses handed to firmware stay valid
// only as long as this object does.
DxeCore::DxeCore(host::nvram::VariableStore& variables, CoreOptions options)
    : variables_(variables), options_(options) {
  // A second core while one is active prints a message and aborts, since active_ can name only one
  // core and every table entry reaches whichever core it names.
  if (active_ != nullptr) {
    std::fprintf(stderr, "host::dxe::DxeCore: only one core may exist at a time\n");
    std::abort();
  }
  active_ = this;

  using S = CoreServices;
  EFI_BOOT_SERVICES& bs = bootServices_;
  FillHeader(bs, EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_REVISION);
  // Entries go through H so that firmware running on its own stack switches to the host stack
  // before the service body runs.
  bs.RaiseTPL = H(RaiseTPL);
  bs.RestoreTPL = H(RestoreTPL);
  bs.AllocatePages = H(AllocatePages);
  bs.FreePages = H(FreePages);
  bs.GetMemoryMap = H(GetMemoryMap);
  bs.AllocatePool = H(AllocatePool);
  bs.FreePool = H(FreePool);
  bs.CreateEvent = H(CreateEvent);
  bs.SetTimer = H(SetTimer);
  bs.WaitForEvent = H(WaitForEvent);
  bs.SignalEvent = H(SignalEvent);
  bs.CloseEvent = H(CloseEvent);
  bs.CheckEvent = H(CheckEvent);
  bs.InstallProtocolInterface = H(InstallProtocolInterface);
  bs.ReinstallProtocolInterface = H(ReinstallProtocolInterface);
  bs.UninstallProtocolInterface = H(UninstallProtocolInterface);
  bs.HandleProtocol = H(HandleProtocol);
  // The reserved slot stays null, so any call through it would jump to address zero.
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = H(RegisterProtocolNotify);
  bs.LocateHandle = H(LocateHandle);
  bs.LocateDevicePath = H(LocateDevicePath);
  bs.InstallConfigurationTable = H(InstallConfigurationTable);
  bs.LoadImage = H(LoadImage);
  bs.StartImage = H(StartImage);
  bs.Exit = H(Exit);
  bs.UnloadImage = H(UnloadImage);
  bs.ExitBootServices = H(ExitBootServices);
  bs.GetNextMonotonicCount = H(GetNextMonotonicCount);
  bs.Stall = H(Stall);
  bs.SetWatchdogTimer = H(SetWatchdogTimer);
  bs.ConnectController = H(ConnectController);
  bs.DisconnectController = H(DisconnectController);
  bs.OpenProtocol = H(OpenProtocol);
  bs.CloseProtocol = H(CloseProtocol);
  bs.OpenProtocolInformation = H(OpenProtocolInformation);
  bs.ProtocolsPerHandle = H(ProtocolsPerHandle);
  bs.LocateHandleBuffer = H(LocateHandleBuffer);
  bs.LocateProtocol = H(LocateProtocol);
  // These two are stored directly, not through H, because HostEntry does not handle variable
  // arguments. Each one moves to the host stack itself via OnHostStack.
  bs.InstallMultipleProtocolInterfaces = S::InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = S::UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = H(CalculateCrc32);
  bs.CopyMem = H(CopyMem);
  bs.SetMem = H(SetMem);
  bs.CreateEventEx = H(CreateEventEx);

  // EnterSmm later overwrites these entries in place. Since the system table points at this
  // member, anything reaching runtime services through it sees the poisoned entries while SMRAM
  // code runs.
  EFI_RUNTIME_SERVICES& rt = runtimeServices_;
  FillHeader(rt, EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION);
  rt.GetTime = H(GetTime);
  rt.SetTime = H(SetTime);
  rt.GetWakeupTime = H(GetWakeupTime);
  rt.SetWakeupTime = H(SetWakeupTime);
  rt.SetVirtualAddressMap = H(SetVirtualAddressMap);
  rt.ConvertPointer = H(ConvertPointer);
  rt.GetVariable = H(GetVariable);
  rt.GetNextVariableName = H(GetNextVariableName);
  rt.SetVariable = H(SetVariable);
  rt.GetNextHighMonotonicCount = H(GetNextHighMonotonicCount);
  rt.ResetSystem = H(ResetSystem);
  rt.UpdateCapsule = H(UpdateCapsule);
  rt.QueryCapsuleCapabilities = H(QueryCapsuleCapabilities);
  rt.QueryVariableInfo = H(QueryVariableInfo);

  // The SMM-side runtime services: SMRAM code of the platform's own, no entry of the boot-time
  // table among them; the variable services reach the same store.
  smmRuntimeServices_.Hdr = runtimeServices_.Hdr;
  // The header above is copied from runtimeServices_, so that copy must stay after the FillHeader
  // call on rt, or it would copy an unfilled header.
  smmRuntimeServices_.GetTime = H(SmmGetTime);
  smmRuntimeServices_.SetTime = H(SmmSetTime);
  smmRuntimeServices_.GetWakeupTime = H(SmmGetWakeupTime);
  smmRuntimeServices_.SetWakeupTime = H(SmmSetWakeupTime);
  smmRuntimeServices_.SetVirtualAddressMap = H(SmmSetVirtualAddressMap);
  smmRuntimeServices_.ConvertPointer = H(SmmConvertPointer);
  smmRuntimeServices_.GetNextHighMonotonicCount = H(SmmGetNextHighMonotonicCount);
  smmRuntimeServices_.ResetSystem = H(SmmResetSystem);
  smmRuntimeServices_.UpdateCapsule = H(SmmUpdateCapsule);
  smmRuntimeServices_.QueryCapsuleCapabilities = H(SmmQueryCapsuleCapabilities);
  smmRuntimeServices_.QueryVariableInfo = H(SmmQueryVariableInfo);
  smmRuntimeServices_.GetVariable = H(SmmGetVariable);
  smmRuntimeServices_.GetNextVariableName = H(SmmGetNextVariableName);
  smmRuntimeServices_.SetVariable = H(SmmSetVariable);

  // The system table's header is filled field by field, and its HeaderSize is the size of the
  // whole EFI_SYSTEM_TABLE.
  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable_.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  systemTable_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  systemTable_.FirmwareVendor = FirmwareVendor;
  systemTable_.FirmwareRevision = 0x00010000;
  // Both pointers name live members, not copies, so EnterSmm's changes to runtimeServices_ show
  // through systemTable_ at once.
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;

  // Only Register, InSmm and GetSmstLocation reach the core. The other SmmBase methods are
  // unsupported entries.
  smmBase_.Register = H(SmmRegister);
  smmBase_.UnRegister = H(SmmUnRegister);
  smmBase_.Communicate = H(SmmCommunicate);
  smmBase_.RegisterCallback = H(SmmRegisterCallback);
  smmBase_.InSmm = H(SmmInSmm);
  smmBase_.SmmAllocatePool = H(SmmBaseAllocatePool);
  smmBase_.SmmFreePool = H(SmmBaseFreePool);
  smmBase_.GetSmstLocation = H(SmmGetSmstLocation);

  // The SMST uses the SMM signature together with the system table's revision value.
  smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
  smst_.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  smst_.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  smst_.SmmFirmwareVendor = FirmwareVendor;
  smst_.SmmFirmwareRevision = 0x00010000;
  smst_.SmmInstallConfigurationTable = H(SmmInstallConfigurationTable);
  // All four slots of the nested initializer point to SmstIo, so every read or write through SmmIo
  // is logged under the one name.
  smst_.SmmIo = {{H(SmstIo), H(SmstIo)}, {H(SmstIo), H(SmstIo)}};
  smst_.SmmAllocatePool = H(SmstAllocatePool);
  smst_.SmmFreePool = H(SmstFreePool);
  smst_.SmmAllocatePages = H(SmstAllocatePages);
  smst_.SmmFreePages = H(SmstFreePages);
  smst_.SmmStartupThisAp = H(SmstStartupThisAp);
  // A single CPU, numbered 0, is reported.
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = 1;

  // The device that driver image files are loaded from.
  hostDevicePath_.resize(sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID) +
                         END_DEVICE_PATH_LENGTH);
  // The buffer holds a vendor hardware node followed by an end node. With a 4-byte node header, a
  // 16-byte GUID and a 4-byte end node, that is 24 bytes, and the vendor node's length is 20.
  auto* vendor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(hostDevicePath_.data());
  vendor->Type = HARDWARE_DEVICE_PATH;
  vendor->SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(*vendor, sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID));
  // The GUID goes directly after the node header, which is where the vendor node's data begins.
  std::memcpy(hostDevicePath_.data() + sizeof(EFI_DEVICE_PATH_PROTOCOL), &HostFileSystemDeviceGuid,
              sizeof(EFI_GUID));
  // The end node starts right after the vendor node. Its two length bytes are
  // END_DEVICE_PATH_LENGTH and 0, a little-endian 16-bit length.
  auto* end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(
      hostDevicePath_.data() + sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID));
  *end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
  // The installed interface points into hostDevicePath_'s storage, so the vector must not be
  // resized while the handle keeps that protocol.
  InstallProtocol(&hostDeviceHandle_, EFI_DEVICE_PATH_PROTOCOL_GUID, hostDevicePath_.data());
  NameGuid(HostFileSystemDeviceGuid, "HostFileSystemDevice");

  if (options_.SmmBase) {
    // The SMM base protocol goes on a handle of its own, starting from a null local that is not
    // kept after the constructor returns.
    EFI_HANDLE smmHandle = nullptr;
    InstallProtocol(&smmHandle, EFI_SMM_BASE_PROTOCOL_GUID, &smmBase_);
  }
  // With SmmRuntimeTable set, the SMM-side runtime table is published under SmmRuntimeTableGuid.
  if (options_.SmmRuntimeTable) SetSmmConfigurationTable(SmmRuntimeTableGuid, &smmRuntimeServices_);
}

void DxeCore::EnterSmm() {
  // inSmm_ is set even when poisoning is off, so entering SMM always changes that flag whatever
  // the options say.
  inSmm_ = true;
  if (!options_.PoisonBootRuntimeInSmm) return;
  // This is a whole-struct copy that LeaveSmm writes back entire, so any change made to
  // runtimeServices_ in between is lost. The calls must alternate, because the copy taken here is
  // the one LeaveSmm restores. Only entries are swapped below, and the header stays as it was.
  savedRuntimeServices_ = runtimeServices_;
  EFI_RUNTIME_SERVICES& rt = runtimeServices_;
  rt.GetTime = H(PoisonedGetTime);
  rt.SetTime = H(PoisonedSetTime);
  rt.GetWakeupTime = H(PoisonedGetWakeupTime);
  rt.SetWakeupTime = H(PoisonedSetWakeupTime);
  rt.SetVirtualAddressMap = H(PoisonedSetVirtualAddressMap);
  rt.ConvertPointer = H(PoisonedConvertPointer);
  rt.GetVariable = H(PoisonedGetVariable);
  rt.GetNextVariableName = H(PoisonedGetNextVariableName);
  rt.SetVariable = H(PoisonedSetVariable);
  rt.GetNextHighMonotonicCount = H(PoisonedGetNextHighMonotonicCount);
  rt.ResetSystem = H(PoisonedResetSystem);
  rt.UpdateCapsule = H(PoisonedUpdateCapsule);
  rt.QueryCapsuleCapabilities = H(PoisonedQueryCapsuleCapabilities);
  rt.QueryVariableInfo = H(PoisonedQueryVariableInfo);
}

void DxeCore::LeaveSmm() {
  // The table is restored only under the same option that made EnterSmm save it, and options_ is a
  // copy taken in the constructor. The flag is cleared after the table is back.
  if (options_.PoisonBootRuntimeInSmm) runtimeServices_ = savedRuntimeServices_;
  inSmm_ = false;
}

#undef H

}  // namespace host::dxe
