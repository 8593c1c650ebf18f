// The service tables that firmware sees: every member is an EFIAPI entry that forwards to the
// one active core. Services the drivers of this system never call are present, logged, and fail
// with EFI_UNSUPPORTED.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DxeCore.h"
#include "Guids.h"

namespace host::dxe {

DxeCore* DxeCore::active_ = nullptr;

struct CoreServices {
  static DxeCore& Core() { return *DxeCore::active_; }

  // ---- Boot services ----

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
    if (Core().RefusedFromSmm("RaiseTPL")) return Core().CurrentTpl();
    return Core().DoRaiseTpl(NewTpl);
  }
  static VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
    if (Core().RefusedFromSmm("RestoreTPL")) return;
    Core().DoRestoreTpl(OldTpl);
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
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
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
    std::vector<std::pair<EFI_GUID*, VOID*>> pairs;
    EFI_VA_LIST args;
    EFI_VA_START(args, Handle);
    for (;;) {
      EFI_GUID* guid = EFI_VA_ARG(args, EFI_GUID*);
      if (guid == nullptr) break;
      VOID* interface = EFI_VA_ARG(args, VOID*);
      pairs.emplace_back(guid, interface);
    }
    EFI_VA_END(args);
    if (Core().RefusedFromSmm("InstallMultipleProtocolInterfaces")) return EFI_ACCESS_DENIED;
    return Core().DoInstallMultipleProtocolInterfaces(Handle, pairs);
  }
  static VOID EFIAPI CopyMem(VOID* Destination, VOID* Source, UINTN Length) {
    if (Core().RefusedFromSmm("CopyMem")) return;
    size_t record = Core().BeginCall("CopyMem", std::to_string(Length) + " bytes");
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
    size_t record = Core().BeginCall("SmmRuntime.ResetSystem", "type " + std::to_string(ResetType));
    Core().EndCall(record, EFI_UNSUPPORTED);
  }

  // A reset request from a driver ends nothing on the host: it is logged for the test to see.
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS, UINTN, VOID*) {
    size_t record = Core().BeginCall("ResetSystem", "type " + std::to_string(ResetType));
    Core().EndCall(record, EFI_UNSUPPORTED);
  }

  // ---- SMM base protocol and SMM system table ----

  static EFI_STATUS EFIAPI SmmRegister(EFI_SMM_BASE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                       VOID* SourceBuffer, UINTN SourceSize,
                                       EFI_HANDLE* ImageHandle, BOOLEAN LegacyIA32Binary) {
    if (Core().RefusedFromSmm("SmmBase.Register")) return EFI_ACCESS_DENIED;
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
    return Core().DoSmmInstallConfigurationTable(Guid, Table);
  }

// Present, logged, EFI_UNSUPPORTED.
#define UNSUPPORTED_SERVICE(function, logName, ...) \
  static EFI_STATUS EFIAPI function(__VA_ARGS__) {  \
    return Core().Unsupported(logName);             \
  }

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
  UNSUPPORTED_SERVICE(UninstallMultipleProtocolInterfaces, "UninstallMultipleProtocolInterfaces",
                      EFI_HANDLE, ...)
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
    Core().PoisonHit("ResetSystem");
  }
};

namespace {

template <typename Table>
void FillHeader(Table& table, UINT64 signature, UINT32 revision) {
  table.Hdr.Signature = signature;
  table.Hdr.Revision = revision;
  table.Hdr.HeaderSize = sizeof(Table);
}

CHAR16 FirmwareVendor[] = u"Host DXE core";

}  // namespace

DxeCore::DxeCore(host::nvram::VariableStore& variables, CoreOptions options)
    : variables_(variables), options_(options) {
  if (active_ != nullptr) {
    std::fprintf(stderr, "host::dxe::DxeCore: only one core may exist at a time\n");
    std::abort();
  }
  active_ = this;

  using S = CoreServices;
  EFI_BOOT_SERVICES& bs = bootServices_;
  FillHeader(bs, EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_REVISION);
  bs.RaiseTPL = S::RaiseTPL;
  bs.RestoreTPL = S::RestoreTPL;
  bs.AllocatePages = S::AllocatePages;
  bs.FreePages = S::FreePages;
  bs.GetMemoryMap = S::GetMemoryMap;
  bs.AllocatePool = S::AllocatePool;
  bs.FreePool = S::FreePool;
  bs.CreateEvent = S::CreateEvent;
  bs.SetTimer = S::SetTimer;
  bs.WaitForEvent = S::WaitForEvent;
  bs.SignalEvent = S::SignalEvent;
  bs.CloseEvent = S::CloseEvent;
  bs.CheckEvent = S::CheckEvent;
  bs.InstallProtocolInterface = S::InstallProtocolInterface;
  bs.ReinstallProtocolInterface = S::ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = S::UninstallProtocolInterface;
  bs.HandleProtocol = S::HandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = S::RegisterProtocolNotify;
  bs.LocateHandle = S::LocateHandle;
  bs.LocateDevicePath = S::LocateDevicePath;
  bs.InstallConfigurationTable = S::InstallConfigurationTable;
  bs.LoadImage = S::LoadImage;
  bs.StartImage = S::StartImage;
  bs.Exit = S::Exit;
  bs.UnloadImage = S::UnloadImage;
  bs.ExitBootServices = S::ExitBootServices;
  bs.GetNextMonotonicCount = S::GetNextMonotonicCount;
  bs.Stall = S::Stall;
  bs.SetWatchdogTimer = S::SetWatchdogTimer;
  bs.ConnectController = S::ConnectController;
  bs.DisconnectController = S::DisconnectController;
  bs.OpenProtocol = S::OpenProtocol;
  bs.CloseProtocol = S::CloseProtocol;
  bs.OpenProtocolInformation = S::OpenProtocolInformation;
  bs.ProtocolsPerHandle = S::ProtocolsPerHandle;
  bs.LocateHandleBuffer = S::LocateHandleBuffer;
  bs.LocateProtocol = S::LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = S::InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = S::UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = S::CalculateCrc32;
  bs.CopyMem = S::CopyMem;
  bs.SetMem = S::SetMem;
  bs.CreateEventEx = S::CreateEventEx;

  EFI_RUNTIME_SERVICES& rt = runtimeServices_;
  FillHeader(rt, EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION);
  rt.GetTime = S::GetTime;
  rt.SetTime = S::SetTime;
  rt.GetWakeupTime = S::GetWakeupTime;
  rt.SetWakeupTime = S::SetWakeupTime;
  rt.SetVirtualAddressMap = S::SetVirtualAddressMap;
  rt.ConvertPointer = S::ConvertPointer;
  rt.GetVariable = S::GetVariable;
  rt.GetNextVariableName = S::GetNextVariableName;
  rt.SetVariable = S::SetVariable;
  rt.GetNextHighMonotonicCount = S::GetNextHighMonotonicCount;
  rt.ResetSystem = S::ResetSystem;
  rt.UpdateCapsule = S::UpdateCapsule;
  rt.QueryCapsuleCapabilities = S::QueryCapsuleCapabilities;
  rt.QueryVariableInfo = S::QueryVariableInfo;

  // The SMM-side runtime services: SMRAM code of the platform's own, no entry of the boot-time
  // table among them; the variable services reach the same store.
  smmRuntimeServices_.Hdr = runtimeServices_.Hdr;
  smmRuntimeServices_.GetTime = S::SmmGetTime;
  smmRuntimeServices_.SetTime = S::SmmSetTime;
  smmRuntimeServices_.GetWakeupTime = S::SmmGetWakeupTime;
  smmRuntimeServices_.SetWakeupTime = S::SmmSetWakeupTime;
  smmRuntimeServices_.SetVirtualAddressMap = S::SmmSetVirtualAddressMap;
  smmRuntimeServices_.ConvertPointer = S::SmmConvertPointer;
  smmRuntimeServices_.GetNextHighMonotonicCount = S::SmmGetNextHighMonotonicCount;
  smmRuntimeServices_.ResetSystem = S::SmmResetSystem;
  smmRuntimeServices_.UpdateCapsule = S::SmmUpdateCapsule;
  smmRuntimeServices_.QueryCapsuleCapabilities = S::SmmQueryCapsuleCapabilities;
  smmRuntimeServices_.QueryVariableInfo = S::SmmQueryVariableInfo;
  smmRuntimeServices_.GetVariable = S::SmmGetVariable;
  smmRuntimeServices_.GetNextVariableName = S::SmmGetNextVariableName;
  smmRuntimeServices_.SetVariable = S::SmmSetVariable;

  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable_.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  systemTable_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  systemTable_.FirmwareVendor = FirmwareVendor;
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;

  smmBase_.Register = S::SmmRegister;
  smmBase_.UnRegister = S::SmmUnRegister;
  smmBase_.Communicate = S::SmmCommunicate;
  smmBase_.RegisterCallback = S::SmmRegisterCallback;
  smmBase_.InSmm = S::SmmInSmm;
  smmBase_.SmmAllocatePool = S::SmmBaseAllocatePool;
  smmBase_.SmmFreePool = S::SmmBaseFreePool;
  smmBase_.GetSmstLocation = S::SmmGetSmstLocation;

  smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
  smst_.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  smst_.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  smst_.SmmFirmwareVendor = FirmwareVendor;
  smst_.SmmFirmwareRevision = 0x00010000;
  smst_.SmmInstallConfigurationTable = S::SmmInstallConfigurationTable;
  smst_.SmmIo = {{S::SmstIo, S::SmstIo}, {S::SmstIo, S::SmstIo}};
  smst_.SmmAllocatePool = S::SmstAllocatePool;
  smst_.SmmFreePool = S::SmstFreePool;
  smst_.SmmAllocatePages = S::SmstAllocatePages;
  smst_.SmmFreePages = S::SmstFreePages;
  smst_.SmmStartupThisAp = S::SmstStartupThisAp;
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = 1;

  // The device that driver image files are loaded from.
  hostDevicePath_.resize(sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID) +
                         END_DEVICE_PATH_LENGTH);
  auto* vendor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(hostDevicePath_.data());
  vendor->Type = HARDWARE_DEVICE_PATH;
  vendor->SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(*vendor, sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID));
  std::memcpy(hostDevicePath_.data() + sizeof(EFI_DEVICE_PATH_PROTOCOL), &HostFileSystemDeviceGuid,
              sizeof(EFI_GUID));
  auto* end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(
      hostDevicePath_.data() + sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID));
  *end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
  InstallProtocol(&hostDeviceHandle_, EFI_DEVICE_PATH_PROTOCOL_GUID, hostDevicePath_.data());
  NameGuid(HostFileSystemDeviceGuid, "HostFileSystemDevice");

  if (options_.SmmBase) {
    EFI_HANDLE smmHandle = nullptr;
    InstallProtocol(&smmHandle, EFI_SMM_BASE_PROTOCOL_GUID, &smmBase_);
  }
  if (options_.SmmRuntimeTable) SetSmmConfigurationTable(SmmRuntimeTableGuid, &smmRuntimeServices_);
}

void DxeCore::EnterSmm() {
  inSmm_ = true;
  if (!options_.PoisonBootRuntimeInSmm) return;
  using S = CoreServices;
  savedRuntimeServices_ = runtimeServices_;
  EFI_RUNTIME_SERVICES& rt = runtimeServices_;
  rt.GetTime = S::PoisonedGetTime;
  rt.SetTime = S::PoisonedSetTime;
  rt.GetWakeupTime = S::PoisonedGetWakeupTime;
  rt.SetWakeupTime = S::PoisonedSetWakeupTime;
  rt.SetVirtualAddressMap = S::PoisonedSetVirtualAddressMap;
  rt.ConvertPointer = S::PoisonedConvertPointer;
  rt.GetVariable = S::PoisonedGetVariable;
  rt.GetNextVariableName = S::PoisonedGetNextVariableName;
  rt.SetVariable = S::PoisonedSetVariable;
  rt.GetNextHighMonotonicCount = S::PoisonedGetNextHighMonotonicCount;
  rt.ResetSystem = S::PoisonedResetSystem;
  rt.UpdateCapsule = S::PoisonedUpdateCapsule;
  rt.QueryCapsuleCapabilities = S::PoisonedQueryCapsuleCapabilities;
  rt.QueryVariableInfo = S::PoisonedQueryVariableInfo;
}

void DxeCore::LeaveSmm() {
  if (options_.PoisonBootRuntimeInSmm) runtimeServices_ = savedRuntimeServices_;
  inSmm_ = false;
}

}  // namespace host::dxe
