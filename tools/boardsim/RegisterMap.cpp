#include "RegisterMap.h"

#include <cstdio>

namespace boardsim {

using host::board::AccessKind;
using host::board::TraceRecord;

std::string RegisterKey(const TraceRecord& r) {
  char key[40];
  switch (r.kind) {
    case AccessKind::IoWrite:
      std::snprintf(key, sizeof key, "io:0x%04llx", static_cast<unsigned long long>(r.address));
      break;
    case AccessKind::MemWrite:
      std::snprintf(key, sizeof key, "mmio:0x%08llx", static_cast<unsigned long long>(r.address));
      break;
    case AccessKind::CfgWrite: {
      const uint32_t a = static_cast<uint32_t>(r.address);
      std::snprintf(key, sizeof key, "pci:%02x:%02x.%x:0x%03x", host::board::CfgBus(a),
                    host::board::CfgDevice(a), host::board::CfgFunction(a),
                    host::board::CfgOffset(a));
      break;
    }
    default:
      return "";
  }
  return key;
}

void AddRegisterWrites(const host::board::Trace& trace, size_t from, nlohmann::json* registers) {
  const auto& records = trace.Records();
  for (size_t i = from; i < records.size(); ++i) {
    const TraceRecord& r = records[i];
    const std::string key = RegisterKey(r);
    if (key.empty()) continue;
    const uint64_t value = r.count > 1 ? r.lastValue : r.value;
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", int(r.width) * 2,
                  static_cast<unsigned long long>(value));
    (*registers)[key] = text;
  }
}

}  // namespace boardsim
