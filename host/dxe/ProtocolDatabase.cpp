// Boot services: the protocol database on handles, events with task priorities and
// protocol-arrival notification, and pool.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "DxeCore.h"
#include "FirmwareStack.h"

namespace host::dxe {

namespace {

// New pool blocks hold this pattern, so code that reads pool before writing it shows up.
constexpr UINT8 FreshPoolByte = 0xAF;
// Freed blocks are overwritten with this before they are released.
constexpr UINT8 FreedPoolByte = 0xDF;

// Accepts types below EfiMaxMemoryType except conventional and persistent memory, and any value
// from 0x70000000 up; anything between EfiMaxMemoryType and 0x70000000 is rejected.
bool ValidPoolType(EFI_MEMORY_TYPE type) {
  const UINT32 t = type;
  if (t >= 0x70000000) return true;  // OEM and operating-system types
  return t < EfiMaxMemoryType && t != EfiConventionalMemory && t != EfiPersistentMemory;
}

}  // namespace

// ---- Task priority ----

EFI_TPL DxeCore::DoRaiseTpl(EFI_TPL newTpl) {
  const EFI_TPL old = tpl_;
  size_t record = BeginCall("RaiseTPL", std::to_string(newTpl));
  // The priority may only stay the same or rise, up to TPL_HIGH_LEVEL. A refused request leaves
  // tpl_ unchanged and still returns the current level, so the caller's later restore is harmless.
  if (newTpl < tpl_ || newTpl > TPL_HIGH_LEVEL) {
    EndCall(record, EFI_INVALID_PARAMETER);
    return old;
  }
  // Raising never runs notifications: only queued events whose priority is above tpl_ run, and
  // raising only makes that set smaller.
  tpl_ = newTpl;
  EndCall(record, EFI_SUCCESS);
  return old;
}

void DxeCore::DoRestoreTpl(EFI_TPL oldTpl) {
  size_t record = BeginCall("RestoreTPL", std::to_string(oldTpl));
  // Restoring may only lower or keep the level. A value above the current one is refused without
  // touching tpl_.
  if (oldTpl > tpl_) {
    EndCall(record, EFI_INVALID_PARAMETER);
    return;
  }
  tpl_ = oldTpl;
  // Lowering can uncover queued notifications. For example, from TPL_NOTIFY back to
  // TPL_APPLICATION, an event queued at TPL_CALLBACK runs here, before RestoreTPL returns.
  DispatchNotifications();
  EndCall(record, EFI_SUCCESS);
}

// ---- Pool ----

EFI_STATUS DxeCore::DoAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  size_t record = BeginCall(
      "AllocatePool", "type " + std::to_string(type) + ", " + std::to_string(size) + " bytes");
  EFI_STATUS status;
  if (Injected("AllocatePool", &status)) return EndCall(record, status);
  // Type is checked before anything is allocated, so a refused request leaves pool_ and the
  // allocator untouched.
  if (buffer == nullptr || !ValidPoolType(type)) return EndCall(record, EFI_INVALID_PARAMETER);
  // A zero-byte request still gets one real byte, so the block has a distinct non-null address to
  // key pool_ by. The same Runner-or-malloc choice must be made again in DoFreePool and the
  // destructor.
  VOID* block = options_.Runner ? options_.Runner->AllocatePool(size != 0 ? size : 1)
                                : std::malloc(size != 0 ? size : 1);
  if (block == nullptr) return EndCall(record, EFI_OUT_OF_RESOURCES);
  // Only the requested bytes get the pattern; the extra byte of a zero-size block is left as the
  // allocator gave it.
  std::memset(block, FreshPoolByte, size);
  // pool_ records the requested size, not the allocated one. Freeing and PoolBytesInUse rely on
  // it.
  pool_[block] = {size, type};
  *buffer = block;
  return EndCall(record, EFI_SUCCESS);
}

EFI_STATUS DxeCore::DoFreePool(VOID* buffer) {
  size_t record = BeginCall("FreePool", "");
  EFI_STATUS status;
  if (Injected("FreePool", &status)) return EndCall(record, status);
  // Only blocks handed out by DoAllocatePool and not yet freed are in pool_. A second free of the
  // same block, or a pointer into the middle of one, lands here.
  auto it = pool_.find(buffer);
  if (it == pool_.end()) {
    // Counts every rejected free, so tests can detect double or stray frees that firmware ignores
    // the status of.
    ++badFrees_;
    return EndCall(record, EFI_INVALID_PARAMETER);
  }
  // The pattern is written while the block is still owned: after release the memory may be reused
  // at once.
  std::memset(buffer, FreedPoolByte, it->second.Size);
  options_.Runner ? options_.Runner->FreePool(buffer) : std::free(buffer);
  pool_.erase(it);
  return EndCall(record, EFI_SUCCESS);
}

size_t DxeCore::PoolBytesInUse() const {
  size_t bytes = 0;
  // Sums requested sizes, so a zero-size allocation counts as 0 bytes even though one byte is
  // held.
  for (const auto& [buffer, block] : pool_) bytes += block.Size;
  return bytes;
}

// ---- Handles and protocols ----

DxeCore::Handle* DxeCore::FindHandle(EFI_HANDLE handle) const {
  // The EFI_HANDLE value is the Handle object's address itself. A handle that was erased, or was
  // never made here, finds nothing.
  for (const auto& h : handles_)
    if (h.get() == handle) return h.get();
  return nullptr;
}

EFI_STATUS DxeCore::AddProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface,
                                bool* createdHandle) {
  *createdHandle = false;
  Handle* owner = nullptr;
  // A null handle asks for a new handle. Creation cannot fail, so createdHandle is true only on
  // this path.
  if (*handle == nullptr) {
    handles_.push_back(std::make_unique<Handle>());
    owner = handles_.back().get();
    *createdHandle = true;
  } else {
    owner = FindHandle(*handle);
    if (owner == nullptr) return EFI_INVALID_PARAMETER;
    // Installing a GUID that is already on the handle is refused, even with a different interface.
    for (const Protocol& p : owner->Protocols)
      if (p.Guid == guid) return EFI_INVALID_PARAMETER;  // one instance per handle
  }
  // Sequence grows with every installation on any handle. FindProtocol uses it to prefer the
  // earliest installation.
  owner->Protocols.push_back({guid, interface, nextSequence_++});
  *handle = owner;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::RemoveProtocol(Handle* handle, const EFI_GUID& guid, VOID* interface) {
  // Both GUID and interface must match. The same GUID with a different interface pointer is
  // reported as EFI_NOT_FOUND and nothing changes.
  auto& protocols = handle->Protocols;
  auto it = std::find_if(protocols.begin(), protocols.end(), [&](const Protocol& p) {
    return p.Guid == guid && p.Interface == interface;
  });
  if (it == protocols.end()) return EFI_NOT_FOUND;
  protocols.erase(it);
  // An installation that was announced but not yet located is gone with it.
  for (auto& registration : registrations_) {
    auto& fresh = registration->Fresh;
    // Without this, a later LocateProtocol by registration could hand out an interface that was
    // just removed, or refer to a handle already destroyed below.
    fresh.erase(std::remove_if(fresh.begin(), fresh.end(),
                               [&](const Installation& i) {
                                 return i.Owner == handle && i.Interface == interface &&
                                        registration->Protocol == guid;
                               }),
                fresh.end());
  }
  // A handle without protocols no longer exists.
  if (protocols.empty()) {
    // Erasing destroys the Handle object. Its EFI_HANDLE then fails FindHandle, and callers must
    // not use the handle pointer afterwards.
    handles_.erase(std::find_if(handles_.begin(), handles_.end(),
                                [&](const auto& h) { return h.get() == handle; }));
  }
  return EFI_SUCCESS;
}

void DxeCore::AnnounceInstallation(Handle* handle, const EFI_GUID& guid, VOID* interface) {
  // A hidden protocol is installed in the database but never announced, matching HandleProtocol
  // and LocateProtocol, which also treat it as absent.
  if (Hidden(guid)) return;
  for (auto& registration : registrations_) {
    if (!(registration->Protocol == guid)) continue;
    // Every registration for the GUID gets its own entry. Signal queues the target event once even
    // if several registrations share it.
    registration->Fresh.push_back({handle, interface});
    Signal(registration->Target);
  }
}

EFI_STATUS DxeCore::InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& protocol, VOID* interface) {
  // The interface belongs to the module running: a function of it that the host calls is that
  // module's routine.
  host::stack::Own(interface, host::stack::CurrentModule(), host::stack::RoutineKind::Function);
  bool created;
  EFI_STATUS status = AddProtocol(handle, protocol, interface, &created);
  if (EFI_ERROR(status)) return status;
  AnnounceInstallation(static_cast<Handle*>(*handle), protocol, interface);
  // Notifications whose priority is above the current TPL run before this call returns; others
  // wait for a later RestoreTPL.
  DispatchNotifications();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& protocol,
                                      VOID* interface) {
  Handle* owner = FindHandle(handle);
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  return RemoveProtocol(owner, protocol, interface);
}

VOID* DxeCore::FindProtocol(const EFI_GUID& protocol) const {
  const Protocol* first = nullptr;
  for (const auto& h : handles_)
    for (const Protocol& p : h->Protocols)
      if (p.Guid == protocol && (first == nullptr || p.Sequence < first->Sequence)) first = &p;
  return first != nullptr ? first->Interface : nullptr;
}

VOID* DxeCore::FindProtocolOn(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  Handle* owner = FindHandle(handle);
  if (owner == nullptr) return nullptr;
  for (const Protocol& p : owner->Protocols)
    if (p.Guid == protocol) return p.Interface;
  return nullptr;
}

std::vector<EFI_HANDLE> DxeCore::HandlesWith(const EFI_GUID& protocol) const {
  std::vector<EFI_HANDLE> result;
  for (const auto& h : handles_)
    for (const Protocol& p : h->Protocols)
      if (p.Guid == protocol) result.push_back(h.get());
  return result;
}

EFI_STATUS DxeCore::DoInstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol,
                                               EFI_INTERFACE_TYPE type, VOID* interface) {
  size_t record = BeginCall("InstallProtocolInterface", GuidText(protocol));
  EFI_STATUS status;
  if (Injected("InstallProtocolInterface", &status)) return EndCall(record, status);
  // Only native interfaces are supported; any other interface type is refused before the database
  // is touched.
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE)
    return EndCall(record, EFI_INVALID_PARAMETER);
  return EndCall(record, InstallProtocol(handle, *protocol, interface));
}

EFI_STATUS DxeCore::DoUninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol,
                                                 VOID* interface) {
  size_t record = BeginCall("UninstallProtocolInterface", GuidText(protocol));
  EFI_STATUS status;
  if (Injected("UninstallProtocolInterface", &status)) return EndCall(record, status);
  if (protocol == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  return EndCall(record, UninstallProtocol(handle, *protocol, interface));
}

EFI_STATUS DxeCore::DoInstallMultipleProtocolInterfaces(
    EFI_HANDLE* handle, const std::vector<std::pair<EFI_GUID*, VOID*>>& pairs) {
  std::string detail;
  for (const auto& [guid, interface] : pairs)
    detail += (detail.empty() ? "" : ", ") + GuidText(guid);
  size_t record = BeginCall("InstallMultipleProtocolInterfaces", detail);
  EFI_STATUS status;
  if (Injected("InstallMultipleProtocolInterfaces", &status)) return EndCall(record, status);
  if (handle == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);

  // All or nothing: on a failure, the protocols this call installed are removed again, and
  // nobody is notified of any of them.
  const EFI_HANDLE original = *handle;
  // Installs go through a local handle, so the caller's *handle stays unchanged on failure even
  // when a new handle was created.
  EFI_HANDLE target = original;
  size_t installed = 0;
  status = EFI_SUCCESS;
  for (const auto& [guid, interface] : pairs) {
    bool created;
    // A GUID listed twice fails here on its second install, because AddProtocol allows one
    // instance per handle. That undoes the whole call.
    status = AddProtocol(&target, *guid, interface, &created);
    if (EFI_ERROR(status)) break;
    ++installed;
  }
  if (EFI_ERROR(status)) {
    // Rollback runs in reverse. Once the last protocol leaves a handle that this call created,
    // RemoveProtocol erases the handle too. No announcement has happened yet, so no registration
    // has to be cleaned.
    for (size_t i = installed; i-- > 0;)
      RemoveProtocol(static_cast<Handle*>(target), *pairs[i].first, pairs[i].second);
    return EndCall(record, status);
  }
  *handle = target;
  // Announcements wait until every install has succeeded, and one dispatch follows all of them.
  for (const auto& [guid, interface] : pairs)
    AnnounceInstallation(static_cast<Handle*>(target), *guid, interface);
  DispatchNotifications();
  return EndCall(record, EFI_SUCCESS);
}

EFI_STATUS DxeCore::DoHandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  size_t record = BeginCall("HandleProtocol", GuidText(protocol));
  EFI_STATUS status;
  if (Injected("HandleProtocol", &status)) return EndCall(record, status);
  if (protocol == nullptr || interface == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  Handle* owner = FindHandle(handle);
  if (owner == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  // A hidden GUID gives the same EFI_UNSUPPORTED as one not on the handle.
  if (!Hidden(*protocol)) {
    for (const Protocol& p : owner->Protocols) {
      if (p.Guid == *protocol) {
        *interface = p.Interface;
        return EndCall(record, EFI_SUCCESS);
      }
    }
  }
  return EndCall(record, EFI_UNSUPPORTED);
}

EFI_STATUS DxeCore::DoLocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  size_t record = BeginCall("LocateProtocol", GuidText(protocol));
  EFI_STATUS status;
  if (Injected("LocateProtocol", &status)) return EndCall(record, status);
  if (protocol == nullptr || interface == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  if (Hidden(*protocol)) return EndCall(record, EFI_NOT_FOUND);

  if (registration != nullptr) {
    // The next installation announced to this registration.
    for (auto& r : registrations_) {
      // Entries are handed out oldest first, each one once. An empty queue, or a registration that
      // was dropped by CloseEvent, ends in EFI_NOT_FOUND.
      if (r.get() != registration || r->Fresh.empty()) continue;
      *interface = r->Fresh.front().Interface;
      r->Fresh.erase(r->Fresh.begin());
      return EndCall(record, EFI_SUCCESS);
    }
    return EndCall(record, EFI_NOT_FOUND);
  }
  VOID* found = FindProtocol(*protocol);
  // A protocol installed with a null interface is still found: success with *interface set to
  // null. HandlesWith tells that case apart from an absent GUID.
  if (found == nullptr && HandlesWith(*protocol).empty()) return EndCall(record, EFI_NOT_FOUND);
  *interface = found;
  return EndCall(record, EFI_SUCCESS);
}

// ---- Events ----

DxeCore::Event* DxeCore::FindEvent(EFI_EVENT event) const {
  for (const auto& e : events_)
    if (e.get() == event) return e.get();
  return nullptr;
}

void DxeCore::Signal(Event* event) {
  // Only signal-type events queue. Queued makes repeated signals before dispatch collapse into one
  // call.
  if ((event->Type & EVT_NOTIFY_SIGNAL) == 0 || event->Queued) return;
  event->Queued = true;
  pending_.push_back(event);
}

// Runs the queued notification functions whose priority is above the current one, highest
// priority first, each at its own priority; a notification signalled meanwhile at the same or a
// lower priority waits until the running one returns.
void DxeCore::DispatchNotifications() {
  for (;;) {
    auto next = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if ((*it)->Tpl > tpl_ && (next == pending_.end() || (*it)->Tpl > (*next)->Tpl)) next = it;
    if (next == pending_.end()) return;
    Event* event = *next;
    pending_.erase(next);
    event->Queued = false;
    // The function may close its own event: nothing of it is touched after the call.
    const EFI_EVENT_NOTIFY notify = event->Notify;
    VOID* const context = event->Context;
    const EFI_TPL saved = tpl_;
    // The notify function runs at its event's priority. A nested dispatch from inside it only runs
    // events of strictly higher priority.
    tpl_ = event->Tpl;
    const size_t record = BeginCall("Notify", "TPL " + std::to_string(tpl_));
    if (options_.Runner)  // the runner's own entry into the image (a span of its own)
      notify(static_cast<EFI_EVENT>(event), context);
    else
      host::stack::CallFirmware(RoutineName(reinterpret_cast<const void*>(notify)).c_str(), notify,
                                static_cast<EFI_EVENT>(event), context);
    EndCall(record, EFI_SUCCESS);
    // The level is put back from the local copy, because the event itself may have been closed by
    // the call.
    tpl_ = saved;
  }
}

EFI_STATUS DxeCore::DoCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                  EFI_EVENT* event) {
  size_t record =
      BeginCall("CreateEvent", "type " + std::to_string(type) + ", TPL " + std::to_string(tpl));
  EFI_STATUS status;
  if (Injected("CreateEvent", &status)) return EndCall(record, status);
  if (event == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  const UINT32 notifyKinds = EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT;
  // Setting both notify kinds at once is refused.
  if ((type & notifyKinds) == notifyKinds) return EndCall(record, EFI_INVALID_PARAMETER);
  if ((type & notifyKinds) != 0) {
    // A notifying event needs a function and a priority strictly between TPL_APPLICATION and
    // TPL_HIGH_LEVEL. An event with neither kind takes any function and priority unchecked.
    if (notify == nullptr || tpl <= TPL_APPLICATION || tpl >= TPL_HIGH_LEVEL)
      return EndCall(record, EFI_INVALID_PARAMETER);
  }
  // The function belongs to the module running (it is called later, from the core).
  host::stack::Own(reinterpret_cast<const void*>(notify), host::stack::CurrentModule(),
                   host::stack::RoutineKind::Callback);
  // The Event lives in a unique_ptr, so its address, handed out as the EFI_EVENT, stays valid
  // while events_ grows.
  events_.push_back(std::make_unique<Event>(Event{type, tpl, notify, context, false}));
  *event = events_.back().get();
  return EndCall(record, EFI_SUCCESS);
}

EFI_STATUS DxeCore::DoSignalEvent(EFI_EVENT event) {
  size_t record = BeginCall("SignalEvent", "");
  EFI_STATUS status;
  if (Injected("SignalEvent", &status)) return EndCall(record, status);
  Event* target = FindEvent(event);
  if (target == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  Signal(target);
  DispatchNotifications();
  return EndCall(record, EFI_SUCCESS);
}

EFI_STATUS DxeCore::DoCloseEvent(EFI_EVENT event) {
  size_t record = BeginCall("CloseEvent", "");
  EFI_STATUS status;
  if (Injected("CloseEvent", &status)) return EndCall(record, status);
  Event* target = FindEvent(event);
  if (target == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  // Dropping the event from the queue and from every registration aimed at it keeps later
  // dispatches and announcements from reaching a destroyed event.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), target), pending_.end());
  registrations_.erase(std::remove_if(registrations_.begin(), registrations_.end(),
                                      [&](const auto& r) { return r->Target == target; }),
                       registrations_.end());
  events_.erase(std::find_if(events_.begin(), events_.end(),
                             [&](const auto& e) { return e.get() == target; }));
  return EndCall(record, EFI_SUCCESS);
}

EFI_STATUS DxeCore::DoRegisterProtocolNotify(EFI_GUID* protocol, EFI_EVENT event,
                                             VOID** registration) {
  size_t record = BeginCall("RegisterProtocolNotify", GuidText(protocol));
  EFI_STATUS status;
  if (Injected("RegisterProtocolNotify", &status)) return EndCall(record, status);
  Event* target = FindEvent(event);
  if (protocol == nullptr || registration == nullptr || target == nullptr)
    return EndCall(record, EFI_INVALID_PARAMETER);
  // Fresh starts empty: installations made before the registration are never announced to it, and
  // the event is not signalled now.
  registrations_.push_back(std::make_unique<Registration>(Registration{*protocol, target, {}}));
  *registration = registrations_.back().get();
  return EndCall(record, EFI_SUCCESS);
}

}  // namespace host::dxe
