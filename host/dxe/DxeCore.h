// The DXE and SMM core that the DXE drivers meet on the host: boot services (a protocol
// database on handles, protocol-arrival notification on events with task priorities, pool with
// leak accounting), runtime variable services over the shared NVRAM store, driver images loaded
// from their files, and the Framework SMM base protocol with an SMM system table.
//
// Images: every load runs in a private copy of the image file, so each load has its own globals,
// in their initial state, as in firmware (copies are mapped once per process and reused, their
// writable data put back, by later cores), and the image's undefined hardware primitives bind to
// the one board backend of the executable (which must export its symbols; see
// cmake/DxeImage.cmake). The SMM base protocol's Register loads the file named by a device path as
// another copy and runs it "in SMRAM". SMRAM is a set of address ranges: the SMRAM copies of images
// and the SMM core's own tables (SMM system table, SMM-side runtime services, SMM configuration
// tables). Code outside them that SMRAM code may not call: the boot services, the boot-time runtime
// services and the SMM base protocol. While an SMRAM copy's entry point runs (inside Register,
// while boot services still stand) it may use the boot services and the SMM base protocol, as the
// Framework's registration needs; inside a system management interrupt (RunInSmm) every call
// out of SMRAM, and a boot-time runtime service at any time in SMM, is an SMM boundary
// violation: recorded, logged, and refused (EFI_ACCESS_DENIED where the service returns a
// status). An SMM configuration table installed from SMM must lie in SMRAM.
//
// Every service call is logged in order; any service can be made to fail by name, and a
// protocol can be hidden. Only one core exists at a time (the service tables carry no context).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Base.h"
#include "Dispatcher.h"
#include "SmmBase.h"
#include "UefiLoadedImage.h"
#include "UefiSystemTable.h"
#include "VariableStore.h"

namespace host::dxe {

// {7F3C9A52-4E1B-4D8A-B6C0-2A5D91E8F347}: the vendor hardware node of the device path of the
// host file system, from which the core loads driver images.
inline constexpr EFI_GUID HostFileSystemDeviceGuid = {
    0x7F3C9A52, 0x4E1B, 0x4D8A, {0xB6, 0xC0, 0x2A, 0x5D, 0x91, 0xE8, 0xF3, 0x47}};

// Where driver images run when they are not host images: an emulator loads the file into its
// memory and runs the entry point there (host/emu). Pool then comes from that memory too, so
// that the images can reach it.
struct ImageRunner {
  struct Mapping {
    UINT64 Base = 0;   // load address
    UINT64 Size = 0;   // SizeOfImage
    UINT64 Entry = 0;  // entry point address
  };
  // Loads a copy of the file (smram: into SMRAM); false with *error when it cannot.
  std::function<bool(const std::string& file, bool smram, Mapping* out, std::string* error)> Load;
  // Runs the entry point of a loaded copy.
  std::function<EFI_STATUS(const Mapping& image, EFI_HANDLE imageHandle,
                           EFI_SYSTEM_TABLE* systemTable)>
      Start;
  // Pool blocks (null when there is no room).
  std::function<VOID*(UINTN size)> AllocatePool;
  std::function<void(VOID* block)> FreePool;
};

struct CoreOptions {
  // Install EFI_SMM_BASE_PROTOCOL (a platform without SMM support has none).
  bool SmmBase = true;
  // Publish SMM-side runtime services in the SMM configuration table SmmRuntimeTableGuid.
  bool SmmRuntimeTable = true;
  // Enforce the SMRAM boundary: while SMRAM code runs, calls to code outside SMRAM (the
  // boot-time runtime services at any time, the boot services and the SMM base protocol inside
  // a system management interrupt) record a violation and fail with EFI_ACCESS_DENIED.
  bool PoisonBootRuntimeInSmm = true;
  // Unset: driver images are host images, mapped with dlopen; pool from the heap.
  std::shared_ptr<ImageRunner> Runner;
};

// One call made to the core, in the order the calls were made (a nested call, such as one made
// by a notification function, comes after the call that caused it, one level deeper).
struct ServiceCall {
  std::string Service;    // "LocateProtocol", "GetVariable", "SmmBase.Register", "Notify", ...
  std::string Arguments;  // what identifies the call: GUID names, variable names, sizes
  EFI_STATUS Status = EFI_SUCCESS;
  bool Returned = false;  // false while the call runs, and for ever if a phase ended inside it
  bool Injected = false;  // the status came from fault injection
  bool InSmm = false;     // made while SMRAM code ran
  unsigned Depth = 0;
  int Span = -1;  // the routine that made it (host::stack::Routines), -1 when none
};

// "EFI_NOT_FOUND", or the number in hexadecimal for a status without a name.
std::string StatusName(EFI_STATUS status);
// One line per call: "  SmmBase.Register(/path/FboDataSmm.so) -> EFI_SUCCESS [SMM]".
std::string FormatCall(const ServiceCall& call);
std::string FormatLog(const std::vector<ServiceCall>& log);

struct ImageInfo {
  EFI_HANDLE Handle;
  std::string File;  // the file the image was loaded from
  std::string Name;  // its name on the image device, as the firmware and the log see it
  bool InSmram;      // loaded by the SMM base protocol's Register
  bool Started;
  EFI_STATUS EntryStatus;  // of the entry point, once started
  VOID* ImageBase;
  UINT64 ImageSize;
};

class DxeCore {
 public:
  explicit DxeCore(host::nvram::VariableStore& variables, CoreOptions options = {});
  ~DxeCore();
  DxeCore(const DxeCore&) = delete;
  DxeCore& operator=(const DxeCore&) = delete;

  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES* BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtimeServices_; }
  host::nvram::VariableStore& Variables() { return variables_; }

  // ---- Images ----

  // Maps a new copy of the image file and gives it an image handle with the loaded-image
  // protocol (its DeviceHandle carries the host file system's device path, its FilePath names
  // the file). EFI_LOAD_ERROR when the file cannot be mapped (LastImageError() says why).
  EFI_STATUS LoadImage(const std::string& file, EFI_HANDLE* imageHandle);
  // Runs the entry point of a loaded image with its handle and the system table; returns the
  // entry point's status. EFI_INVALID_PARAMETER for an unknown or already started image.
  EFI_STATUS StartImage(EFI_HANDLE imageHandle);
  // LoadImage and StartImage together, as the DXE dispatcher runs a driver.
  EFI_STATUS RunDriver(const std::string& file, EFI_HANDLE* imageHandle = nullptr);
  const std::string& LastImageError() const { return lastImageError_; }
  // A name for a firmware routine: its function name in the loaded image it lies in, or what
  // host::stack::RoutineName gives.
  std::string RoutineName(const void* routine) const;
  // The module of the driver image that holds address (its file name without folder and
  // extension), "" when no image of this core holds it.
  std::string ModuleOf(const void* address) const;
  std::vector<ImageInfo> Images() const;

  // The device path that names a file on the host file system, end node included.
  static std::vector<UINT8> FilePathFor(const std::string& file);
  // The file that a full device path (host file-system node, file node, end) names; empty when
  // the path names none.
  static std::string FileOfDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);

  // ---- Protocol database, host side (not logged, no faults, hidden protocols included) ----

  // Installs as InstallProtocolInterface does, notifications included.
  EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& protocol, VOID* interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& protocol, VOID* interface);
  // The first installed instance, or nullptr.
  VOID* FindProtocol(const EFI_GUID& protocol) const;
  VOID* FindProtocolOn(EFI_HANDLE handle, const EFI_GUID& protocol) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& protocol) const;
  size_t HandleCount() const { return handles_.size(); }
  size_t EventCount() const { return events_.size(); }

  // ---- The dispatcher ----
  // Runs the entries as the DXE dispatcher does: each when its dependency expression is
  // satisfied by the protocols installed so far and not hidden, the first ready one in list
  // order, evaluated again after each run; BEFORE and AFTER entries run next to their file, SOR
  // entries wait for a schedule request that nothing here makes. run(entry, reason) runs one and
  // returns false when it ended the phase.
  formats::fv::DispatchReport Dispatch(
      const std::vector<formats::fv::DispatchEntry>& entries,
      const std::function<bool(size_t, const formats::fv::DispatchReason&)>& run);

  // ---- Events and priorities ----

  EFI_TPL CurrentTpl() const { return tpl_; }

  // ---- SMM ----

  bool InSmm() const { return inSmm_; }
  // Runs body as SMRAM code inside a system management interrupt: InSmm reports TRUE, and every
  // call out of SMRAM is a violation (when the options say so). Nested calls run body directly.
  void RunInSmm(const std::function<void()>& body);
  // Runs body as the entry point of an image that Register loaded into SMRAM: in SMM, but the
  // boot services and the SMM base protocol may still be used; the boot-time runtime services
  // may not.
  void RunSmmEntry(const std::function<void()>& body);
  // The SMRAM ranges, and whether [address, address + size) lies inside one of them.
  struct SmramRange {
    UINT64 Base;
    UINT64 Size;
    std::string What;
  };
  std::vector<SmramRange> SmramRanges() const;
  bool InSmram(const void* address, UINT64 size = 1) const;
  EFI_SMM_SYSTEM_TABLE* Smst() { return &smst_; }
  EFI_SMM_BASE_PROTOCOL* SmmBase() { return &smmBase_; }
  // The SMM-side runtime services (variable services reach the same store).
  EFI_RUNTIME_SERVICES* SmmRuntimeServices() { return &smmRuntimeServices_; }
  // Adds or replaces (nullptr: removes) an SMM configuration table.
  void SetSmmConfigurationTable(const EFI_GUID& guid, VOID* table);
  // SMM boundary violations, in order: the service that SMRAM code called outside SMRAM (by
  // its log name), or what it handed in from outside ("Smst.SmmInstallConfigurationTable:
  // table outside SMRAM").
  const std::vector<std::string>& SmmViolations() const { return smmViolations_; }

  // ---- Pool ----

  size_t PoolBlocksInUse() const { return pool_.size(); }
  size_t PoolBytesInUse() const;
  // FreePool calls with a pointer that is not a live pool block (double or foreign frees).
  size_t BadFrees() const { return badFrees_; }

  // ---- Call log and fault injection ----

  const std::vector<ServiceCall>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // The calls of one service, in order.
  std::vector<ServiceCall> CallsOf(std::string_view service) const;
  size_t CountCalls(std::string_view service) const;
  // The services called, in order (for sequence assertions).
  std::vector<std::string> CallSequence() const;

  // The service (by its member name: "AllocatePool", "LocateProtocol", "GetVariable",
  // "SmmBase.Register", "SmmRuntime.GetVariable", ...) returns status without doing its work
  // on its nth call from now (counting from 1), or on every call when nth is 0.
  void FailService(const std::string& service, EFI_STATUS status, unsigned nth = 0);
  void ClearFaults() { faults_.clear(); }
  // The protocol looks absent to LocateProtocol and HandleProtocol, and its installations
  // notify nobody (installation itself goes on).
  void HideProtocol(const EFI_GUID& protocol);

  // After a phase ended inside firmware code (a reset or dead loop that jumped back to the
  // harness): drops the record of calls in progress, and leaves SMM if it was inside.
  void AbandonCallsInProgress();

  // A name for GUIDs that Guids.h does not know, for the log.
  void NameGuid(const EFI_GUID& guid, std::string name);
  std::string GuidText(const EFI_GUID* guid) const;

 private:
  friend struct CoreServices;
  static DxeCore* active_;  // the core the service tables forward to

  struct Protocol {
    EFI_GUID Guid;
    VOID* Interface;
    UINT64 Sequence;  // installation order across all handles
  };
  struct Handle {
    std::vector<Protocol> Protocols;
  };
  struct Event {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Notify;
    VOID* Context;
    bool Queued;
  };
  struct Installation {
    Handle* Owner;
    VOID* Interface;
  };
  struct Registration {
    EFI_GUID Protocol;
    Event* Target;
    std::vector<Installation> Fresh;  // installations not yet returned by LocateProtocol
  };
  struct Fault {
    std::string Service;
    EFI_STATUS Status;
    unsigned Nth;
    unsigned Seen;
  };
  struct PoolBlock {
    UINTN Size;
    EFI_MEMORY_TYPE Type;
  };
  struct Image {
    std::string File;
    std::string Name;  // the file's name on the host file-system device
    void* Library = nullptr;  // the mapped copy it runs in (handed back when the core goes)
    EFI_IMAGE_ENTRY_POINT Entry = nullptr;
    ImageRunner::Mapping Mapping;  // when an image runner loaded it
    EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};
    std::vector<UINT8> FilePath;  // device path of the file, end node included
    std::vector<UINT8> FullPath;  // the device's path followed by FilePath
    EFI_HANDLE Handle = nullptr;
    bool InSmram = false;
    bool Started = false;
    EFI_STATUS EntryStatus = EFI_NOT_STARTED;
  };

  // Log and faults.
  size_t BeginCall(std::string service, std::string arguments);
  EFI_STATUS EndCall(size_t record, EFI_STATUS status);
  bool Injected(const std::string& service, EFI_STATUS* status);
  // A service that this core does not offer; inSmram: one of the SMM core's own, callable from
  // SMM.
  EFI_STATUS Unsupported(const char* service, bool inSmram = false);
  std::string VariableText(const CHAR16* name, const EFI_GUID* guid) const;

  // Protocol database.
  Handle* FindHandle(EFI_HANDLE handle) const;
  bool Hidden(const EFI_GUID& guid) const;
  EFI_STATUS AddProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface,
                         bool* createdHandle);
  EFI_STATUS RemoveProtocol(Handle* handle, const EFI_GUID& guid, VOID* interface);
  void AnnounceInstallation(Handle* handle, const EFI_GUID& guid, VOID* interface);

  // Events.
  Event* FindEvent(EFI_EVENT event) const;
  void Signal(Event* event);
  void DispatchNotifications();

  // Services behind the tables.
  EFI_TPL DoRaiseTpl(EFI_TPL newTpl);
  void DoRestoreTpl(EFI_TPL oldTpl);
  EFI_STATUS DoAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS DoFreePool(VOID* buffer);
  EFI_STATUS DoCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                           EFI_EVENT* event);
  EFI_STATUS DoSignalEvent(EFI_EVENT event);
  EFI_STATUS DoCloseEvent(EFI_EVENT event);
  EFI_STATUS DoInstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol,
                                        EFI_INTERFACE_TYPE type, VOID* interface);
  EFI_STATUS DoUninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface);
  EFI_STATUS DoHandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface);
  EFI_STATUS DoRegisterProtocolNotify(EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  EFI_STATUS DoLocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface);
  EFI_STATUS DoInstallMultipleProtocolInterfaces(
      EFI_HANDLE* handle, const std::vector<std::pair<EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS DoGetVariable(const char* service, CHAR16* name, EFI_GUID* guid, UINT32* attributes,
                           UINTN* dataSize, VOID* data);
  EFI_STATUS DoGetNextVariableName(const char* service, UINTN* nameSize, CHAR16* name,
                                   EFI_GUID* guid);
  EFI_STATUS DoSetVariable(const char* service, CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                           UINTN dataSize, VOID* data);
  void PoisonHit(const std::string& service);
  // For a service that lives outside SMRAM: true (after recording the violation) when SMRAM
  // code inside a system management interrupt calls it; the service must then do nothing.
  bool RefusedFromSmm(const char* service);
  EFI_STATUS DoSmmRegister(EFI_DEVICE_PATH_PROTOCOL* filePath, VOID* sourceBuffer, UINTN sourceSize,
                           EFI_HANDLE* imageHandle, BOOLEAN legacyIa32);
  EFI_STATUS DoSmmInSmm(BOOLEAN* inSmm);
  EFI_STATUS DoSmmGetSmstLocation(EFI_SMM_SYSTEM_TABLE** smst);
  EFI_STATUS DoSmmInstallConfigurationTable(EFI_GUID* guid, VOID* table);

  // Images.
  EFI_STATUS MapImage(const std::string& file, bool smram, EFI_HANDLE* imageHandle);
  Image* FindImage(EFI_HANDLE handle) const;
  std::string EntryName(const Image& image) const;
  void ReleaseImages();
  EFI_STATUS RunEntry(Image& image);
  void EnterSmm();
  void LeaveSmm();

  host::nvram::VariableStore& variables_;
  CoreOptions options_;

  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  EFI_RUNTIME_SERVICES savedRuntimeServices_{};  // the real table while it is poisoned
  EFI_RUNTIME_SERVICES smmRuntimeServices_{};
  EFI_SMM_BASE_PROTOCOL smmBase_{};
  EFI_SMM_SYSTEM_TABLE smst_{};
  std::vector<EFI_CONFIGURATION_TABLE> smmConfigurationTables_;

  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<std::unique_ptr<Event>> events_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::vector<Event*> pending_;  // signalled events whose notification has not run
  UINT64 nextSequence_ = 1;
  EFI_TPL tpl_ = TPL_APPLICATION;

  std::vector<std::unique_ptr<Image>> images_;
  // Every image file the core has named, by its name on the device: a device path names an
  // image by its file name alone, so that nothing the firmware sees depends on where the host
  // keeps the files.
  std::map<std::string, std::string> imageFiles_;
  std::vector<UINT8> hostDevicePath_;
  EFI_HANDLE hostDeviceHandle_ = nullptr;
  std::string lastImageError_;

  bool inSmm_ = false;
  bool smmEntry_ = false;  // an SMRAM copy's entry point runs (inside Register)
  std::vector<std::string> smmViolations_;

  std::map<VOID*, PoolBlock> pool_;
  size_t badFrees_ = 0;

  std::vector<ServiceCall> log_;
  unsigned depth_ = 0;
  std::vector<Fault> faults_;
  std::vector<EFI_GUID> hidden_;
  std::vector<std::pair<EFI_GUID, std::string>> guidNames_;
};

}  // namespace host::dxe
