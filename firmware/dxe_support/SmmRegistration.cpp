// Loading the driver's own image into SMRAM, and what the SMRAM copy needs once there.
#include "DxeSupport.h"
#include "Guids.h"
#include "HwPrimitives.h"
#include "UefiLoadedImage.h"

SmmRegistrationState SmmRegistration;

namespace {

// ---- Runtime services of an SMRAM copy that SMM offers none to ----
//
// SMM code must not call the boot-time runtime services: they live outside SMRAM, where the
// operating system can replace them. This table lives in the image, so inside SMRAM.

EFI_STATUS EFIAPI UnavailableGetTime(EFI_TIME*, EFI_TIME_CAPABILITIES*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableSetTime(EFI_TIME*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableGetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableSetWakeupTime(BOOLEAN, EFI_TIME*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableConvertPointer(UINTN, VOID**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableGetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableGetNextHighMonotonicCount(UINT32*) {
  return EFI_UNSUPPORTED;
}
// A reset request must not return to its caller; with no reset service the processor stops.
VOID EFIAPI UnavailableResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {
  HwDeadLoop();
}
EFI_STATUS EFIAPI UnavailableUpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableQueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*,
                                                      EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnavailableQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
  return EFI_UNSUPPORTED;
}

// Read-only data of the image; the CRC32 of the header is not filled in, as nobody outside the
// image sees this table.
const EFI_RUNTIME_SERVICES UnavailableRuntimeServices = {
    {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0,
     0},
    UnavailableGetTime,
    UnavailableSetTime,
    UnavailableGetWakeupTime,
    UnavailableSetWakeupTime,
    UnavailableSetVirtualAddressMap,
    UnavailableConvertPointer,
    UnavailableGetVariable,
    UnavailableGetNextVariableName,
    UnavailableSetVariable,
    UnavailableGetNextHighMonotonicCount,
    UnavailableResetSystem,
    UnavailableUpdateCapsule,
    UnavailableQueryCapsuleCapabilities,
    UnavailableQueryVariableInfo,
};

// Boot-time copy: load this image's file into SMRAM.
EFI_STATUS RegisterImageInSmm(EFI_HANDLE ImageHandle) {
  EFI_BOOT_SERVICES* bs = DriverGlobals.BootServices;
  VOID* interface = nullptr;
  EFI_STATUS status = bs->HandleProtocol(
      ImageHandle, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &interface);
  if (EFI_ERROR(status)) return status;
  const auto* loadedImage = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);

  status = bs->HandleProtocol(loadedImage->DeviceHandle,
                              const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &interface);
  if (EFI_ERROR(status)) return status;
  const auto* devicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);

  EFI_DEVICE_PATH_PROTOCOL* fullPath = JoinDevicePaths(devicePath, loadedImage->FilePath);
  if (fullPath == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_HANDLE smmImageHandle = nullptr;
  status = SmmRegistration.SmmBase->Register(SmmRegistration.SmmBase, fullPath, nullptr, 0,
                                             &smmImageHandle, FALSE);
  bs->FreePool(fullPath);
  return status;
}

}  // namespace

EFI_RUNTIME_SERVICES* SmmUnavailableRuntimeServices() {
  // The table type is not const-qualified in the system's interfaces; nothing writes to it.
  return const_cast<EFI_RUNTIME_SERVICES*>(&UnavailableRuntimeServices);
}

EFI_STATUS RegisterSelfInSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                             EFI_IMAGE_ENTRY_POINT InSmmEntry,
                             EFI_IMAGE_ENTRY_POINT NotInSmmEntry) {
  CaptureDriverGlobals(ImageHandle, SystemTable);

  VOID* interface = nullptr;
  EFI_STATUS status = DriverGlobals.BootServices->LocateProtocol(
      const_cast<EFI_GUID*>(&EFI_SMM_BASE_PROTOCOL_GUID), nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  EFI_SMM_BASE_PROTOCOL* smmBase = static_cast<EFI_SMM_BASE_PROTOCOL*>(interface);
  SmmRegistration.SmmBase = smmBase;

  BOOLEAN inSmm = FALSE;
  status = smmBase->InSmm(smmBase, &inSmm);
  if (EFI_ERROR(status)) return status;

  if (!inSmm) {
    if (NotInSmmEntry != nullptr) {
      status = NotInSmmEntry(ImageHandle, SystemTable);
      if (EFI_ERROR(status)) return status;
    }
    return RegisterImageInSmm(ImageHandle);
  }

  EFI_SMM_SYSTEM_TABLE* smst = nullptr;
  status = smmBase->GetSmstLocation(smmBase, &smst);
  if (EFI_ERROR(status)) return status;
  SmmRegistration.Smst = smst;

  // Boot services stay the boot-time table: the SMRAM copy uses them only during its entry.
  auto* smmRuntime = static_cast<EFI_RUNTIME_SERVICES*>(GetSmmConfigTable(&SmmRuntimeTableGuid));
  DriverGlobals.RuntimeServices =
      smmRuntime != nullptr ? smmRuntime : SmmUnavailableRuntimeServices();

  return InSmmEntry(ImageHandle, SystemTable);
}

VOID* GetSmmConfigTable(const EFI_GUID* Guid) {
  const EFI_SMM_SYSTEM_TABLE* smst = SmmRegistration.Smst;
  if (smst == nullptr) return nullptr;
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = smst->SmmConfigurationTable[i];
    if (CompareBytes(&entry.VendorGuid, Guid, sizeof(EFI_GUID)) == 0) return entry.VendorTable;
  }
  return nullptr;
}
