// SetupData: the record of the NVRAM variable "Setup" under SetupVariableGuid, holding the
// choices made in the firmware's setup screens.
//
// The same declaration serves the 32-bit PEI modules, which overlay it on their policy
// defaults, and the 64-bit defaults provider, which hands out its factory image. The record
// is byte-packed and little-endian; every named field sits at a fixed byte offset. Bytes
// that no module of this firmware reads are carried as Reserved<offset> runs for the
// components that own them.
#pragma once

#include "Base.h"

inline constexpr UINTN SetupDataSize = 1126;

// Name of the variable that holds the record (UCS-2, NUL-terminated).
inline constexpr CHAR16 SetupVariableName[] = u"Setup";

#pragma pack(push, 1)
struct SetupData {
  UINT8 Reserved0[22];
  UINT8 UsbModeSource;  // 22: the defaults provider derives UsbMode's default from it
  UINT8 Reserved23[24];
  UINT8 OemStringSetting;  // 47
  UINT8 Reserved48[86];
  UINT8 PchGenerationValueH;   // 134: PCH policy generation value on LptH and other PCHs
  UINT8 PchGenerationValueLp;  // 135: PCH policy generation value on LptLp
  UINT8 Reserved136[77];
  UINT8 ThermalSetting;  // 213
  UINT8 Reserved214[67];
  UINT8 StrapGatedFlag;  // 281
  UINT8 Reserved282[25];
  UINT8 RootPortEnable[8];  // 307..314: one per PCI Express root port
  UINT8 Reserved315[104];
  UINT8 RootPortSpeed[8];  // 419..426
  UINT8 RootPortProbe[8];  // 427..434
  UINT8 Reserved435[66];
  UINT8 StateAfterG3;  // 501
  UINT8 InfoSelector;  // 502
  UINT8 UsbConfigure;  // 503
  UINT8 UsbMode;       // 504
  UINT8 Reserved505;
  UINT8 UsbEnableA;         // 506
  UINT8 UsbEnableB;         // 507
  UINT8 UsbPerPortControl;  // 508
  UINT8 Reserved509;
  UINT8 Usb2PortEnable[14];  // 510..523: one per USB 2.0 port
  UINT8 UsbModeBit2;         // 524
  UINT8 UsbModeBit5;         // 525
  UINT8 UsbModeBit6;         // 526
  UINT8 Usb2PortByteMode;    // 527
  UINT8 Usb2PortByte[14];    // 528..541
  UINT8 Usb3PortByteMode;    // 542
  UINT8 Usb3PortByte[6];     // 543..548: one per USB 3.0 port
  UINT8 Reserved549[210];
  UINT8 AuxConfigEnable;  // 759
  UINT8 Reserved760[19];
  UINT8 PegPortSetting[3];  // 779..781: one per graphics port
  UINT8 PegPortMode;        // 782
  UINT8 Reserved783[74];
  UINT8 PegSignalEnable;  // 857
  UINT8 Reserved858[16];
  UINT8 DisplayMode;  // 874
  UINT8 Reserved875[2];
  UINT8 PegCardDetect;  // 877
  UINT8 Reserved878[6];
  UINT8 MemoryControllerOption;  // 884
  UINT8 Reserved885[5];
  UINT8 MemoryCeilingCode;      // 890
  UINT8 DdrFrequencyCode;       // 891
  UINT16 DdrFrequencyOverride;  // 892..893
  UINT8 Reserved894[5];
  UINT8 MemoryProfile;  // 899
  UINT8 Reserved900[90];
  UINT16 MemoryTimingOverride[13];  // 990..1015
  UINT8 Reserved1016[88];
  UINT8 StrapGateOverride;  // 1104: non-zero forces the PCH policy's StrapGatedFlag to 0
  UINT8 Reserved1105[21];
};
#pragma pack(pop)

static_assert(sizeof(SetupData) == SetupDataSize);
static_assert(alignof(SetupData) == 1);
static_assert(offsetof(SetupData, UsbModeSource) == 22);
static_assert(offsetof(SetupData, OemStringSetting) == 47);
static_assert(offsetof(SetupData, PchGenerationValueH) == 134);
static_assert(offsetof(SetupData, PchGenerationValueLp) == 135);
static_assert(offsetof(SetupData, ThermalSetting) == 213);
static_assert(offsetof(SetupData, StrapGatedFlag) == 281);
static_assert(offsetof(SetupData, RootPortEnable) == 307);
static_assert(offsetof(SetupData, RootPortSpeed) == 419);
static_assert(offsetof(SetupData, RootPortProbe) == 427);
static_assert(offsetof(SetupData, StateAfterG3) == 501);
static_assert(offsetof(SetupData, InfoSelector) == 502);
static_assert(offsetof(SetupData, UsbConfigure) == 503);
static_assert(offsetof(SetupData, UsbMode) == 504);
static_assert(offsetof(SetupData, UsbEnableA) == 506);
static_assert(offsetof(SetupData, UsbEnableB) == 507);
static_assert(offsetof(SetupData, UsbPerPortControl) == 508);
static_assert(offsetof(SetupData, Usb2PortEnable) == 510);
static_assert(offsetof(SetupData, UsbModeBit2) == 524);
static_assert(offsetof(SetupData, UsbModeBit5) == 525);
static_assert(offsetof(SetupData, UsbModeBit6) == 526);
static_assert(offsetof(SetupData, Usb2PortByteMode) == 527);
static_assert(offsetof(SetupData, Usb2PortByte) == 528);
static_assert(offsetof(SetupData, Usb3PortByteMode) == 542);
static_assert(offsetof(SetupData, Usb3PortByte) == 543);
static_assert(offsetof(SetupData, AuxConfigEnable) == 759);
static_assert(offsetof(SetupData, PegPortSetting) == 779);
static_assert(offsetof(SetupData, PegPortMode) == 782);
static_assert(offsetof(SetupData, PegSignalEnable) == 857);
static_assert(offsetof(SetupData, DisplayMode) == 874);
static_assert(offsetof(SetupData, PegCardDetect) == 877);
static_assert(offsetof(SetupData, MemoryControllerOption) == 884);
static_assert(offsetof(SetupData, MemoryCeilingCode) == 890);
static_assert(offsetof(SetupData, DdrFrequencyCode) == 891);
static_assert(offsetof(SetupData, DdrFrequencyOverride) == 892);
static_assert(offsetof(SetupData, MemoryProfile) == 899);
static_assert(offsetof(SetupData, MemoryTimingOverride) == 990);
static_assert(offsetof(SetupData, StrapGateOverride) == 1104);
