// SaPolicy: the system-agent settings of SaEarlyInit, built in PEI pool from compiled-in
// defaults overlaid by the user's choices in "Setup" and by a list of hooks. The record never
// leaves the module; the memory-initialisation policy and the graphics-port callbacks read it
// by byte offset, so its layout is fixed byte for byte.
#pragma once

#include "Base.h"
#include "PiPei.h"
#include "SetupData.h"

inline constexpr UINTN SaPolicySize = 387;

// Fields that the module's rules test by name; every other byte is carried in a Settings<first
// offset> run and read by offset. Multi-byte values are little-endian, also those inside the
// runs (words at 57, 59, 61, 63, 65, 68, 70, 100, 107, 285, 305, 310, 349, 383; a dword at
// 257).
#pragma pack(push, 1)
struct SaPolicy {
  UINT8 Settings0[56];
  UINT8 AuxConfigEnable;  // 56: non-zero fills the auxiliary configuration from bytes 57..71
  UINT8 Settings57[32];
  UINT8 PegPortSetting[3];  // 89..91: per graphics-port function 0, 1, 2
  // 92: 0 (and any value above 2) disables the functions found without a card, but only when
  // PegCardDetect is set; 1 disables none; 2 disables all.
  UINT8 PegPortMode;
  UINT8 Settings93[75];
  UINT8 PegSignalEnable;  // 168: non-zero describes the graphics-port signal from 169..170
  UINT8 Settings169[45];
  UINT8 DisplayMode;    // 214: 4 selects the dual-graphics arrangement
  UINT8 PegCardDetect;  // 215: non-zero probes the graphics ports for cards
  UINT8 Settings216[8];
  UINT8 MemoryControllerOption;  // 224
  UINT8 Settings225[27];
  UINT8 MemoryCeilingCode;      // 252: 0 from "MemCeil.", 1..13 a fixed MMIO size
  UINT8 DdrFrequencyCode;       // 253
  UINT16 DdrFrequencyOverride;  // 254: MT/s of the custom memory profile when non-zero
  UINT8 Settings256[5];
  UINT8 MemoryProfile;  // 261: 0 default, 1 custom, 2 and above other profiles
  UINT8 Settings262[94];
  UINT8 PlatformWordSelect;         // 356: always 0 once the hooks have run
  UINT16 MemoryTimingOverride[13];  // 357..382: timings of the custom memory profile
  UINT8 Settings383[4];
};
#pragma pack(pop)

static_assert(sizeof(SaPolicy) == SaPolicySize);
static_assert(alignof(SaPolicy) == 1);
static_assert(offsetof(SaPolicy, AuxConfigEnable) == 56);
static_assert(offsetof(SaPolicy, PegPortSetting) == 89);
static_assert(offsetof(SaPolicy, PegPortMode) == 92);
static_assert(offsetof(SaPolicy, PegSignalEnable) == 168);
static_assert(offsetof(SaPolicy, DisplayMode) == 214);
static_assert(offsetof(SaPolicy, PegCardDetect) == 215);
static_assert(offsetof(SaPolicy, MemoryControllerOption) == 224);
static_assert(offsetof(SaPolicy, MemoryCeilingCode) == 252);
static_assert(offsetof(SaPolicy, DdrFrequencyCode) == 253);
static_assert(offsetof(SaPolicy, DdrFrequencyOverride) == 254);
static_assert(offsetof(SaPolicy, MemoryProfile) == 261);
static_assert(offsetof(SaPolicy, PlatformWordSelect) == 356);
static_assert(offsetof(SaPolicy, MemoryTimingOverride) == 357);
static_assert(offsetof(SaPolicy, Settings383) == 383);

// The IsPei argument of this module: the policy is always built in PEI.
inline constexpr UINT8 SaPolicyBuiltInPei = 1;

// A member of SaPolicyHookList. Setup is the "Setup" record, or NULL when it could not be read;
// it lives on the caller's stack and is valid only during the call. A hook may change any byte
// of Policy.
using SaPolicyHook = void (*)(const EFI_PEI_SERVICES** Services, SaPolicy* Policy,
                              const SetupData* Setup, UINT8 IsPei);

// The hooks that BuildSaPolicy runs over the defaults, in order, ended by a null entry.
extern const SaPolicyHook SaPolicyHookList[];

// Fills all of Policy: the default image, then the hooks with the "Setup" variable (or NULL
// when the variable PPI or the variable is missing, unreadable or larger than the record).
void BuildSaPolicy(const EFI_PEI_SERVICES** Services, SaPolicy* Policy, UINT8 IsPei);

// Calls each member of SaPolicyHookList in order with the same arguments.
void RunSaPolicyHooks(const EFI_PEI_SERVICES** Services, SaPolicy* Policy, const SetupData* Setup,
                      UINT8 IsPei);

// Copies the user's system-agent choices (Setup bytes 751..1019) into Policy. With a NULL
// Setup, Policy is left unchanged.
void ApplySetupToSaPolicy(const EFI_PEI_SERVICES** Services, SaPolicy* Policy,
                          const SetupData* Setup, UINT8 IsPei);

// Sets PlatformWordSelect to 0, with or without Setup.
void SaPolicyOverrideHook(const EFI_PEI_SERVICES** Services, SaPolicy* Policy,
                          const SetupData* Setup, UINT8 IsPei);
