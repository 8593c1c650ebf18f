/*
 * For each of "Setup" and "UsbSupport" under SetupVariableGuid, checks NVRAM and sorts the
 * variable into Present, Stored or Failed. A missing variable is fetched from
 * VarDefaultsProtocol's default, through the given call or CallFirmware. It is then written with
 * non-volatile, boot-service and runtime attributes.
 */
#include "SetupStore.h"

#include <cstdio>

#include "CommonTypes.h"
#include "FirmwareStack.h"
#include "Guids.h"
#include "VarDefaultsProvider.h"

namespace host::components {

namespace {

constexpr UINT32 StoredAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Only EFI_NOT_FOUND gets its name; every other status is shown in hex.
std::string StatusText(EFI_STATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "status 0x%llX", static_cast<unsigned long long>(status));
  return status == EFI_NOT_FOUND ? "EFI_NOT_FOUND" : text;
}

}  // namespace

SetupStoreResult StoreMissingSetupVariables(EFI_SYSTEM_TABLE* SystemTable,
                                            const VarDefaultsCall& call) {
  static const struct {
    const char16_t* Name;
    const char* Text;
  } wanted[] = {{u"Setup", "Setup"}, {u"UsbSupport", "UsbSupport"}};

  SetupStoreResult result;
  EFI_RUNTIME_SERVICES* rt = SystemTable->RuntimeServices;
  VOID* interface = nullptr;
  SystemTable->BootServices->LocateProtocol(const_cast<EFI_GUID*>(&VarDefaultsProtocolGuid),
                                            nullptr, &interface);
  auto* defaults = static_cast<VarDefaultsProtocol*>(interface);
  for (const auto& w : wanted) {
    // Copied into a mutable string because the services take a non-const CHAR16 pointer.
    std::u16string name = w.Name;
    EFI_GUID guid = SetupVariableGuid;
    UINTN size = 0;
    // A probe with no buffer: any status but EFI_NOT_FOUND, including buffer-too-small, counts as
    // present.
    const EFI_STATUS probe =
        rt->GetVariable(reinterpret_cast<CHAR16*>(name.data()), &guid, nullptr, &size, nullptr);
    if (probe != EFI_NOT_FOUND) {
      result.Present.push_back(w.Text);
      continue;
    }
    if (defaults == nullptr || defaults->GetVariableDefault == nullptr) {
      result.Failed.push_back(std::string(w.Text) + ": no VarDefaultsProtocol");
      continue;
    }
    // Size goes in as the 4096-byte capacity, and the size the default reports is the length
    // SetVariable stores.
    std::vector<UINT8> data(4096);
    size = data.size();
    EFI_STATUS status =
        call ? call(defaults, reinterpret_cast<CHAR16*>(name.data()), &guid, &size, data.data())
             : host::stack::CallFirmware("GetVariableDefault", defaults->GetVariableDefault,
                                         SystemTable, reinterpret_cast<CHAR16*>(name.data()),
                                         &guid, &size, data.data());
    // A failed default skips the write; a failure from either step is listed with its status.
    if (!EFI_ERROR(status))
      status = rt->SetVariable(reinterpret_cast<CHAR16*>(name.data()), &guid, StoredAttributes,
                               size, data.data());
    if (EFI_ERROR(status))
      result.Failed.push_back(std::string(w.Text) + ": " + StatusText(status));
    else
      result.Stored.push_back(w.Text);
  }
  return result;
}

}  // namespace host::components
