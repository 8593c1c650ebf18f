// The call log, fault injection and GUID names of the core.
#include "DxeCore.h"

#include <cstdio>

#include "Guids.h"
#include "Routines.h"
#include "StatusNames.h"

namespace host::dxe {

// Records the call before it runs, so a nested call lands after it one level deeper. It returns an
// index rather than a pointer because nested calls push onto log_ and may move its elements.
size_t DxeCore::BeginCall(std::string service, std::string arguments) {
  ServiceCall call;
  call.Service = std::move(service);
  call.Arguments = std::move(arguments);
  call.InSmm = inSmm_;
  call.Depth = depth_++;
  call.Span = host::stack::CurrentSpan();
  log_.push_back(std::move(call));
  return log_.size() - 1;
}

EFI_STATUS DxeCore::EndCall(size_t record, EFI_STATUS status) {
  log_[record].Status = status;
  log_[record].Returned = true;
  // depth_ may already be 0 after AbandonCallsInProgress, so this keeps it from wrapping.
  if (depth_ > 0) --depth_;
  return status;
}

bool DxeCore::Injected(const std::string& service, EFI_STATUS* status) {
  bool fail = false;
  // Every matching fault counts the call, even after one has fired, so each Nth stays in step, and
  // the first fault that fires sets the status. With faults {nth 2, nth 0}, call 1 fails through
  // the second fault and call 2 through the first. Once Seen passes a nonzero Nth, that fault
  // never fires again.
  for (Fault& fault : faults_) {
    if (fault.Service != service) continue;
    ++fault.Seen;
    if (!fail && (fault.Nth == 0 || fault.Seen == fault.Nth)) {
      *status = fault.Status;
      fail = true;
    }
  }
  // The call being made is the last one begun.
  if (fail && !log_.empty()) log_.back().Injected = true;
  return fail;
}

EFI_STATUS DxeCore::Unsupported(const char* service, bool inSmram) {
  // A service outside SMRAM that is called from SMM is refused as a violation and is not logged as
  // unsupported.
  if (!inSmram && RefusedFromSmm(service)) return EFI_ACCESS_DENIED;
  return EndCall(BeginCall(service, ""), EFI_UNSUPPORTED);
}

void DxeCore::FailService(const std::string& service, EFI_STATUS status, unsigned nth) {
  // Seen starts at 0, so nth counts from the next call.
  faults_.push_back({service, status, nth, 0});
}

void DxeCore::AbandonCallsInProgress() {
  // The abandoned records keep Returned false, and later calls start again at depth 0.
  depth_ = 0;
  if (inSmm_) LeaveSmm();
}

void DxeCore::HideProtocol(const EFI_GUID& protocol) {
  hidden_.push_back(protocol);
}

formats::fv::DispatchReport DxeCore::Dispatch(
    const std::vector<formats::fv::DispatchEntry>& entries,
    const std::function<bool(size_t, const formats::fv::DispatchReason&)>& run) {
  return formats::fv::Dispatch(
      entries, formats::fv::DepexPhase::Dxe,
      [this](const EFI_GUID& guid) { return !Hidden(guid) && FindProtocol(guid) != nullptr; },
      run);
}

bool DxeCore::Hidden(const EFI_GUID& guid) const {
  for (const EFI_GUID& h : hidden_)
    if (h == guid) return true;
  return false;
}

std::vector<ServiceCall> DxeCore::CallsOf(std::string_view service) const {
  std::vector<ServiceCall> calls;
  for (const ServiceCall& c : log_)
    if (c.Service == service) calls.push_back(c);
  return calls;
}

size_t DxeCore::CountCalls(std::string_view service) const {
  size_t n = 0;
  for (const ServiceCall& c : log_) n += (c.Service == service);
  return n;
}

std::vector<std::string> DxeCore::CallSequence() const {
  std::vector<std::string> sequence;
  sequence.reserve(log_.size());
  for (const ServiceCall& c : log_) sequence.push_back(c.Service);
  return sequence;
}

void DxeCore::NameGuid(const EFI_GUID& guid, std::string name) {
  guidNames_.emplace_back(guid, std::move(name));
}

std::string DxeCore::GuidText(const EFI_GUID* guid) const {
  if (guid == nullptr) return "(null)";
  // Names from Guids.h come first, then names from NameGuid, where the first registration of a
  // GUID wins. Otherwise the GUID is printed in registry form, whose 36 characters fit the 40-byte
  // buffer.
  if (const char* name = GuidName(*guid)) return name;
  for (const auto& [g, name] : guidNames_)
    if (g == *guid) return name;
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid->Data1,
                guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2],
                guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
  return text;
}

std::string DxeCore::VariableText(const CHAR16* name, const EFI_GUID* guid) const {
  std::string text = "\"";
  if (name == nullptr) {
    text = "(null)";
  } else {
    // Stops at about 80 characters and shows non-printable characters as '?'. A null name gives
    // (null) without quotes.
    for (const CHAR16* c = name; *c != 0 && text.size() < 80; ++c)
      text += (*c >= 0x20 && *c < 0x7F) ? static_cast<char>(*c) : '?';
    text += '"';
  }
  return text + " " + GuidText(guid);
}

void DxeCore::RunInSmm(const std::function<void()>& body) {
  // Only the outermost call enters and leaves SMM.
  if (inSmm_) {
    body();
    return;
  }
  // Leaves SMM even when body ends by an exception (a board phase end, a test failure).
  struct SmmExit {
    DxeCore* core;
    ~SmmExit() { core->LeaveSmm(); }
  };
  EnterSmm();
  SmmExit exit{this};
  body();
}

void DxeCore::RunSmmEntry(const std::function<void()>& body) {
  struct EntryExit {
    DxeCore* core;
    bool was;
    ~EntryExit() { core->smmEntry_ = was; }
  };
  // Restores the earlier flag on exit, so an entry point nested inside another keeps the outer
  // one's state.
  EntryExit exit{this, smmEntry_};
  smmEntry_ = true;
  RunInSmm(body);
}

void DxeCore::PoisonHit(const std::string& service) {
  smmViolations_.push_back(service);
  // The violation is also logged as its own call that returns EFI_ACCESS_DENIED.
  EndCall(BeginCall("SMM violation: " + service, ""), EFI_ACCESS_DENIED);
}

bool DxeCore::RefusedFromSmm(const char* service) {
  // No violation outside SMM, while an SMRAM entry point runs, or when the option is off.
  if (!inSmm_ || smmEntry_ || !options_.PoisonBootRuntimeInSmm) return false;
  PoisonHit(service);
  return true;
}

std::vector<DxeCore::SmramRange> DxeCore::SmramRanges() const {
  // The list is rebuilt on every call, so it follows images and configuration tables as they are
  // added.
  std::vector<SmramRange> ranges = {
      {reinterpret_cast<UINT64>(&smst_), sizeof smst_, "SMM system table"},
      {reinterpret_cast<UINT64>(&smmRuntimeServices_), sizeof smmRuntimeServices_,
       "SMM runtime services"},
  };
  if (!smmConfigurationTables_.empty())
    ranges.push_back({reinterpret_cast<UINT64>(smmConfigurationTables_.data()),
                      smmConfigurationTables_.size() * sizeof(EFI_CONFIGURATION_TABLE),
                      "SMM configuration tables"});
  for (const auto& image : images_)
    if (image->InSmram)
      ranges.push_back({reinterpret_cast<UINT64>(image->LoadedImage.ImageBase),
                        image->LoadedImage.ImageSize, image->Name});
  return ranges;
}

bool DxeCore::InSmram(const void* address, UINT64 size) const {
  const auto begin = reinterpret_cast<UINT64>(address);
  for (const SmramRange& r : SmramRanges())
    if (begin >= r.Base && size <= r.Size && begin - r.Base <= r.Size - size) return true;
  return false;
}

std::string StatusName(EFI_STATUS status) {
  if (const char* name = KnownStatusName(status)) return name;
  char text[24];
  // A status without a name is printed in hexadecimal.
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(status));
  return text;
}

std::string FormatCall(const ServiceCall& call) {
  // Two spaces, plus two for each nesting level.
  std::string line(2 + 2 * call.Depth, ' ');
  line += call.Service + "(" + call.Arguments + ")";
  line += call.Returned ? " -> " + StatusName(call.Status) : " -> (did not return)";
  if (call.Injected) line += " (injected)";
  if (call.InSmm) line += " [SMM]";
  return line;
}

std::string FormatLog(const std::vector<ServiceCall>& log) {
  std::string text;
  for (const ServiceCall& call : log) text += FormatCall(call) + "\n";
  return text;
}

}  // namespace host::dxe
