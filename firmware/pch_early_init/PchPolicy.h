// PchPolicy: every user-selectable PCH setting of PchEarlyInit, built once by the entry point
// on its stack from compiled-in defaults, the "Setup" variable and the flash descriptor's
// PCH soft straps. The record never leaves the module.
#pragma once

#include "Base.h"
#include "PiPei.h"
#include "SetupData.h"

// Array sizes: one entry per port of the largest PCH (LptH). Consumers look only at the first
// PchPcieRootPortCount / PchUsb2PortCount / PchUsb3PortCount entries.
inline constexpr UINTN PchPolicyMaxRootPorts = 8;
inline constexpr UINTN PchPolicyMaxUsb2Ports = 14;
inline constexpr UINTN PchPolicyMaxUsb3Ports = 6;

// All fields are bytes; a flag is tested on bit 0.
struct PchPolicy {
  UINT8 StrapGatedFlag;
  UINT8 RootPortEnable[PchPolicyMaxRootPorts];  // probe gate per root port
  UINT8 RootPortSpeed[PchPolicyMaxRootPorts];
  UINT8 RootPortProbe[PchPolicyMaxRootPorts];  // 1 requests a probe of the port
  UINT8 StateAfterG3;
  UINT8 InfoSelector;
  UINT8 UsbConfigure;
  UINT8 UsbMode;
  UINT8 UsbEnableA;
  UINT8 UsbEnableB;
  UINT8 UsbPerPortControl;
  UINT8 Usb2PortEnable[PchPolicyMaxUsb2Ports];
  UINT8 UsbModeBit2;
  UINT8 UsbModeBit5;
  UINT8 UsbModeBit6;
  UINT8 Usb2PortByteMode;
  UINT8 Usb2PortByte[PchPolicyMaxUsb2Ports];
  UINT8 Usb3PortByteMode;
  UINT8 Usb3PortByte[PchPolicyMaxUsb3Ports];
  UINT8 GenerationValue;
  UINT8 SoftStrapFlag;  // 1 when bit 14 of PCH soft-strap dword 15 is clear
};

// A member of PchPolicyHookList. Setup is the "Setup" record, or NULL when it could not be
// read; flag is 1 when the record was sought through the PEI variable PPI. Setup is valid only
// during the call.
using PchPolicyHook = void (*)(const EFI_PEI_SERVICES** PeiServices, PchPolicy* Policy,
                               const SetupData* Setup, UINT8 Flag);

// The hooks that BuildPchPolicy runs over the defaults, in order, ended by a null entry.
extern const PchPolicyHook PchPolicyHookList[];

// Fills Policy: defaults for the PCH generation found on the board, then the hooks of
// PchPolicyHookList with the "Setup" variable, then the soft-strap flag from the flash
// descriptor.
void BuildPchPolicy(const EFI_PEI_SERVICES** PeiServices, PchPolicy* Policy);

// Copies the user's PCH choices from Setup into Policy. With a NULL Setup, Policy is left
// unchanged.
void ApplySetupToPchPolicy(const EFI_PEI_SERVICES** PeiServices, PchPolicy* Policy,
                           const SetupData* Setup, UINT8 Flag);
