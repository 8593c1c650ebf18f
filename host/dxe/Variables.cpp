// Runtime variable services over the shared NVRAM store, for the boot-time table and the
// SMM-side table alike, and the SMM configuration tables.
#include <algorithm>

#include "DxeCore.h"

namespace host::dxe {

// Each Do* service opens a log record with BeginCall and closes it with EndCall, so every path
// returns the status through the log. A fault injected for this service name wins before any
// argument is checked, so a test can fail even a call that has a null GUID. A null GUID is refused
// here because the store takes the GUID by reference.
EFI_STATUS DxeCore::DoGetVariable(const char* service, CHAR16* name, EFI_GUID* guid,
                                  UINT32* attributes, UINTN* dataSize, VOID* data) {
  size_t record = BeginCall(service, VariableText(name, guid));
  EFI_STATUS status;
  if (Injected(service, &status)) return EndCall(record, status);
  if (guid == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  return EndCall(record, variables_.Get(name, *guid, attributes, dataSize, data));
}

EFI_STATUS DxeCore::DoGetNextVariableName(const char* service, UINTN* nameSize, CHAR16* name,
                                          EFI_GUID* guid) {
  // The logged argument text is empty, and argument checks on nameSize, name and guid are left
  // entirely to the store.
  size_t record = BeginCall(service, "");
  EFI_STATUS status;
  if (Injected(service, &status)) return EndCall(record, status);
  return EndCall(record, variables_.GetNextVariableName(nameSize, name, guid));
}

EFI_STATUS DxeCore::DoSetVariable(const char* service, CHAR16* name, EFI_GUID* guid,
                                  UINT32 attributes, UINTN dataSize, VOID* data) {
  // The record shows the variable and the size, for example "..., 8 bytes" for dataSize 8.
  size_t record =
      BeginCall(service, VariableText(name, guid) + ", " + std::to_string(dataSize) + " bytes");
  EFI_STATUS status;
  if (Injected(service, &status)) return EndCall(record, status);
  if (guid == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  return EndCall(record, variables_.Set(name, *guid, attributes, dataSize, data));
}

// A null table removes the entry for the GUID, and does nothing if there is none. A known GUID
// gets its pointer replaced in place, and an unknown GUID is appended, so the GUIDs stay unique.
void DxeCore::SetSmmConfigurationTable(const EFI_GUID& guid, VOID* table) {
  auto it = std::find_if(smmConfigurationTables_.begin(), smmConfigurationTables_.end(),
                         [&](const EFI_CONFIGURATION_TABLE& t) { return t.VendorGuid == guid; });
  if (table == nullptr) {
    if (it != smmConfigurationTables_.end()) smmConfigurationTables_.erase(it);
  } else if (it != smmConfigurationTables_.end()) {
    it->VendorTable = table;
  } else {
    smmConfigurationTables_.push_back({guid, table});
  }
  // The count and the pointer are republished after every change, because push_back and erase can
  // reallocate or shift the vector and would leave the SMST pointing at old storage. An empty list
  // publishes a null pointer.
  smst_.NumberOfTableEntries = smmConfigurationTables_.size();
  smst_.SmmConfigurationTable =
      smmConfigurationTables_.empty() ? nullptr : smmConfigurationTables_.data();
}

// The checks run in order: injected fault, null GUID, the SMRAM boundary for a non-null table,
// then a removal of an unknown GUID.
EFI_STATUS DxeCore::DoSmmInstallConfigurationTable(EFI_GUID* guid, VOID* table) {
  size_t record = BeginCall("Smst.SmmInstallConfigurationTable", GuidText(guid));
  EFI_STATUS status;
  if (Injected("Smst.SmmInstallConfigurationTable", &status)) return EndCall(record, status);
  if (guid == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  // SMM code that follows a configuration table must not land outside SMRAM.
  if (table != nullptr && inSmm_ && options_.PoisonBootRuntimeInSmm && !InSmram(table)) {
    // The record is closed with EFI_ACCESS_DENIED before PoisonHit records the violation. The
    // status is then returned directly, since EndCall has already been used.
    EndCall(record, EFI_ACCESS_DENIED);
    PoisonHit("Smst.SmmInstallConfigurationTable: table outside SMRAM");
    return EFI_ACCESS_DENIED;
  }
  // Removing a GUID that was never installed is reported as EFI_NOT_FOUND here.
  // SetSmmConfigurationTable alone would silently do nothing.
  if (table == nullptr &&
      std::none_of(smmConfigurationTables_.begin(), smmConfigurationTables_.end(),
                   [&](const auto& t) { return t.VendorGuid == *guid; }))
    return EndCall(record, EFI_NOT_FOUND);
  SetSmmConfigurationTable(*guid, table);
  return EndCall(record, EFI_SUCCESS);
}

}  // namespace host::dxe
