// A DXE driver image for the tests of the core and of the support library: it registers itself
// into SMM, and each copy publishes a window into its own data.
#include "DxeSupport.h"
#include "TestDriverProtocol.h"

namespace {

// This is Bump's counter. Each loaded copy has its own data, so the boot copy and the SMRAM copy
// count separately.
UINT32 BumpCount;  // one per loaded copy

UINT32 EFIAPI Bump() {
  return ++BumpCount;
}

// Attributes are passed as null, so only the status, size and data come back.
EFI_STATUS EFIAPI ReadVariable(CHAR16* Name, EFI_GUID* Guid, UINTN* DataSize, VOID* Data) {
  return DriverGlobals.RuntimeServices->GetVariable(Name, Guid, nullptr, DataSize, Data);
}

// Every write uses the non-volatile, boot-services and runtime attributes, whatever the caller
// wants.
EFI_STATUS EFIAPI WriteVariable(CHAR16* Name, EFI_GUID* Guid, UINTN DataSize, VOID* Data) {
  return DriverGlobals.RuntimeServices->SetVariable(
      Name, Guid,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      DataSize, Data);
}

UINT8 EFIAPI ReadPort8(UINT16 Port) {
  return PortRead8(Port);
}

// Allocates 16 bytes and frees them only if the allocation succeeded. The allocation's status is
// what the caller sees.
EFI_STATUS EFIAPI AllocateAndFree() {
  VOID* buffer = nullptr;
  const EFI_STATUS status =
      DriverGlobals.BootServices->AllocatePool(EfiBootServicesData, 16, &buffer);
  if (!EFI_ERROR(status)) DriverGlobals.BootServices->FreePool(buffer);
  return status;
}

// Returns EFI_NOT_READY when this copy has no SMST recorded in SmmRegistration. Otherwise it
// installs through that SMST with a table size of 0.
EFI_STATUS EFIAPI InstallSmmTable(EFI_GUID* Guid, VOID* Table) {
  if (SmmRegistration.Smst == nullptr) return EFI_NOT_READY;
  return SmmRegistration.Smst->SmmInstallConfigurationTable(SmmRegistration.Smst, Guid, Table, 0);
}

// The protocol is installed by address, so this object must outlive the installation; each copy
// has its own.
TestDriverProtocol Interface;

// Both entry paths call this before installing, so the function pointers and data pointers refer
// to the running copy.
void FillInterface() {
  Interface.Globals = &DriverGlobals;
  Interface.SmmState = &SmmRegistration;
  Interface.Bump = Bump;
  Interface.ReadVariable = ReadVariable;
  Interface.WriteVariable = WriteVariable;
  Interface.ReadPort8 = ReadPort8;
  Interface.AllocateAndFree = AllocateAndFree;
  Interface.InstallSmmTable = InstallSmmTable;
}

// The boot-time path installs under TestDriverBootProtocolGuid on the image's own handle.
EFI_STATUS EFIAPI NotInSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  FillInterface();
  EFI_HANDLE handle = ImageHandle;
  return DriverGlobals.BootServices->InstallProtocolInterface(
      &handle, const_cast<EFI_GUID*>(&TestDriverBootProtocolGuid), EFI_NATIVE_INTERFACE,
      &Interface);
}

// The SMRAM path installs under TestDriverSmmProtocolGuid through the multiple-interface call,
// whose guid/interface list ends with nullptr.
EFI_STATUS EFIAPI InSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  FillInterface();
  EFI_HANDLE handle = ImageHandle;
  return DriverGlobals.BootServices->InstallMultipleProtocolInterfaces(
      &handle, const_cast<EFI_GUID*>(&TestDriverSmmProtocolGuid), &Interface, nullptr);
}

}  // namespace

// Captures the library globals first, since both entry paths and every interface function read
// DriverGlobals. It then passes the two entry functions to RegisterSelfInSmm and returns its
// status.
extern "C" EFI_STATUS EFIAPI TestDriverEntry(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE* SystemTable) {
  CaptureDriverGlobals(ImageHandle, SystemTable);
  return RegisterSelfInSmm(ImageHandle, SystemTable, InSmmEntry, NotInSmmEntry);
}
