// FboDataSmm: the boot-time copy only registers this image into SMM; the SMRAM copy installs
// the fixed-boot-order device-data protocol and serves it to SMM code from then on.
#include "DxeSupport.h"
#include "FboDevDataSmmProtocol.h"
#include "Guids.h"

namespace {

// The variables the indexes select, in index order.
constexpr const CHAR16* FboDevDataVariableNames[] = {u"DefaultFBODevData", u"DualFBODevData"};
constexpr UINTN FboDevDataVariableCount =
    sizeof FboDevDataVariableNames / sizeof FboDevDataVariableNames[0];
static_assert(FboDevDataVariableCount == FboDualDevDataIndex + 1);

// Kept in flash across resets, readable by boot services and at runtime.
constexpr UINT32 FboDevDataAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
static_assert(FboDevDataAttributes == 7);

// The last data read and the last size reported; zero until the first read.
UINT8 FboDevDataBuffer[FboDevDataBufferSize];
UINTN FboDevDataSize;

FboDevDataSmmProtocol FboDevDataInterface;

// The variable's name, or NULL for an index that selects none.
CHAR16* SelectedVariable(UINT32 Index) {
  if (Index >= FboDevDataVariableCount) return nullptr;
  // The variable services take names as non-const pointers; they do not write to them.
  return const_cast<CHAR16*>(FboDevDataVariableNames[Index]);
}

EFI_STATUS EFIAPI GetFboDevData(UINT32 Index, ...) {
  EFI_VA_LIST args;
  EFI_VA_START(args, Index);
  VOID** data = EFI_VA_ARG(args, VOID**);
  UINTN* dataSize = EFI_VA_ARG(args, UINTN*);
  EFI_VA_END(args);
  if (data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;

  FboDevDataSize = FboDevDataBufferSize;
  // An index that selects no variable reads nothing: the caller learns so, and the buffer it is
  // handed keeps the data of the last read.
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  CHAR16* name = SelectedVariable(Index);
  if (name != nullptr) {
    // On an error the size cell holds what the variable service left there (the size needed,
    // for EFI_BUFFER_TOO_SMALL) and the buffer keeps its earlier data.
    status =
        DriverGlobals.RuntimeServices->GetVariable(name, const_cast<EFI_GUID*>(&SetupVariableGuid),
                                                   nullptr, &FboDevDataSize, FboDevDataBuffer);
  }
  *data = FboDevDataBuffer;
  *dataSize = FboDevDataSize;
  return status;
}

EFI_STATUS EFIAPI SetFboDevData(UINT32 Index, ...) {
  // Data for an index that selects no variable would be lost without a word.
  CHAR16* name = SelectedVariable(Index);
  if (name == nullptr) return EFI_INVALID_PARAMETER;

  EFI_VA_LIST args;
  EFI_VA_START(args, Index);
  VOID** data = EFI_VA_ARG(args, VOID**);
  UINTN* dataSize = EFI_VA_ARG(args, UINTN*);
  EFI_VA_END(args);
  if (data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;

  return DriverGlobals.RuntimeServices->SetVariable(name, const_cast<EFI_GUID*>(&SetupVariableGuid),
                                                    FboDevDataAttributes, *dataSize, *data);
}

EFI_STATUS EFIAPI FboDevDataReserved(UINT32, ...) {
  return EFI_SUCCESS;
}

// Entry of the SMRAM copy: publish the interface on this copy's image handle.
EFI_STATUS EFIAPI InstallFboDevDataProtocol(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  FboDevDataInterface.Reserved = 0;
  FboDevDataInterface.GetFboDevData = GetFboDevData;
  FboDevDataInterface.SetFboDevData = SetFboDevData;
  FboDevDataInterface.FboDevDataReserved = FboDevDataReserved;
  EFI_HANDLE handle = ImageHandle;
  return DriverGlobals.BootServices->InstallMultipleProtocolInterfaces(
      &handle, const_cast<EFI_GUID*>(&FboDevDataSmmProtocolGuid), &FboDevDataInterface, nullptr);
}

}  // namespace

// Runs in both copies: the boot-time copy returns the status of its registration into SMM,
// the SMRAM copy that of the protocol installation.
EFI_STATUS EFIAPI FboDataSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  CaptureDriverGlobals(ImageHandle, SystemTable);
  return RegisterSelfInSmm(ImageHandle, SystemTable, InstallFboDevDataProtocol, nullptr);
}
