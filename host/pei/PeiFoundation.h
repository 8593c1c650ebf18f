// A PEI foundation for the host: the PEI services table and what stands behind it, as the PI
// specification describes it, for PEI modules built into the i386 host world.
//
//   host::nvram::VariableStore nvram;
//   host::pei::PeiFoundation pei(&nvram);          // installs the read-only variable PPI
//   PchEarlyInitEntry(nullptr, pei.Services());    // or through RunPeim (PeiHarness.h)
//   pei.InstallPpi(&memoryDiscoveredDescriptor);   // fires the modules' notifications
//   pei.Log(), pei.StatusCodes(), pei.Hobs(), pei.BootMode() ...
//
// Behind the table:
// - PPI database: InstallPpi, ReInstallPpi and LocatePpi with instances, in installation
//   order. Descriptors are kept by pointer, as PI requires them to stay valid.
// - Notifications: callback notifications run when a matching PPI is installed or
//   reinstalled, in registration order, after every PPI of the installed list is in the
//   database; NotifyPpi runs a callback at once for each instance already installed. Dispatch
//   notifications run when the harness finishes a PEIM (RunDispatchNotifications).
// - One bounded block of PEI memory described by the hand-off HOB: the HOB list grows from its
//   bottom (CreateHob; AllocatePool as memory-pool HOBs, as PI does), AllocatePages takes pages
//   from its top. Fresh memory is filled with a poison byte, never zero, so records that are
//   not cleared before use show up.
// - Boot mode kept in the hand-off HOB; status codes recorded; CopyMem, SetMem.
// - The CPU I/O and PCI configuration PPIs of the table, on the Hw* primitives (the board).
// - Firmware-volume services: there are no volumes on the host; they report so.
// - The dispatcher (Dispatch): modules and platform parts are run when their dependency
//   expressions are satisfied by the PPIs installed so far (formats/Dispatcher.h).
//
// Every call made through the table or the PPIs the foundation serves is logged in order.
// Faults can be injected: a named service fails on its k-th call or on every call, and PPIs
// can be hidden from LocatePpi.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Dispatcher.h"
#include "PeiLog.h"
#include "PiPei.h"
#include "VariableStore.h"

namespace host::pei {

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  bool HasCallerId;
  EFI_GUID CallerId;
  std::vector<UINT8> Data;  // the extended data record, header included; empty when none
  int Span = -1;            // the routine that reported it (host::stack::Routines)
};

struct PeiFoundationOptions {
  size_t MemoryBytes = 256 * 1024;  // PEI memory: HOB list, pool and pages together
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  UINT8 PoisonByte = 0xAF;         // fills memory that nobody has written yet
  bool InstallVariablePpi = true;  // when a variable store is given
  // Where PEI memory lives (MemoryBytes, 8-byte aligned): a fixed block of the simulated
  // memory map, shared with an emulator that runs firmware images. Null: the foundation's own.
  UINT8* Memory = nullptr;
};

class PeiFoundation {
 public:
  explicit PeiFoundation(nvram::VariableStore* variables = nullptr,
                         const PeiFoundationOptions& options = {});
  ~PeiFoundation();
  PeiFoundation(const PeiFoundation&) = delete;
  PeiFoundation& operator=(const PeiFoundation&) = delete;

  // The pointer that PEIM entry points and callbacks receive.
  const EFI_PEI_SERVICES** Services() { return &handle_.Table; }
  // The foundation behind a services pointer that came from Services().
  static PeiFoundation* From(const EFI_PEI_SERVICES** services);
  // The table itself; tests may patch members.
  EFI_PEI_SERVICES& Table() { return table_; }

  // ---- The services, callable from the host as outside firmware would call them ----
  // (logged like calls from modules)
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi,
                          const EFI_PEI_PPI_DESCRIPTOR* newPpi);
  EFI_STATUS LocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                       void** ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list);

  // ---- The dispatcher ----
  // Runs the entries as the PEI dispatcher does: each when its dependency expression (PEI
  // opcodes only) is satisfied by the PPIs installed so far and visible to LocatePpi, the first
  // ready one in list order, evaluated again after each run, until none is ready.
  // run(entry, reason) runs one and returns false when it ended the phase.
  formats::fv::DispatchReport Dispatch(
      const std::vector<formats::fv::DispatchEntry>& entries,
      const std::function<bool(size_t, const formats::fv::DispatchReason&)>& run);
  // A PPI of this GUID is installed and LocatePpi sees it.
  bool PpiInstalled(const EFI_GUID& guid) const;

  // ---- State for tests and reports (not logged) ----
  EFI_BOOT_MODE BootMode() const;
  void SetBootModeDirect(EFI_BOOT_MODE mode);
  const std::vector<const EFI_PEI_PPI_DESCRIPTOR*>& InstalledPpis() const { return ppis_; }
  // For each installed PPI, the routine that installed it (or reinstalled it last): its span in
  // the routine record in use (host::stack::Routines), -1 when none.
  const std::vector<int>& PpiSpans() const { return ppiSpans_; }
  // For each HOB of Hobs() but the end of the list, the routine that created it.
  const std::vector<int>& HobSpans() const { return hobSpans_; }
  // Every installed interface of the GUID, hidden ones included, in installation order.
  std::vector<void*> FindPpis(const EFI_GUID& guid) const;
  const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>& Notifications() const {
    return notifications_;
  }
  // Runs the dispatch notifications for the PPIs installed since the last run.
  void RunDispatchNotifications();

  EFI_HOB_HANDOFF_INFO_TABLE* HandoffHob() const { return handoff_; }
  // Every HOB from the hand-off HOB to the end-of-list HOB, both included.
  std::vector<EFI_HOB_GENERIC_HEADER*> Hobs() const;
  // The GUID-extension HOBs with this name.
  std::vector<EFI_HOB_GUID_TYPE*> GuidHobs(const EFI_GUID& name) const;
  size_t FreeBytes() const;

  const std::vector<StatusCodeRecord>& StatusCodes() const { return statusCodes_; }
  // Memory ranges given to InstallPeiMemory.
  struct MemoryRange {
    EFI_PHYSICAL_ADDRESS Base;
    UINT64 Length;
  };
  const std::vector<MemoryRange>& InstalledMemory() const { return installedMemory_; }

  // ---- Log ----
  const std::vector<ServiceCall>& Log() const { return log_; }
  // The calls of one service, in order.
  std::vector<ServiceCall> CallsOf(const std::string& service) const;
  void ClearLog() { log_.clear(); }

  // ---- Fault injection ----
  // The service (by its member name: "AllocatePool", "CreateHob", "GetVariable", ...) returns
  // status without doing its work on its nth call from now (counting from 1), or on every call
  // when nth is 0.
  void FailService(const std::string& service, EFI_STATUS status, unsigned nth = 0);
  // LocatePpi does not see the PPIs of this GUID (installation and notifications go on).
  void HidePpi(const EFI_GUID& guid);
  void ClearFaults();

  // Drops the record of calls in progress after a phase ended inside them (the harness calls
  // this after a reset ends a phase).
  void AbandonCallsInProgress();

  // The variable PPI's interface, when installed.
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* VariablePpi() const;
  // Installs the read-only variable PPI over the store now, as the constructor does unless
  // told not to (for a platform that brings it at another point, or not at all). Not logged;
  // false without a store or when it is installed already.
  bool InstallVariablePpi();

  // ---- Used by the table's functions; not for modules ----
  size_t BeginCall(const char* service, std::string arguments);
  EFI_STATUS EndCall(size_t index, EFI_STATUS status);
  // True when a fault is due for this call of the service; the status to return goes to *status.
  bool FaultDue(const char* service, EFI_STATUS* status);
  // Logs a call that is injected to fail and returns its status.
  EFI_STATUS Injected(const char* service, std::string arguments, EFI_STATUS status);

  EFI_STATUS DoGetBootMode(EFI_BOOT_MODE* mode);
  EFI_STATUS DoSetBootMode(EFI_BOOT_MODE mode);
  EFI_STATUS DoGetHobList(void** hobList);
  EFI_STATUS DoCreateHob(UINT16 type, UINT16 length, void** hob);
  EFI_STATUS DoAllocatePool(UINTN size, void** buffer);
  EFI_STATUS DoAllocatePages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS DoInstallPeiMemory(EFI_PHYSICAL_ADDRESS begin, UINT64 length);
  EFI_STATUS DoReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                UINT32 instance, const EFI_GUID* callerId,
                                const EFI_STATUS_CODE_DATA* data);
  EFI_STATUS DoResetSystem();
  nvram::VariableStore* Variables() const { return variables_; }

  // The foundation that CopyMem and SetMem (which receive no services pointer) report to: the
  // most recently constructed one that still exists.
  static PeiFoundation* Current();

 private:
  struct Handle {
    const EFI_PEI_SERVICES* Table;  // first: a services pointer is the address of this member
    PeiFoundation* Owner;
  };
  struct VariablePpiBox {
    EFI_PEI_READ_ONLY_VARIABLE2_PPI Ppi;  // first: This of GetVariable points here
    PeiFoundation* Owner;
  };
  struct Fault {
    std::string Service;
    EFI_STATUS Status;
    unsigned Nth;  // 0: every call
    unsigned Seen;
  };

  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR* list);
  EFI_STATUS Notify(const EFI_PEI_NOTIFY_DESCRIPTOR* list);
  // Runs the callback notifications registered (before notifyCount) for this installed PPI.
  void RunCallbacks(const EFI_PEI_PPI_DESCRIPTOR* installed, size_t notifyCount);
  void RunCallback(const EFI_PEI_NOTIFY_DESCRIPTOR* notify, void* ppi);
  bool Hidden(const EFI_GUID& guid) const;
  // Appends a HOB of the rounded length at the end of the list; nullptr when it does not fit.
  EFI_HOB_GENERIC_HEADER* AppendHob(UINT16 type, UINT32 length);

  Handle handle_;
  EFI_PEI_SERVICES table_;
  VariablePpiBox variablePpi_;
  EFI_PEI_PPI_DESCRIPTOR variableDescriptor_;
  nvram::VariableStore* variables_;
  PeiFoundationOptions options_;

  std::vector<UINT64> memory_;  // 8-byte aligned PEI memory
  EFI_HOB_HANDOFF_INFO_TABLE* handoff_;

  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> ppis_;
  std::vector<int> ppiSpans_;
  std::vector<int> hobSpans_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifications_;
  size_t dispatchedUpTo_ = 0;  // PPIs seen by dispatch notifications
  std::vector<StatusCodeRecord> statusCodes_;
  std::vector<MemoryRange> installedMemory_;
  std::vector<ServiceCall> log_;
  unsigned depth_ = 0;
  std::vector<Fault> faults_;
  std::vector<EFI_GUID> hidden_;
};

}  // namespace host::pei
