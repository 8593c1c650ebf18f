// Entry point and default lookup of the defaults provider.
#include "VarDefaultsProvider.h"

#include "DxeSupport.h"

VarDefaultsProtocol VarDefaults;

bool NameMatches(const CHAR16* Requested, const CHAR16* Literal) {
  // A literal shorter than the request ends in a NUL that differs from the request's character
  // there, so the walk never reads past the literal.
  for (UINTN i = 0; Requested[i] != 0; i++) {
    if (Literal[i] != Requested[i]) return false;
  }
  return true;
}

EFI_STATUS EFIAPI GetVariableDefault(EFI_SYSTEM_TABLE* SystemTable, CHAR16* VariableName,
                                     EFI_GUID* VendorGuid, UINTN* DataSize, VOID* Data) {
  // The hooks take their services from the system table.
  if (SystemTable == nullptr || VariableName == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  const VariableDefault* row = VariableDefaultsTable;
  while (row->Name != nullptr && !NameMatches(VariableName, row->Name)) row++;
  if (row->Name == nullptr) return EFI_NOT_FOUND;

  const UINTN callerSize = *DataSize;
  if (callerSize >= row->Size && Data == nullptr) return EFI_INVALID_PARAMETER;
  *DataSize = row->Size;
  if (callerSize < row->Size) return EFI_BUFFER_TOO_SMALL;

  MoveBytes(Data, row->Default, row->Size);
  for (const DefaultsHook* hook = DefaultsHookList; *hook != nullptr; hook++) {
    (*hook)(SystemTable, VariableName, VendorGuid, static_cast<UINT8*>(Data), row->Size);
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI VarDefaultsProviderEntry(EFI_HANDLE ImageHandle,
                                                      EFI_SYSTEM_TABLE* SystemTable) {
  CaptureDriverGlobals(ImageHandle, SystemTable);
  VarDefaults.Descriptors = BoardDescriptors;
  VarDefaults.DescriptorCount = PublishedBoardDescriptors;
  VarDefaults.GetVariableDefault = GetVariableDefault;
  EFI_HANDLE handle = ImageHandle;
  return DriverGlobals.BootServices->InstallProtocolInterface(
      &handle, const_cast<EFI_GUID*>(&VarDefaultsProtocolGuid), EFI_NATIVE_INTERFACE, &VarDefaults);
}
