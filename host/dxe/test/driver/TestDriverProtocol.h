// The protocol of the test driver image: lets a test look into one loaded copy of it. The
// boot-time copy installs it under TestDriverBootProtocolGuid, the SMRAM copy under
// TestDriverSmmProtocolGuid, each on its own image handle.
#pragma once

#include "DxeSupport.h"

// {088D179F-A249-413D-A08D-A0B413A05524}
inline constexpr EFI_GUID TestDriverBootProtocolGuid = {
    0x088D179F, 0xA249, 0x413D, {0xA0, 0x8D, 0xA0, 0xB4, 0x13, 0xA0, 0x55, 0x24}};
// {0E7961B4-BB7B-411B-9CA7-86A930B00E0B}
inline constexpr EFI_GUID TestDriverSmmProtocolGuid = {
    0x0E7961B4, 0xBB7B, 0x411B, {0x9C, 0xA7, 0x86, 0xA9, 0x30, 0xB0, 0x0E, 0x0B}};

struct TestDriverProtocol {
  // This copy's library data.
  DriverGlobalSet* Globals;
  SmmRegistrationState* SmmState;
  // Counts calls in this copy's data; returns the new count.
  UINT32(EFIAPI* Bump)();
  // Variable services through this copy's DriverGlobals.RuntimeServices, as a driver calls
  // them.
  EFI_STATUS(EFIAPI* ReadVariable)(CHAR16* Name, EFI_GUID* Guid, UINTN* DataSize, VOID* Data);
  EFI_STATUS(EFIAPI* WriteVariable)(CHAR16* Name, EFI_GUID* Guid, UINTN DataSize, VOID* Data);
  // One port read through this copy's hardware primitives.
  UINT8(EFIAPI* ReadPort8)(UINT16 Port);
  // A boot-services pool allocation through this copy's DriverGlobals.BootServices (freed again
  // when it succeeds).
  EFI_STATUS(EFIAPI* AllocateAndFree)();
  // Installs an SMM configuration table through the SMM system table this copy found.
  EFI_STATUS(EFIAPI* InstallSmmTable)(EFI_GUID* Guid, VOID* Table);
};
