// Every GUID the modules, the host stand-ins and the reports use, once each.
#pragma once

#include "Base.h"

// Each constant is an inline constexpr variable, so every translation unit that includes this
// header shares one object at one address, and KnownGuidNames stores those addresses. The fields
// follow the text form in the trailing comment: here Data1 is 0x1F4C6F90, Data2 0xB06B, Data3
// 0x48D8, and Data4 holds A2 01 and then BA E5 F1 CD 7D 56. On x86 the three integer fields lie
// little-endian in memory, so the first raw byte of this object is 0x90, not 0x1F.
inline constexpr EFI_GUID EFI_PEI_STALL_PPI_GUID = {
    0x1F4C6F90,
    0xB06B,
    0x48D8,
    {0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56}};  // {1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56}
// Being constexpr objects, these can be compared in constant expressions, so a check such as
// static_assert(GuidName(EFI_PEI_MASTER_BOOT_MODE_PPI_GUID) != nullptr) compiles and is decided at
// build time.
inline constexpr EFI_GUID EFI_PEI_MASTER_BOOT_MODE_PPI_GUID = {
    0x7408D748,
    0xFC8C,
    0x4EE6,
    {0x92, 0x88, 0xC4, 0xBE, 0xC0, 0x92, 0xA4, 0x10}};  // {7408D748-FC8C-4EE6-9288-C4BEC092A410}
inline constexpr EFI_GUID EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI_GUID = {
    0x17EE496A,
    0xD8E4,
    0x4B9A,
    {0x94, 0xD1, 0xCE, 0x82, 0x72, 0x30, 0x08, 0x50}};  // {17EE496A-D8E4-4B9A-94D1-CE8272300850}
inline constexpr EFI_GUID EFI_PEI_SMM_CONTROL_PPI_GUID = {
    0x61C68702,
    0x4D7E,
    0x4F43,
    {0x8D, 0xEF, 0xA7, 0x43, 0x05, 0xCE, 0x74, 0xC5}};  // {61C68702-4D7E-4F43-8DEF-A74305CE74C5}
inline constexpr EFI_GUID EFI_PEI_RESET_PPI_GUID = {
    0xEF398D58,
    0x9DFD,
    0x4103,
    {0xBF, 0x94, 0x78, 0xC6, 0xF4, 0xFE, 0x71, 0x2F}};  // {EF398D58-9DFD-4103-BF94-78C6F4FE712F}
inline constexpr EFI_GUID EFI_PEI_MEMORY_DISCOVERED_PPI_GUID = {
    0xF894643D,
    0xC449,
    0x42D1,
    {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};  // {F894643D-C449-42D1-8EA8-85BDD8C65BDE}
inline constexpr EFI_GUID EFI_PEI_END_OF_PEI_PHASE_PPI_GUID = {
    0x605EA650,
    0xC65C,
    0x42E1,
    {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};  // {605EA650-C65C-42E1-BA80-91A52AB618C6}
// WrongAbiPeiVariable.cpp passes the address of this constant to LocatePpi to find the
// variable-reading PPI; a changed value there would make that lookup return an error or no
// interface, and the read would fail before any variable is touched.
inline constexpr EFI_GUID EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID = {
    0x2AB86EF5,
    0xECB5,
    0x4134,
    {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};  // {2AB86EF5-ECB5-4134-B556-3854CA1FE1B4}
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61,
    0x93CA,
    0x11D2,
    {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};  // {8BE4DF61-93CA-11D2-AA0D-00E098032B8C}
// This constant and EFI_DEVICE_PATH_PROTOCOL_GUID share Data3 (0x11D2) and the last six bytes of
// Data4, and differ in Data1 and Data4[1]; that is why operator== checks every field rather than a
// tail or a prefix.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1,
    0x9562,
    0x11D2,
    {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};  // {5B1B31A1-9562-11D2-8E3F-00A0C969723B}
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91,
    0x6D3F,
    0x11D2,
    {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};  // {09576E91-6D3F-11D2-8E39-00A0C969723B}
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID = {
    0xBC62157E,
    0x3E33,
    0x4FEC,
    {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};  // {BC62157E-3E33-4FEC-9920-2D3B36D750DF}
inline constexpr EFI_GUID EFI_SMM_BASE_PROTOCOL_GUID = {
    0x1390954D,
    0xDA95,
    0x4227,
    {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}};  // {1390954D-DA95-4227-9328-7282C217DAA8}
// From here the constants use mixed-case names. The identifier of a constant and its string in
// KnownGuidNames are written separately, so renaming one leaves report text unchanged, and the
// reverse holds too.
inline constexpr EFI_GUID WatchdogTimerPpiGuid = {
    0xF38D1338,
    0xAF7A,
    0x4FB6,
    {0x91, 0xDB, 0x1A, 0x9C, 0x21, 0x83, 0x57, 0x0D}};  // {F38D1338-AF7A-4FB6-91DB-1A9C2183570D}
// GuidName returns the table string verbatim, so reports show the spellings written in
// KnownGuidNames: this one with its Guid suffix, the entry above without one.
inline constexpr EFI_GUID WarmResetCheckPpiGuid = {
    0x64C96700,
    0x6B4C,
    0x480C,
    {0xA3, 0xE1, 0xB8, 0xBD, 0xE8, 0xF6, 0x02, 0xB2}};  // {64C96700-6B4C-480C-A3E1-B8BDE8F602B2}
inline constexpr EFI_GUID IdeChannelEnablePpiGuid = {
    0xA1E2176F,
    0xCBDA,
    0x4F32,
    {0x87, 0x56, 0x7D, 0x7A, 0xE5, 0x22, 0xD6, 0x93}};  // {A1E2176F-CBDA-4F32-8756-7D7AE522D693}
inline constexpr EFI_GUID IdeChannelAddressPpiGuid = {
    0x7E13637A,
    0xC3F8,
    0x43D1,
    {0xB0, 0x51, 0xED, 0x19, 0xD7, 0x08, 0xEC, 0x7A}};  // {7E13637A-C3F8-43D1-B051-ED19D708EC7A}
inline constexpr EFI_GUID PchEarlyInitDonePpiGuid = {
    0x95E8152B,
    0x1B98,
    0x4F11,
    {0x8A, 0x77, 0xDB, 0x26, 0x58, 0x3E, 0xBC, 0x42}};  // {95E8152B-1B98-4F11-8A77-DB26583EBC42}
inline constexpr EFI_GUID PchSmbusPolicyPpiGuid = {
    0x63B6E435,
    0x32BC,
    0x49C6,
    {0x81, 0xBD, 0xB7, 0xA1, 0xA0, 0xFE, 0x1A, 0x6C}};  // {63B6E435-32BC-49C6-81BD-B7A1A0FE1A6C}
inline constexpr EFI_GUID PchPlatformInfoPpiGuid = {
    0x61187967,
    0x9A77,
    0x419D,
    {0xAA, 0xEA, 0x64, 0xDD, 0x56, 0x19, 0x08, 0x15}};  // {61187967-9A77-419D-AAEA-64DD56190815}
// A different value from PchPlatformInfoPpiGuid (Data1 0x36F6CE3D against 0x61187967); GuidName
// tells them apart by value and returns each its own string.
inline constexpr EFI_GUID PchPlatformInfoAltPpiGuid = {
    0x36F6CE3D,
    0xB76E,
    0x42C2,
    {0x9F, 0x96, 0x3E, 0x41, 0x84, 0xA3, 0x50, 0x66}};  // {36F6CE3D-B76E-42C2-9F96-3E4184A35066}
inline constexpr EFI_GUID SetupVariableGuid = {
    0xEC87D643,
    0xEBA4,
    0x4BB5,
    {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};  // {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}
inline constexpr EFI_GUID SbWarmResetVarGuid = {
    0xB8CAFA84,
    0x4593,
    0x4AA9,
    {0xAE, 0xF7, 0x8E, 0x68, 0x6E, 0xB0, 0x73, 0x20}};  // {B8CAFA84-4593-4AA9-AEF7-8E686EB07320}
inline constexpr EFI_GUID SbAslBufferPtrVarGuid = {
    0x01F33C25,
    0x764D,
    0x43EA,
    {0xAE, 0xEA, 0x6B, 0x5A, 0x41, 0xF3, 0xF3, 0xE8}};  // {01F33C25-764D-43EA-AEEA-6B5A41F3F3E8}
inline constexpr EFI_GUID MeBiosExtensionSetupGuid = {
    0x1BAD711C,
    0xD451,
    0x4241,
    {0xB1, 0xF3, 0x85, 0x37, 0x81, 0x2E, 0x0C, 0x70}};  // {1BAD711C-D451-4241-B1F3-8537812E0C70}
inline constexpr EFI_GUID MemoryErrorReportPpiGuid = {
    0x99B56126,
    0xE16C,
    0x4D9B,
    {0xBB, 0x71, 0xAA, 0x35, 0x46, 0x1A, 0x70, 0x2F}};  // {99B56126-E16C-4D9B-BB71-AA35461A702F}
inline constexpr EFI_GUID MemoryErrorStatusPpiGuid = {
    0x85226559,
    0x0DEF,
    0x48D8,
    {0xA8, 0xC9, 0xB7, 0x46, 0xD6, 0xA4, 0xDF, 0x01}};  // {85226559-0DEF-48D8-A8C9-B746D6A4DF01}
inline constexpr EFI_GUID SaMemoryTypeInfoPpiGuid = {
    0x9A7EF41E,
    0xC140,
    0x4BD1,
    {0xB8, 0x84, 0x1E, 0x11, 0x24, 0x0B, 0x4C, 0xE6}};  // {9A7EF41E-C140-4BD1-B884-1E11240B4CE6}
inline constexpr EFI_GUID SaGraphicsMemoryInfoPpiGuid = {
    0x30EB2979,
    0xB0F7,
    0x4D60,
    {0xB2, 0xDC, 0x1A, 0x2C, 0x96, 0xCE, 0xB1, 0xF4}};  // {30EB2979-B0F7-4D60-B2DC-1A2C96CEB1F4}
inline constexpr EFI_GUID SaOemHookPpiGuid = {
    0xB6EC423C,
    0x21D2,
    0x490D,
    {0x85, 0xC6, 0xDD, 0x58, 0x64, 0xEA, 0xA6, 0x74}};  // {B6EC423C-21D2-490D-85C6-DD5864EAA674}
inline constexpr EFI_GUID SaOemCallbackPpiGuid = {
    0x1F0F049E,
    0x3A68,
    0x4C97,
    {0x86, 0x5A, 0xBC, 0x5E, 0xED, 0x79, 0x20, 0xE7}};  // {1F0F049E-3A68-4C97-865A-BC5EED7920E7}
inline constexpr EFI_GUID SaMarkerPpiGuid = {
    0x9CE4D938,
    0x9C87,
    0x41D0,
    {0x9E, 0x55, 0x34, 0x92, 0x3F, 0xAF, 0x8B, 0x4F}};  // {9CE4D938-9C87-41D0-9E55-34923FAF8B4F}
inline constexpr EFI_GUID SaReservedNotifyPpiGuid = {
    0x71A8917B,
    0x0891,
    0x4E27,
    {0x8A, 0x73, 0xA9, 0xB3, 0x34, 0x84, 0x03, 0x93}};  // {71A8917B-0891-4E27-8A73-A9B334840393}
inline constexpr EFI_GUID SaInitDonePpiGuid = {
    0x633194BE,
    0x1697,
    0x11E1,
    {0xB5, 0xF0, 0x2C, 0xB2, 0x48, 0x24, 0x01, 0x9B}};  // {633194BE-1697-11E1-B5F0-2CB24824019B}
inline constexpr EFI_GUID SaMemoryInitPolicyPpiGuid = {
    0x573EAF99,
    0xF445,
    0x46B5,
    {0xA5, 0xD5, 0xBC, 0x4A, 0x93, 0x35, 0x98, 0xF3}};  // {573EAF99-F445-46B5-A5D5-BC4A933598F3}
inline constexpr EFI_GUID PegPortStateHobGuid = {
    0x7D971640,
    0x6815,
    0x408A,
    {0xAC, 0x4F, 0xBC, 0xB7, 0xA3, 0xBD, 0x93, 0x36}};  // {7D971640-6815-408A-AC4F-BCB7A3BD9336}
inline constexpr EFI_GUID MemoryTypeInformationGuid = {
    0x4C19049F,
    0x4137,
    0x4DD3,
    {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};  // {4C19049F-4137-4DD3-9C10-8B97A83FFDFA}
inline constexpr EFI_GUID MemCeilGuid = {
    0x40312829,
    0x7891,
    0x4ABD,
    {0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39}};  // {40312829-7891-4ABD-B200-0C541B061939}
inline constexpr EFI_GUID MrcS3ResumeGuid = {
    0x87F22DCB,
    0x7304,
    0x4105,
    {0xBB, 0x7C, 0x31, 0x71, 0x43, 0xCC, 0xC2, 0x3B}};  // {87F22DCB-7304-4105-BB7C-317143CCC23B}
inline constexpr EFI_GUID PegGen3PresetSearchDataGuid = {
    0xE1E2A446,
    0x0365,
    0x4C65,
    {0x91, 0x9C, 0x03, 0x71, 0xC3, 0xF9, 0xF5, 0xFF}};  // {E1E2A446-0365-4C65-919C-0371C3F9F5FF}
inline constexpr EFI_GUID FboDevDataSmmProtocolGuid = {
    0xEFF85884,
    0x30AC,
    0x40B1,
    {0x8C, 0xFC, 0x9E, 0x0E, 0xAB, 0x13, 0x93, 0xF1}};  // {EFF85884-30AC-40B1-8CFC-9E0EAB1393F1}
inline constexpr EFI_GUID VarDefaultsProtocolGuid = {
    0x21FC7AD5,
    0xA215,
    0x4268,
    {0xAE, 0x55, 0xC4, 0x02, 0xF8, 0x44, 0xFD, 0x3A}};  // {21FC7AD5-A215-4268-AE55-C402F844FD3A}
inline constexpr EFI_GUID BoardInfoProtocolGuid = {
    0xAC570887,
    0x109A,
    0x4A8A,
    {0x9B, 0x37, 0x85, 0x61, 0xAB, 0xB0, 0x5F, 0xE8}};  // {AC570887-109A-4A8A-9B37-8561ABB05FE8}
inline constexpr EFI_GUID UsbStackProtocolGuid = {
    0x2AD8E2D2,
    0x2E91,
    0x4CD1,
    {0x95, 0xF5, 0xE7, 0x8F, 0xE5, 0xEB, 0xE3, 0x16}};  // {2AD8E2D2-2E91-4CD1-95F5-E78FE5EBE316}
inline constexpr EFI_GUID CnfgVariableGuid = {
    0xA8DBDCA6,
    0x7EB2,
    0x420C,
    {0x9B, 0xEB, 0xBF, 0x6A, 0x32, 0x43, 0xE5, 0x45}};  // {A8DBDCA6-7EB2-420C-9BEB-BF6A3243E545}
inline constexpr EFI_GUID NetworkStackVarGuid = {
    0xD1405D16,
    0x7AFC,
    0x4695,
    {0xBB, 0x12, 0x41, 0x45, 0x9D, 0x36, 0x95, 0xA2}};  // {D1405D16-7AFC-4695-BB12-41459D3695A2}
// The last of 47 constants. KnownGuidNames lists all 47 in this same order; a new constant needs
// its own entry there, or GuidName returns nullptr for it.
inline constexpr EFI_GUID SmmRuntimeTableGuid = {
    0x395C33FE,
    0x287F,
    0x413E,
    {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E}};  // {395C33FE-287F-413E-A055-8088C0E1D43E}

// Pairs the address of one constant above with its display string; both point into static storage,
// so an entry never dangles and the table can itself be constexpr.
struct GuidNameEntry {
  // Non-owning; GuidName reads the 16 bytes through it and compares them with the value it was
  // given.
  const EFI_GUID* Guid;
  // A string literal with static storage; callers may keep the pointer for the life of the program
  // but must not free or modify it.
  const char* Name;
};

// Names for logs and reports, as the interfaces call them.
inline constexpr GuidNameEntry KnownGuidNames[] = {
    {&EFI_PEI_STALL_PPI_GUID, "EFI_PEI_STALL_PPI"},
    {&EFI_PEI_MASTER_BOOT_MODE_PPI_GUID, "EFI_PEI_MASTER_BOOT_MODE_PPI"},
    {&EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI_GUID, "EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI"},
    {&EFI_PEI_SMM_CONTROL_PPI_GUID, "EFI_PEI_SMM_CONTROL_PPI"},
    {&EFI_PEI_RESET_PPI_GUID, "EFI_PEI_RESET_PPI"},
    {&EFI_PEI_MEMORY_DISCOVERED_PPI_GUID, "EFI_PEI_MEMORY_DISCOVERED_PPI"},
    {&EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, "EFI_PEI_END_OF_PEI_PHASE_PPI"},
    {&EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, "EFI_PEI_READ_ONLY_VARIABLE2_PPI"},
    {&EFI_GLOBAL_VARIABLE, "EFI_GLOBAL_VARIABLE"},
    {&EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL"},
    {&EFI_DEVICE_PATH_PROTOCOL_GUID, "EFI_DEVICE_PATH_PROTOCOL"},
    {&EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL"},
    {&EFI_SMM_BASE_PROTOCOL_GUID, "EFI_SMM_BASE_PROTOCOL"},
    {&WatchdogTimerPpiGuid, "WatchdogTimerPpi"},
    {&WarmResetCheckPpiGuid, "WarmResetCheckPpiGuid"},
    {&IdeChannelEnablePpiGuid, "IdeChannelEnablePpi"},
    {&IdeChannelAddressPpiGuid, "IdeChannelAddressPpi"},
    {&PchEarlyInitDonePpiGuid, "PchEarlyInitDonePpiGuid"},
    {&PchSmbusPolicyPpiGuid, "PchSmbusPolicyPpiGuid"},
    {&PchPlatformInfoPpiGuid, "PchPlatformInfoPpiGuid"},
    {&PchPlatformInfoAltPpiGuid, "PchPlatformInfoAltPpiGuid"},
    {&SetupVariableGuid, "SetupVariableGuid"},
    {&SbWarmResetVarGuid, "SbWarmResetVarGuid"},
    {&SbAslBufferPtrVarGuid, "SbAslBufferPtrVarGuid"},
    {&MeBiosExtensionSetupGuid, "MeBiosExtensionSetupGuid"},
    {&MemoryErrorReportPpiGuid, "MemoryErrorReportPpiGuid"},
    {&MemoryErrorStatusPpiGuid, "MemoryErrorStatusPpiGuid"},
    {&SaMemoryTypeInfoPpiGuid, "SaMemoryTypeInfoPpiGuid"},
    {&SaGraphicsMemoryInfoPpiGuid, "SaGraphicsMemoryInfoPpiGuid"},
    {&SaOemHookPpiGuid, "SaOemHookPpiGuid"},
    {&SaOemCallbackPpiGuid, "SaOemCallbackPpiGuid"},
    {&SaMarkerPpiGuid, "SaMarkerPpiGuid"},
    {&SaReservedNotifyPpiGuid, "SaReservedNotifyPpiGuid"},
    {&SaInitDonePpiGuid, "SaInitDonePpiGuid"},
    {&SaMemoryInitPolicyPpiGuid, "SaMemoryInitPolicyPpiGuid"},
    {&PegPortStateHobGuid, "PegPortStateHobGuid"},
    {&MemoryTypeInformationGuid, "MemoryTypeInformationGuid"},
    {&MemCeilGuid, "MemCeilGuid"},
    {&MrcS3ResumeGuid, "MrcS3ResumeGuid"},
    {&PegGen3PresetSearchDataGuid, "PegGen3PresetSearchDataGuid"},
    {&FboDevDataSmmProtocolGuid, "FboDevDataSmmProtocolGuid"},
    {&VarDefaultsProtocolGuid, "VarDefaultsProtocolGuid"},
    {&BoardInfoProtocolGuid, "BoardInfoProtocolGuid"},
    {&UsbStackProtocolGuid, "UsbStackProtocolGuid"},
    {&CnfgVariableGuid, "CnfgVariableGuid"},
    {&NetworkStackVarGuid, "NetworkStackVarGuid"},
    {&SmmRuntimeTableGuid, "SmmRuntimeTableGuid"},
};

// The name of a known GUID, or nullptr.
constexpr const char* GuidName(const EFI_GUID& guid) {
  // Linear scan in table order over the 47 entries, each comparing every field through operator==.
  // It matches by value, not address, so a copy of a GUID read from memory still finds its name.
  // The first match wins: were two entries to hold equal values, the earlier name would be
  // returned. Being constexpr, the same scan also runs at compile time.
  for (const GuidNameEntry& e : KnownGuidNames)
    if (*e.Guid == guid) return e.Name;
  // Reached for any value not in the table; callers that format the result with %s or build a
  // std::string from it must test for nullptr first.
  return nullptr;
}
