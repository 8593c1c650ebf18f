/*
 * Turns recorded PEI service calls, statuses and GUIDs into text. Known values come from name
 * tables, and anything unnamed falls back to hexadecimal or registry form. Each call becomes one
 * indented line.
 */
#include "PeiLog.h"

#include <cstdio>

#include "Guids.h"
#include "StatusNames.h"

namespace host::pei {

std::string StatusName(EFI_STATUS status) {
  const char* name = KnownStatusName(status);
  return name != nullptr ? name : Hex(status);
}

std::string Hex(UINT64 value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string FormatGuid(const EFI_GUID& guid) {
  const char* name = GuidName(guid);
  return name ? std::string(name) : GuidText(guid);
}

std::string FormatCall(const ServiceCall& call) {
  // Two spaces per nesting level plus two, so a call at Depth 0 starts with two spaces and one
  // nested once starts with four.
  std::string line(2 * (call.Depth + 1), ' ');
  line += call.Service + "(" + call.Arguments + ")";
  // A call the phase never came back from has no status worth showing.
  if (!call.Returned) return line + " -> did not return";
  line += " -> " + StatusName(call.Status);
  if (call.Injected) line += " (injected)";
  return line;
}

std::string FormatLog(const std::vector<ServiceCall>& log) {
  std::string text;
  for (const ServiceCall& call : log) text += FormatCall(call) + "\n";
  return text;
}

}  // namespace host::pei
