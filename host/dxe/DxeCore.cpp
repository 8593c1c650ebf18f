// The call log, fault injection and GUID names of the core.
#include "DxeCore.h"

#include <cstdio>

#include "Guids.h"

namespace host::dxe {

size_t DxeCore::BeginCall(std::string service, std::string detail) {
  calls_.push_back({std::move(service), std::move(detail), EFI_SUCCESS, inSmm_});
  return calls_.size() - 1;
}

EFI_STATUS DxeCore::EndCall(size_t record, EFI_STATUS status) {
  calls_[record].Status = status;
  return status;
}

bool DxeCore::Injected(const std::string& service, EFI_STATUS* status) {
  bool fail = false;
  for (Fault& fault : faults_) {
    if (fault.Service != service) continue;
    ++fault.Seen;
    if (!fail && (fault.Occurrence == 0 || fault.Seen == fault.Occurrence)) {
      *status = fault.Status;
      fail = true;
    }
  }
  return fail;
}

EFI_STATUS DxeCore::Unsupported(const char* service) {
  return EndCall(BeginCall(service, ""), EFI_UNSUPPORTED);
}

void DxeCore::FailCall(const std::string& service, EFI_STATUS status, unsigned occurrence) {
  faults_.push_back({service, status, occurrence, 0});
}

void DxeCore::HideProtocol(const EFI_GUID& protocol) {
  hidden_.push_back(protocol);
}

bool DxeCore::Hidden(const EFI_GUID& guid) const {
  for (const EFI_GUID& h : hidden_)
    if (h == guid) return true;
  return false;
}

size_t DxeCore::CountCalls(std::string_view service) const {
  size_t n = 0;
  for (const CallRecord& c : calls_) n += (c.Service == service);
  return n;
}

std::vector<std::string> DxeCore::CallSequence() const {
  std::vector<std::string> sequence;
  sequence.reserve(calls_.size());
  for (const CallRecord& c : calls_) sequence.push_back(c.Service);
  return sequence;
}

void DxeCore::NameGuid(const EFI_GUID& guid, std::string name) {
  guidNames_.emplace_back(guid, std::move(name));
}

std::string DxeCore::GuidText(const EFI_GUID* guid) const {
  if (guid == nullptr) return "(null)";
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
    for (const CHAR16* c = name; *c != 0 && text.size() < 80; ++c)
      text += (*c >= 0x20 && *c < 0x7F) ? static_cast<char>(*c) : '?';
    text += '"';
  }
  return text + " " + GuidText(guid);
}

void DxeCore::RunInSmm(const std::function<void()>& body) {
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

void DxeCore::PoisonHit(const char* service) {
  smmViolations_.push_back(service);
  EndCall(BeginCall(std::string("SMM violation: ") + service, ""), EFI_ACCESS_DENIED);
}

}  // namespace host::dxe
