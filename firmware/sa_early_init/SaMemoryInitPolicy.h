// The memory-initialisation policy PPI that the silicon vendor's memory code consumes: its
// records built from SaPolicy and the platform's decisions, then installed.
//
// The records are shared with code outside this module, so their layout is fixed byte for byte:
// packed, little-endian, every pointer a 32-bit physical address. Each record is its own PEI
// pool allocation, zero-filled before it is filled. Fields that carry SaPolicy bytes the module
// never interprets are kept as Settings<first offset> runs; the fill tables in
// SaMemoryInitPolicy.cpp say which policy byte lands where.
#pragma once

#include <type_traits>

#include "Base.h"
#include "ChipsetAccess.h"
#include "PiPei.h"

struct SaPolicy;

// The records hold 32-bit pointers: this module exists only in the 32-bit world.
static_assert(sizeof(void*) == 4, "the memory-initialisation policy records are 32-bit");

#pragma pack(push, 1)

// A board signal: the PCH GPIO pin that carries it and the level at which it is active.
struct SaSignalDescriptor {
  UINT8 Pin;
  UINT8 ActiveLevel;  // 1 high, 0 low
};

// The graphics-port power signal.
struct SaPegSignalConfig {
  UINT8 Enable;  // copied from PegSignalEnable
  SaSignalDescriptor* Signal;
};

// The four signals of the dual-graphics arrangement, first to fourth; each descriptor always
// exists.
inline constexpr UINTN SaGpuSignalCount = 4;
struct SaGpuSignalConfig {
  UINT8 Enable;  // 1 in the dual-graphics arrangement
  SaSignalDescriptor* Signal[SaGpuSignalCount];
};

struct SaPlatformData {
  UINT8 SpdAddress[4];  // SMBus addresses of the four memory-module SPD devices
  UINT32 MchBar;
  UINT32 DmiBar;
  UINT32 EpBar;
  UINT32 PciExpressBar;  // the memory-mapped PCI configuration window
  UINT32 SmbusIoBase;
  UINT8 Settings24[8];
  UINT8 HostBridgeType;  // from the host bridge's device id and the PCH generation
  UINT8 Settings33[5];
  UINT16 PlatformWord;      // 0x00FF while PlatformWordSelect is 0
  UINT8 DualGraphicsMode;   // 2 in the dual-graphics arrangement
  UINT16 DualGraphicsWord;  // 0x2112 in the dual-graphics arrangement
  UINT8 Settings43[5];
};

struct SaGraphicsConfig {
  UINT16 MmioSizeMb;  // the MMIO hole below 4 GB that the memory ceiling leaves
  UINT8 Settings2[3];
  // 1: report the graphics memory size even with the integrated VGA disabled.
  UINT8 GraphicsChoice;
  UINT8 DisplayMode;  // 0 in the dual-graphics arrangement
  UINT8 Settings7[6];
};

inline constexpr UINTN SaTimingWordsFirstCount = 4;
inline constexpr UINTN SaTimingWordsSecondCount = 9;

struct SaMemoryConfig {
  UINT8 MemoryControllerOption;
  UINT16 DdrFrequency;  // MT/s; 0 lets the memory code choose
  UINT8 MemoryCeilingCode;
  UINT32 MemoryProfile;  // 0 default, 1 custom, 2 and above other profiles
  UINT16 TimingOverrideFirst[SaTimingWordsFirstCount];
  UINT8 Settings16[2];
  UINT16 TimingOverrideSecond[SaTimingWordsSecondCount];
  UINT8 Settings36[48];
  UINT8 MemoryClockRatio;  // of the custom profile, to the base clock
  UINT8 Settings85[15];
  UINT32 BaseClockHz;
  UINT8 Settings104[96];
};

struct SaPegConfig {
  UINT8 Settings0[4];
  UINT8 PortMode;  // the graphics-port mode handed to the memory code
  UINT8 Settings5[63];
  UINT8* PresetSearchData;  // the 32 bytes of "PegGen3PresetSearchData", or 0
  UINT8 Settings72[4];
  SaPegSignalConfig* PegSignalConfig;
  UINT8 Settings80[16];
};

struct SaAuxConfig {
  UINT8 Settings0[11];
  UINT8 Enable;  // 1 when the auxiliary configuration is filled
  UINT8 Settings12[4];
};

// The PPI interface under SaMemoryInitPolicyPpiGuid.
struct SaMemoryInitPolicy {
  UINT8 Revision;
  SaPlatformData* PlatformData;
  SaGraphicsConfig* GraphicsConfig;
  SaMemoryConfig* MemoryConfig;
  SaPegConfig* PegConfig;
  SaAuxConfig* AuxConfig;
  void* S3ResumeData;  // the data of "MrcS3Resume", or 0
  UINT8 Settings25;
  SaGpuSignalConfig* GpuSignalConfig;
};

#pragma pack(pop)

static_assert(sizeof(SaSignalDescriptor) == 2);
static_assert(offsetof(SaSignalDescriptor, ActiveLevel) == 1);

static_assert(sizeof(SaPegSignalConfig) == 5);
static_assert(offsetof(SaPegSignalConfig, Signal) == 1);

static_assert(sizeof(SaGpuSignalConfig) == 17);
static_assert(offsetof(SaGpuSignalConfig, Signal) == 1);

static_assert(sizeof(SaPlatformData) == 48);
static_assert(offsetof(SaPlatformData, MchBar) == 4);
static_assert(offsetof(SaPlatformData, DmiBar) == 8);
static_assert(offsetof(SaPlatformData, EpBar) == 12);
static_assert(offsetof(SaPlatformData, PciExpressBar) == 16);
static_assert(offsetof(SaPlatformData, SmbusIoBase) == 20);
static_assert(offsetof(SaPlatformData, Settings24) == 24);
static_assert(offsetof(SaPlatformData, HostBridgeType) == 32);
static_assert(offsetof(SaPlatformData, Settings33) == 33);
static_assert(offsetof(SaPlatformData, PlatformWord) == 38);
static_assert(offsetof(SaPlatformData, DualGraphicsMode) == 40);
static_assert(offsetof(SaPlatformData, DualGraphicsWord) == 41);
static_assert(offsetof(SaPlatformData, Settings43) == 43);

static_assert(sizeof(SaGraphicsConfig) == 13);
static_assert(offsetof(SaGraphicsConfig, Settings2) == 2);
static_assert(offsetof(SaGraphicsConfig, GraphicsChoice) == 5);
static_assert(offsetof(SaGraphicsConfig, DisplayMode) == 6);
static_assert(offsetof(SaGraphicsConfig, Settings7) == 7);

static_assert(sizeof(SaMemoryConfig) == 200);
static_assert(offsetof(SaMemoryConfig, DdrFrequency) == 1);
static_assert(offsetof(SaMemoryConfig, MemoryCeilingCode) == 3);
static_assert(offsetof(SaMemoryConfig, MemoryProfile) == 4);
static_assert(offsetof(SaMemoryConfig, TimingOverrideFirst) == 8);
static_assert(offsetof(SaMemoryConfig, Settings16) == 16);
static_assert(offsetof(SaMemoryConfig, TimingOverrideSecond) == 18);
static_assert(offsetof(SaMemoryConfig, Settings36) == 36);
static_assert(offsetof(SaMemoryConfig, MemoryClockRatio) == 84);
static_assert(offsetof(SaMemoryConfig, Settings85) == 85);
static_assert(offsetof(SaMemoryConfig, BaseClockHz) == 100);
static_assert(offsetof(SaMemoryConfig, Settings104) == 104);

static_assert(sizeof(SaPegConfig) == 96);
static_assert(offsetof(SaPegConfig, PortMode) == 4);
static_assert(offsetof(SaPegConfig, Settings5) == 5);
static_assert(offsetof(SaPegConfig, PresetSearchData) == 68);
static_assert(offsetof(SaPegConfig, Settings72) == 72);
static_assert(offsetof(SaPegConfig, PegSignalConfig) == 76);
static_assert(offsetof(SaPegConfig, Settings80) == 80);

static_assert(sizeof(SaAuxConfig) == 16);
static_assert(offsetof(SaAuxConfig, Enable) == 11);
static_assert(offsetof(SaAuxConfig, Settings12) == 12);

static_assert(sizeof(SaMemoryInitPolicy) == 30);
static_assert(offsetof(SaMemoryInitPolicy, PlatformData) == 1);
static_assert(offsetof(SaMemoryInitPolicy, GraphicsConfig) == 5);
static_assert(offsetof(SaMemoryInitPolicy, MemoryConfig) == 9);
static_assert(offsetof(SaMemoryInitPolicy, PegConfig) == 13);
static_assert(offsetof(SaMemoryInitPolicy, AuxConfig) == 17);
static_assert(offsetof(SaMemoryInitPolicy, S3ResumeData) == 21);
static_assert(offsetof(SaMemoryInitPolicy, Settings25) == 25);
static_assert(offsetof(SaMemoryInitPolicy, GpuSignalConfig) == 26);

// The descriptor the PPI is installed with: flags, GUID pointer, interface pointer.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);

// The value of the interface's first byte.
inline constexpr UINT8 SaMemoryInitPolicyRevision = 15;

// Variables the policy reads: a 32-bit memory ceiling address, opaque S3-resume data of the
// memory code (any size) and the graphics port's 32-byte equalisation preset search data.
inline constexpr CHAR16 MemCeilVariableName[] = u"MemCeil.";
inline constexpr CHAR16 MrcS3ResumeVariableName[] = u"MrcS3Resume";
inline constexpr CHAR16 PegGen3PresetSearchDataVariableName[] = u"PegGen3PresetSearchData";
inline constexpr UINTN PegGen3PresetSearchDataSize = 32;

// Memory clock ratio for a data rate of Rate MT/s: the rate over the reference clock (100 MHz
// reference when RefIs100 is 1, else 133.33 MHz, each scaled by the base clock in units of
// 100 kHz, 1000 units when BaseClockHz is 0), rounded to the nearest whole number. The product
// and the quotient go through the 64-bit helpers of the chipset access library; a compile-time
// evaluation uses the same arithmetic natively, so a table can be checked with static_assert.
constexpr UINT32 MemoryFrequencyToRatio(UINT32 Rate, UINT8 RefIs100, UINT32 BaseClockHz) {
  const UINT32 units = BaseClockHz != 0 ? BaseClockHz / 100000 : 1000;
  const UINT32 divisor = (RefIs100 == 1 ? 200000u : 266667u) * units;
  constexpr UINT32 RateScale = 1000000000;
  UINT64 quotient;
  if (std::is_constant_evaluated()) {
    const UINT64 product = UINT64(Rate) * RateScale;
    // U64DivideBy32 answers a divisor of 0 with all bits set instead of faulting.
    quotient = divisor != 0 ? product / divisor : ~UINT64(0);
  } else {
    quotient = U64DivideBy32(U64MultiplyBy32(Rate, RateScale), divisor, nullptr);
  }
  return (UINT32(quotient) + 500) / 1000;
}

// Builds and installs the PPI under SaMemoryInitPolicyPpiGuid from the SaPolicy at Policy. May
// change Policy's PegPortMode and MemoryCeilingCode on the way. Policy is read during the call
// only (the entry may hand over a record on its own stack): the PPI's records hold copies.
// The PPI is published only when every record exists: the memory code follows each pointer.
// When pool runs out, the rules still run (their hardware work included), nothing is installed,
// an error status code (SaPolicyOutOfResourcesCode) is reported and EFI_OUT_OF_RESOURCES
// returned. Otherwise the result is InstallPpi's. The saved variables attached by pointer may be
// missing (their pointers are 0 then).
EFI_STATUS BuildSaMemoryInitPolicy(const EFI_PEI_SERVICES** PeiServices, SaPolicy* Policy);

// Reported when the policy's records could not all be allocated: a major error of a PEI module,
// out of resources.
inline constexpr EFI_STATUS_CODE_TYPE SaPolicyOutOfResourcesType = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
inline constexpr EFI_STATUS_CODE_VALUE SaPolicyOutOfResourcesCode =
    EFI_SOFTWARE_PEI_MODULE | EFI_SW_EC_OUT_OF_RESOURCES;
static_assert(SaPolicyOutOfResourcesType == 0x80000002 && SaPolicyOutOfResourcesCode == 0x03030005);
