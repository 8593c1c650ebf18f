#include "PeiLog.h"

#include <cstdio>

#include "Guids.h"

namespace host::pei {

std::string StatusName(EFI_STATUS status) {
  struct Named {
    EFI_STATUS Status;
    const char* Name;
  };
  static const Named kNames[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
      {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
      {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
      {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
  };
  for (const Named& n : kNames)
    if (n.Status == status) return n.Name;
  return Hex(status);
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
  std::string line(2 * (call.Depth + 1), ' ');
  line += call.Service + "(" + call.Arguments + ")";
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
