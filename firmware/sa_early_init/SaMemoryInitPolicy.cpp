// The memory-initialisation policy PPI: its records, the fill tables that carry SaPolicy into
// them, and the decisions taken on the way (memory profile with the watchdog failsafe, memory
// ceiling and MMIO size, device-id dependent values, graphics-port mode, dual-graphics signals,
// the saved variables attached by pointer).
#include "SaMemoryInitPolicy.h"

#include "ChipsetAccess.h"
#include "Guids.h"
#include "SaPegPorts.h"
#include "SaPolicy.h"
#include "WatchdogTimerPpi.h"

namespace {

// ---- The records ----

// Every record of the PPI, for the fill tables.
enum class SaRecord : UINT8 {
  Policy,           // SaMemoryInitPolicy, the interface
  PlatformData,     // SaPlatformData
  GraphicsConfig,   // SaGraphicsConfig
  MemoryConfig,     // SaMemoryConfig
  PegConfig,        // SaPegConfig
  PegSignalConfig,  // SaPegSignalConfig
  AuxConfig,        // SaAuxConfig
  GpuSignalConfig,  // SaGpuSignalConfig
  PegSignal,        // the SaSignalDescriptor of SaPegSignalConfig
  GpuSignal0,       // the four SaSignalDescriptors of SaGpuSignalConfig
  GpuSignal1,
  GpuSignal2,
  GpuSignal3,
  Count,
};
constexpr UINTN SaRecordCount = UINTN(SaRecord::Count);

constexpr UINTN SaRecordSizes[SaRecordCount] = {
    sizeof(SaMemoryInitPolicy), sizeof(SaPlatformData),     sizeof(SaGraphicsConfig),
    sizeof(SaMemoryConfig),     sizeof(SaPegConfig),        sizeof(SaPegSignalConfig),
    sizeof(SaAuxConfig),        sizeof(SaGpuSignalConfig),  sizeof(SaSignalDescriptor),
    sizeof(SaSignalDescriptor), sizeof(SaSignalDescriptor), sizeof(SaSignalDescriptor),
    sizeof(SaSignalDescriptor),
};

// The records of one build. Rules write through Work, which points at the pool record or, when
// that allocation failed, at a stand-in on the stack that is never published; Pool holds what
// the PPI links to (0 for a record that does not exist).
struct SaRecordSet {
  SaMemoryInitPolicy* Policy;
  SaPlatformData* PlatformData;
  SaGraphicsConfig* GraphicsConfig;
  SaMemoryConfig* MemoryConfig;
  SaPegConfig* PegConfig;
  SaPegSignalConfig* PegSignalConfig;
  SaAuxConfig* AuxConfig;
  SaGpuSignalConfig* GpuSignalConfig;
  SaSignalDescriptor* PegSignal;
  SaSignalDescriptor* GpuSignal[SaGpuSignalCount];

  UINT8* Base(SaRecord record) const {
    void* base = nullptr;
    switch (record) {
      case SaRecord::Policy:
        base = Policy;
        break;
      case SaRecord::PlatformData:
        base = PlatformData;
        break;
      case SaRecord::GraphicsConfig:
        base = GraphicsConfig;
        break;
      case SaRecord::MemoryConfig:
        base = MemoryConfig;
        break;
      case SaRecord::PegConfig:
        base = PegConfig;
        break;
      case SaRecord::PegSignalConfig:
        base = PegSignalConfig;
        break;
      case SaRecord::AuxConfig:
        base = AuxConfig;
        break;
      case SaRecord::GpuSignalConfig:
        base = GpuSignalConfig;
        break;
      case SaRecord::PegSignal:
        base = PegSignal;
        break;
      case SaRecord::GpuSignal0:
      case SaRecord::GpuSignal1:
      case SaRecord::GpuSignal2:
      case SaRecord::GpuSignal3:
        base = GpuSignal[UINTN(record) - UINTN(SaRecord::GpuSignal0)];
        break;
      case SaRecord::Count:
        break;
    }
    return static_cast<UINT8*>(base);
  }

  // Every record exists.
  bool Complete() const {
    for (UINTN r = 0; r < SaRecordCount; ++r)
      if (Base(SaRecord(r)) == nullptr) return false;
    return true;
  }
};

struct SaScratchRecords {
  SaMemoryInitPolicy Policy;
  SaPlatformData PlatformData;
  SaGraphicsConfig GraphicsConfig;
  SaMemoryConfig MemoryConfig;
  SaPegConfig PegConfig;
  SaPegSignalConfig PegSignalConfig;
  SaAuxConfig AuxConfig;
  SaGpuSignalConfig GpuSignalConfig;
  SaSignalDescriptor Signal[1 + SaGpuSignalCount];
};

// ---- Fill tables ----

// When a table row applies.
enum class FillWhen : UINT8 {
  Always,
  LptLp,             // only on the low-power PCH; 0 on any other
  AuxEnabled,        // only while AuxConfigEnable is non-zero; 0 otherwise
  PegSignalEnabled,  // only while PegSignalEnable is non-zero; 0 otherwise
};

// Count bytes of SaPolicy from PolicyOffset on, copied in order to the record.
struct PolicyCopy {
  SaRecord Record;
  UINT8 Offset;
  UINT16 PolicyOffset;
  UINT8 Count;
  FillWhen When;
};

constexpr PolicyCopy SaPolicyCopies[] = {
    {SaRecord::PlatformData, 33, 225, 1, FillWhen::Always},

    {SaRecord::GraphicsConfig, 4, 193, 1, FillWhen::Always},
    {SaRecord::GraphicsConfig, 5, 219, 1, FillWhen::Always},
    {SaRecord::GraphicsConfig, 6, 214, 1, FillWhen::Always},  // DisplayMode
    {SaRecord::GraphicsConfig, 7, 82, 1, FillWhen::Always},

    {SaRecord::MemoryConfig, 16, 262, 2, FillWhen::Always},
    {SaRecord::MemoryConfig, 36, 276, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 37, 280, 4, FillWhen::Always},
    {SaRecord::MemoryConfig, 41, 226, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 42, 228, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 43, 229, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 44, 227, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 46, 270, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 47, 0, 3, FillWhen::Always},
    {SaRecord::MemoryConfig, 50, 4, 11, FillWhen::Always},
    {SaRecord::MemoryConfig, 62, 15, 5, FillWhen::Always},
    {SaRecord::MemoryConfig, 67, 21, 2, FillWhen::Always},
    {SaRecord::MemoryConfig, 71, 23, 3, FillWhen::Always},
    {SaRecord::MemoryConfig, 74, 264, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 75, 26, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 78, 257, 4, FillWhen::Always},  // a 32-bit value
    {SaRecord::MemoryConfig, 82, 205, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 86, 225, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 87, 288, 1, FillWhen::LptLp},
    {SaRecord::MemoryConfig, 88, 27, 3, FillWhen::Always},
    {SaRecord::MemoryConfig, 92, 20, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 93, 266, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 94, 268, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 95, 272, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 96, 271, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 97, 269, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 106, 30, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 107, 3, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 108, 293, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 109, 284, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 110, 285, 2, FillWhen::Always},  // a 16-bit value
    {SaRecord::MemoryConfig, 112, 287, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 113, 289, 4, FillWhen::Always},
    {SaRecord::MemoryConfig, 117, 355, 1, FillWhen::LptLp},
    {SaRecord::MemoryConfig, 118, 294, 11, FillWhen::Always},
    {SaRecord::MemoryConfig, 129, 305, 2, FillWhen::Always},  // a 16-bit value
    {SaRecord::MemoryConfig, 131, 307, 3, FillWhen::Always},
    {SaRecord::MemoryConfig, 134, 310, 2, FillWhen::Always},  // a 16-bit value
    {SaRecord::MemoryConfig, 136, 312, 37, FillWhen::Always},
    {SaRecord::MemoryConfig, 173, 349, 2, FillWhen::Always},  // a 16-bit value
    {SaRecord::MemoryConfig, 175, 351, 2, FillWhen::Always},
    {SaRecord::MemoryConfig, 177, 353, 2, FillWhen::LptLp},
    {SaRecord::MemoryConfig, 179, 230, 15, FillWhen::Always},
    {SaRecord::MemoryConfig, 194, 245, 3, FillWhen::Always},

    {SaRecord::PegConfig, 0, 206, 4, FillWhen::Always},
    {SaRecord::PegConfig, 5, 273, 3, FillWhen::Always},
    {SaRecord::PegConfig, 8, 96, 1, FillWhen::Always},
    {SaRecord::PegConfig, 9, 111, 16, FillWhen::Always},
    {SaRecord::PegConfig, 25, 127, 16, FillWhen::Always},
    {SaRecord::PegConfig, 41, 143, 16, FillWhen::Always},
    {SaRecord::PegConfig, 57, 93, 1, FillWhen::Always},
    {SaRecord::PegConfig, 58, 97, 2, FillWhen::Always},
    {SaRecord::PegConfig, 60, 100, 2, FillWhen::Always},  // a 16-bit value
    {SaRecord::PegConfig, 62, 102, 2, FillWhen::Always},
    {SaRecord::PegConfig, 64, 94, 1, FillWhen::Always},
    {SaRecord::PegConfig, 65, 104, 3, FillWhen::Always},
    {SaRecord::PegConfig, 72, 99, 1, FillWhen::Always},
    {SaRecord::PegConfig, 73, 167, 1, FillWhen::Always},
    {SaRecord::PegConfig, 80, 107, 2, FillWhen::Always},  // a 16-bit value
    {SaRecord::PegConfig, 82, 109, 2, FillWhen::Always},
    {SaRecord::PegConfig, 84, 159, 8, FillWhen::Always},
    {SaRecord::PegConfig, 92, 189, 3, FillWhen::Always},
    {SaRecord::PegConfig, 95, 95, 1, FillWhen::Always},

    {SaRecord::PegSignalConfig, 0, 168, 1, FillWhen::Always},  // PegSignalEnable
    {SaRecord::PegSignal, 0, 169, 2, FillWhen::PegSignalEnabled},

    // Five 16-bit values, one byte, then (after the enable byte) two 16-bit values.
    {SaRecord::AuxConfig, 0, 57, 10, FillWhen::AuxEnabled},
    {SaRecord::AuxConfig, 10, 67, 1, FillWhen::AuxEnabled},
    {SaRecord::AuxConfig, 12, 68, 4, FillWhen::AuxEnabled},
};

// One SaPolicy byte that becomes a wider little-endian value (the upper bytes 0).
struct PolicyWidening {
  SaRecord Record;
  UINT8 Offset;
  UINT16 PolicyOffset;
  UINT8 Width;
};

constexpr PolicyWidening SaPolicyWidenings[] = {
    {SaRecord::GraphicsConfig, 2, 81, 2}, {SaRecord::MemoryConfig, 4, 261, 4},  // MemoryProfile
};

// A fixed little-endian value. The rows of value 0 name the reserved bytes, which the zero fill
// already leaves 0.
struct RecordConstant {
  SaRecord Record;
  UINT8 Offset;
  UINT8 Width;
  UINT32 Value;
  FillWhen When;
};

constexpr RecordConstant SaRecordConstants[] = {
    {SaRecord::Policy, 0, 1, SaMemoryInitPolicyRevision, FillWhen::Always},
    {SaRecord::Policy, 25, 1, 0x80, FillWhen::Always},

    // SMBus addresses of the SPD devices of the four memory modules.
    {SaRecord::PlatformData, 0, 1, 0xA0, FillWhen::Always},
    {SaRecord::PlatformData, 1, 1, 0xA2, FillWhen::Always},
    {SaRecord::PlatformData, 2, 1, 0xA4, FillWhen::Always},
    {SaRecord::PlatformData, 3, 1, 0xA6, FillWhen::Always},
    {SaRecord::PlatformData, 4, 4, 0xFED10000, FillWhen::Always},   // MCHBAR
    {SaRecord::PlatformData, 8, 4, 0xFED18000, FillWhen::Always},   // DMIBAR
    {SaRecord::PlatformData, 12, 4, 0xFED19000, FillWhen::Always},  // EPBAR
    {SaRecord::PlatformData, 16, 4, 0xF8000000, FillWhen::Always},  // PCI configuration window
    {SaRecord::PlatformData, 20, 4, 0x00000580, FillWhen::Always},  // SMBus controller I/O
    {SaRecord::PlatformData, 24, 4, 0xFED84000, FillWhen::Always},
    {SaRecord::PlatformData, 28, 4, 0x01000000, FillWhen::Always},
    {SaRecord::PlatformData, 34, 4, 0xFED80000, FillWhen::Always},
    {SaRecord::PlatformData, 43, 4, 0x00400000, FillWhen::Always},
    {SaRecord::PlatformData, 47, 1, 0, FillWhen::Always},

    {SaRecord::GraphicsConfig, 8, 4, 0xFE800000, FillWhen::Always},
    {SaRecord::GraphicsConfig, 12, 1, 1, FillWhen::Always},

    {SaRecord::MemoryConfig, 45, 1, 0, FillWhen::Always},
    {SaRecord::MemoryConfig, 61, 1, 0, FillWhen::Always},
    {SaRecord::MemoryConfig, 69, 2, 0, FillWhen::Always},
    {SaRecord::MemoryConfig, 76, 2, 0, FillWhen::Always},
    {SaRecord::MemoryConfig, 83, 1, 0, FillWhen::Always},
    {SaRecord::MemoryConfig, 85, 1, 0, FillWhen::Always},
    {SaRecord::MemoryConfig, 91, 1, 0, FillWhen::Always},
    {SaRecord::MemoryConfig, 98, 1, 7, FillWhen::Always},
    {SaRecord::MemoryConfig, 99, 1, 0, FillWhen::Always},
    {SaRecord::MemoryConfig, 100, 4, 100000000, FillWhen::Always},  // base clock, Hz
    {SaRecord::MemoryConfig, 104, 2, 0, FillWhen::Always},
    {SaRecord::MemoryConfig, 197, 1, 1, FillWhen::Always},
    {SaRecord::MemoryConfig, 198, 1, 0, FillWhen::Always},
    {SaRecord::MemoryConfig, 199, 1, 1, FillWhen::Always},

    {SaRecord::PegConfig, 74, 2, 0x2100, FillWhen::Always},

    {SaRecord::AuxConfig, 11, 1, 1, FillWhen::AuxEnabled},
};

// Fields that are not filled from the tables: the links between the records, and the values
// that the rules below decide. Over marks a field that the tables fill first and a rule may
// overwrite. Used only to check the tables.
struct DecidedField {
  SaRecord Record;
  UINT8 Offset;
  UINT8 Width;
  bool Over;
};

constexpr DecidedField SaDecidedFields[] = {
    {SaRecord::Policy, offsetof(SaMemoryInitPolicy, PlatformData), 4, false},
    {SaRecord::Policy, offsetof(SaMemoryInitPolicy, GraphicsConfig), 4, false},
    {SaRecord::Policy, offsetof(SaMemoryInitPolicy, MemoryConfig), 4, false},
    {SaRecord::Policy, offsetof(SaMemoryInitPolicy, PegConfig), 4, false},
    {SaRecord::Policy, offsetof(SaMemoryInitPolicy, AuxConfig), 4, false},
    {SaRecord::Policy, offsetof(SaMemoryInitPolicy, S3ResumeData), 4, false},
    {SaRecord::Policy, offsetof(SaMemoryInitPolicy, GpuSignalConfig), 4, false},
    {SaRecord::PlatformData, offsetof(SaPlatformData, HostBridgeType), 1, false},
    {SaRecord::PlatformData, offsetof(SaPlatformData, PlatformWord), 2, false},
    {SaRecord::PlatformData, offsetof(SaPlatformData, DualGraphicsMode), 1, false},
    {SaRecord::PlatformData, offsetof(SaPlatformData, DualGraphicsWord), 2, false},
    {SaRecord::GraphicsConfig, offsetof(SaGraphicsConfig, MmioSizeMb), 2, false},
    {SaRecord::GraphicsConfig, offsetof(SaGraphicsConfig, DisplayMode), 1, true},
    {SaRecord::MemoryConfig, offsetof(SaMemoryConfig, MemoryControllerOption), 1, false},
    {SaRecord::MemoryConfig, offsetof(SaMemoryConfig, DdrFrequency), 2, false},
    {SaRecord::MemoryConfig, offsetof(SaMemoryConfig, MemoryCeilingCode), 1, false},
    {SaRecord::MemoryConfig, offsetof(SaMemoryConfig, MemoryProfile), 4, true},
    {SaRecord::MemoryConfig, offsetof(SaMemoryConfig, TimingOverrideFirst), 8, false},
    {SaRecord::MemoryConfig, offsetof(SaMemoryConfig, TimingOverrideSecond), 18, false},
    {SaRecord::MemoryConfig, offsetof(SaMemoryConfig, MemoryClockRatio), 1, false},
    {SaRecord::PegConfig, offsetof(SaPegConfig, PortMode), 1, false},
    {SaRecord::PegConfig, offsetof(SaPegConfig, PresetSearchData), 4, false},
    {SaRecord::PegConfig, offsetof(SaPegConfig, PegSignalConfig), 4, false},
    {SaRecord::PegSignalConfig, offsetof(SaPegSignalConfig, Signal), 4, false},
    {SaRecord::GpuSignalConfig, offsetof(SaGpuSignalConfig, Enable), 1, false},
    {SaRecord::GpuSignalConfig, offsetof(SaGpuSignalConfig, Signal), 16, false},
    {SaRecord::GpuSignal0, 0, 2, false},
    {SaRecord::GpuSignal1, 0, 2, false},
    {SaRecord::GpuSignal2, 0, 2, false},
    {SaRecord::GpuSignal3, 0, 2, false},
};

// Every byte of every record has exactly one source: a copy, a widening, a constant or a
// decision; a byte that a rule overwrites is filled by a table first. Every copy reads inside
// SaPolicy.
constexpr bool FillTablesCoverEveryByte() {
  constexpr UINTN Largest = sizeof(SaMemoryConfig);
  UINT8 sources[SaRecordCount][Largest] = {};
  for (const PolicyCopy& c : SaPolicyCopies) {
    if (c.Offset + c.Count > SaRecordSizes[UINTN(c.Record)]) return false;
    if (c.PolicyOffset + c.Count > SaPolicySize) return false;
    for (UINTN k = 0; k < c.Count; ++k) ++sources[UINTN(c.Record)][c.Offset + k];
  }
  for (const PolicyWidening& w : SaPolicyWidenings) {
    if (w.Offset + w.Width > SaRecordSizes[UINTN(w.Record)]) return false;
    if (w.PolicyOffset >= SaPolicySize) return false;
    for (UINTN k = 0; k < w.Width; ++k) ++sources[UINTN(w.Record)][w.Offset + k];
  }
  for (const RecordConstant& c : SaRecordConstants) {
    if (c.Offset + c.Width > SaRecordSizes[UINTN(c.Record)] || c.Width > 4) return false;
    if (c.Width < 4 && (c.Value >> (8 * c.Width)) != 0) return false;
    for (UINTN k = 0; k < c.Width; ++k) ++sources[UINTN(c.Record)][c.Offset + k];
  }
  for (const DecidedField& d : SaDecidedFields) {
    if (d.Offset + d.Width > SaRecordSizes[UINTN(d.Record)]) return false;
    // A field a rule overwrites keeps the table as its one source.
    if (d.Over) continue;
    for (UINTN k = 0; k < d.Width; ++k) ++sources[UINTN(d.Record)][d.Offset + k];
  }
  for (UINTN r = 0; r < SaRecordCount; ++r)
    for (UINTN i = 0; i < SaRecordSizes[r]; ++i)
      if (sources[r][i] != 1) return false;
  return true;
}
static_assert(FillTablesCoverEveryByte());

// The named fields of SaPolicy meet their places in the records.
constexpr bool CopiedFrom(SaRecord record, UINTN offset, UINTN policyOffset) {
  for (const PolicyCopy& c : SaPolicyCopies)
    if (c.Record == record && offset >= c.Offset && offset < UINTN(c.Offset) + c.Count)
      return c.PolicyOffset + (offset - c.Offset) == policyOffset;
  return false;
}
static_assert(CopiedFrom(SaRecord::GraphicsConfig, offsetof(SaGraphicsConfig, DisplayMode),
                         offsetof(SaPolicy, DisplayMode)));
static_assert(CopiedFrom(SaRecord::PegSignalConfig, offsetof(SaPegSignalConfig, Enable),
                         offsetof(SaPolicy, PegSignalEnable)));
static_assert(SaPolicyWidenings[1].PolicyOffset == offsetof(SaPolicy, MemoryProfile) &&
              SaPolicyWidenings[1].Offset == offsetof(SaMemoryConfig, MemoryProfile));
static_assert(SaRecordConstants[0].Offset == offsetof(SaMemoryInitPolicy, Revision));

// ---- Memory data rate and profile ----

struct DdrRate {
  UINT8 Code;   // DdrFrequencyCode
  UINT16 Rate;  // MT/s
  UINT8 Ratio;  // memory clock ratio at the 100 MHz base clock and the 133 MHz reference
};

constexpr DdrRate DdrRates[] = {
    {3, 1067, 4},  {5, 1333, 5},  {7, 1600, 6},   {9, 1867, 7},
    {11, 2133, 8}, {13, 2400, 9}, {15, 2667, 10},
};
// What the memory-configuration record carries as its base clock.
constexpr UINT32 MemoryBaseClockHz = 100000000;

constexpr bool RatiosMatchTheRates() {
  for (const DdrRate& r : DdrRates)
    if (MemoryFrequencyToRatio(r.Rate, 0, MemoryBaseClockHz) != r.Ratio) return false;
  return true;
}
static_assert(RatiosMatchTheRates());
// The 100 MHz reference gives its own ratios.
static_assert(MemoryFrequencyToRatio(1600, 1, MemoryBaseClockHz) == 8);
// Without a base clock the ratio is taken at 1000 units of 100 kHz.
static_assert(MemoryFrequencyToRatio(1600, 0, 0) == 6);

// The data rate of a DdrFrequencyCode; 0 (the memory code's own choice) for any other code.
constexpr UINT16 DdrRateOfCode(UINT8 code) {
  for (const DdrRate& r : DdrRates)
    if (r.Code == code) return r.Rate;
  return 0;
}
static_assert(DdrRateOfCode(7) == 1600 && DdrRateOfCode(0) == 0 && DdrRateOfCode(8) == 0);

constexpr UINT8 MemoryProfileCustom = 1;
// How long the watchdog guards a boot that tries a non-default memory profile: if the memory
// code hangs with it, the next boot finds the watchdog expired and falls back to defaults.
constexpr UINT32 MemoryProfileWatchdogValue = 10;

// ---- Memory ceiling and MMIO size ----

// The lowest address that "MemCeil." may hold for each ceiling code, highest first.
struct CeilingStep {
  UINT32 Address;
  UINT8 Code;
};
constexpr CeilingStep CeilingSteps[] = {
    {0xE0000000, 13}, {0xD0000000, 12}, {0xC0000000, 11}, {0xB0000000, 10},
    {0xA0000000, 9},  {0x90000000, 8},  {0x80000000, 7},  {0x70000000, 6},
    {0x60000000, 5},  {0x50000000, 4},  {0x40000000, 3},  {0x30000000, 2},
};
// Below the lowest step: the lowest ceilings get the largest MMIO size. Every value under
// 0x30000000 takes this code, those between 0x20000000 and 0x30000000 included; leaving them
// without a code would fall back to the default 1024 MB hole, smaller than the hole that the
// higher ceilings of code 2 get.
constexpr UINT8 CeilingCodeLowest = 1;

constexpr UINT8 CeilingCodeOf(UINT32 address) {
  for (const CeilingStep& s : CeilingSteps)
    if (address >= s.Address) return s.Code;
  return CeilingCodeLowest;
}

// MMIO size in MB for ceiling codes 1..13; code 0 (no ceiling known) and any larger code get
// the default.
constexpr UINT8 CeilingCodeLast = 13;
constexpr UINT16 MmioSizeDefaultMb = 1024;
constexpr UINT16 MmioSizeOfCode(UINT8 code) {
  if (code < CeilingCodeLowest || code > CeilingCodeLast) return MmioSizeDefaultMb;
  return UINT16((15 - code) * 256);
}

constexpr bool CeilingTablesAgree() {
  // Steps are 256 MB apart and go down one code each; the ceiling at a step leaves the MMIO
  // hole from it to 4 GB.
  UINT8 code = CeilingCodeLast;
  for (const CeilingStep& s : CeilingSteps) {
    if (s.Code != code--) return false;
    if (UINT64(MmioSizeOfCode(s.Code)) * 0x100000 != 0x100000000ull - s.Address) return false;
  }
  return code == CeilingCodeLowest &&
         UINT64(MmioSizeOfCode(CeilingCodeLowest)) * 0x100000 == 0x100000000ull - 0x20000000;
}
static_assert(CeilingTablesAgree());
static_assert(MmioSizeOfCode(1) == 3584 && MmioSizeOfCode(13) == 512 && MmioSizeOfCode(0) == 1024 &&
              MmioSizeOfCode(14) == 1024);
static_assert(CeilingCodeOf(0xFFFFFFFF) == 13 && CeilingCodeOf(0xD8000000) == 12 &&
              CeilingCodeOf(0x30000000) == 2 && CeilingCodeOf(0x2FFFFFFF) == 1 &&
              CeilingCodeOf(0x20000000) == 1 && CeilingCodeOf(0) == 1);

// ---- Device ids ----

// Bus 0 device 0 function 0 and bus 0 device 31 function 0: their device ids.
constexpr UINT8 HostBridgeDevice = 0;
constexpr UINT8 LpcBridgeDevice = 31;
constexpr UINT16 PciDeviceIdOffset = 0x02;

// Host bridges for which the platform data's host-bridge type is 0.
constexpr UINT16 HostBridgeTypeZeroIds[] = {0x0C04, 0x0A04, 0x0D04, 0x0A0C};
constexpr UINT8 HostBridgeTypeLptLp = 5;
constexpr UINT8 HostBridgeTypeOther = 1;

// Host bridges whose memory-controller option is always 1, and the PCH LPC bridges for which
// it follows the policy.
constexpr UINT16 MemoryOptionFixedHostIds[] = {0x0C08, 0x0D08};
constexpr UINT16 MemoryOptionFromPolicyLpcIds[] = {
    0x8C41, 0x8C42, 0x8C44, 0x8C46, 0x8C49, 0x8C4A, 0x8C4B, 0x8C4C, 0x8C4E, 0x8C4F,
    0x8C50, 0x8C5C, 0x9C41, 0x9C42, 0x9C43, 0x9C44, 0x9C45, 0x9C46, 0x9C47,
};
constexpr UINT8 MemoryOptionFixed = 1;

template <UINTN N>
constexpr bool IdIn(const UINT16 (&ids)[N], UINT16 id) {
  for (UINT16 listed : ids)
    if (listed == id) return true;
  return false;
}

// ---- Graphics ports ----

// PegPortMode values: 0 and 1 are handed to the memory code as they are, 2 disables every
// function here and now.
constexpr UINT8 PegPortModeDisableEmpty = 0;
constexpr UINT8 PegPortModeDisableNone = 1;
constexpr UINT8 PegPortModeDisableAll = 2;
// The graphics-port mode of SaPegConfig where a rule decides it: the dual-graphics arrangement,
// card detection on the ports, every port off on the low-power PCH.
constexpr UINT8 PegConfigModeDualGraphics = 0;
constexpr UINT8 PegConfigModeCardDetect = 1;
constexpr UINT8 PegConfigModeAllOff = 2;

// Registers of a graphics-port function, from its configuration base: link control of the PCI
// Express capability (bit 4 link disable), and two port-specific registers whose bits 0 and 30
// take the port down with the link.
constexpr UINT32 PegLinkControl = 0xB0;
constexpr UINT8 PegLinkDisable = 0x10;
constexpr UINT32 PegPortControlD10 = 0xD10;
constexpr UINT8 PegPortControlD10Bit0 = 0x01;
constexpr UINT32 PegPortControlD20 = 0xD20;
constexpr UINT32 PegPortControlD20Bit30 = 0x40000000;
// What the vendor and device ids of an absent function read.
constexpr UINT32 PciAbsent = 0xFFFFFFFF;

// Host bridge device enable (DEVEN): bits 3, 2 and 1 enable graphics-port functions 0, 1, 2.
constexpr UINT16 HostBridgeDeviceEnable = 0x54;
constexpr UINT16 DeviceEnablePegFunctions = 0x000E;

// ---- Dual graphics ----

constexpr UINT8 DisplayModeDualGraphics = 4;
constexpr UINT8 DualGraphicsMode = 2;
constexpr UINT16 DualGraphicsWord = 0x2112;
// The board signals of the discrete GPU, per PCH: on LptLp, and on every other PCH.
constexpr SaSignalDescriptor DualGraphicsSignalsLptLp[SaGpuSignalCount] = {
    {0x11, 1}, {0x30, 0}, {0x54, 0}, {0x43, 0}};
constexpr SaSignalDescriptor DualGraphicsSignalsOther[SaGpuSignalCount] = {
    {0x11, 1}, {0x32, 0}, {0x36, 1}, {0x02, 1}};

// PlatformWord while PlatformWordSelect is 0 (the override hook always leaves it so).
constexpr UINT16 PlatformWordSelected = 0x00FF;

// ---- Helpers ----

bool Applies(FillWhen when, bool lptLp, const SaPolicy* policy) {
  switch (when) {
    case FillWhen::Always:
      return true;
    case FillWhen::LptLp:
      return lptLp;
    case FillWhen::AuxEnabled:
      return policy->AuxConfigEnable != 0;
    case FillWhen::PegSignalEnabled:
      return policy->PegSignalEnable != 0;
  }
  return false;
}

// Allocates and zero-fills one record of size bytes. Returns the pool record, or nullptr when
// pool ran out; *work is the record to fill: the pool record, or else the zeroed stand-in.
void* AllocateRecordBytes(const EFI_PEI_SERVICES** PeiServices, UINTN size, void* standIn,
                          void** work) {
  void* pool = nullptr;
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, size, &pool)) || pool == nullptr) {
    FillBytes(standIn, UINT32(size), 0);
    *work = standIn;
    return nullptr;
  }
  (*PeiServices)->SetMem(pool, size, 0);
  *work = pool;
  return pool;
}

template <typename T>
T* AllocateRecord(const EFI_PEI_SERVICES** PeiServices, T* standIn, T** work) {
  void* untyped = nullptr;
  T* pool = static_cast<T*>(AllocateRecordBytes(PeiServices, sizeof(T), standIn, &untyped));
  *work = static_cast<T*>(untyped);
  return pool;
}

void* AllocateBuffer(const EFI_PEI_SERVICES** PeiServices, UINTN size) {
  void* pool = nullptr;
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, size, &pool))) return nullptr;
  return pool;
}

// The read-only variable service, or nullptr when it is not installed. A PPI installed without
// an interface counts as not installed.
const EFI_PEI_READ_ONLY_VARIABLE2_PPI* LocateVariables(const EFI_PEI_SERVICES** PeiServices) {
  void* ppi = nullptr;
  if (EFI_ERROR(
          (*PeiServices)
              ->LocatePpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, nullptr, &ppi)))
    return nullptr;
  return static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
}

EFI_STATUS ReadVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables, const CHAR16* name,
                        const EFI_GUID& guid, UINTN* size, void* data) {
  return variables->GetVariable(variables, name, &guid, nullptr, size, data);
}

void PutLittleEndian(UINT8* at, UINT32 value, UINTN width) {
  for (UINTN k = 0; k < width; ++k) at[k] = UINT8(value >> (8 * k));
}

bool IsLptLp() {
  return GetPchGeneration() == LptLp;
}

// ---- The build, step by step ----

// Allocates every record in the order the memory code's documentation lists them and links
// them. Pool holds the records that exist; Work the records the rules fill.
void AllocateRecords(const EFI_PEI_SERVICES** PeiServices, SaScratchRecords* scratch,
                     EFI_PEI_PPI_DESCRIPTOR** descriptor, SaRecordSet* pool, SaRecordSet* work) {
  pool->Policy = AllocateRecord(PeiServices, &scratch->Policy, &work->Policy);
  EFI_PEI_PPI_DESCRIPTOR unusedDescriptor;
  EFI_PEI_PPI_DESCRIPTOR* descriptorWork = nullptr;
  *descriptor = AllocateRecord(PeiServices, &unusedDescriptor, &descriptorWork);
  pool->PlatformData = AllocateRecord(PeiServices, &scratch->PlatformData, &work->PlatformData);
  pool->GraphicsConfig =
      AllocateRecord(PeiServices, &scratch->GraphicsConfig, &work->GraphicsConfig);
  pool->MemoryConfig = AllocateRecord(PeiServices, &scratch->MemoryConfig, &work->MemoryConfig);
  pool->PegConfig = AllocateRecord(PeiServices, &scratch->PegConfig, &work->PegConfig);
  pool->PegSignalConfig =
      AllocateRecord(PeiServices, &scratch->PegSignalConfig, &work->PegSignalConfig);
  pool->AuxConfig = AllocateRecord(PeiServices, &scratch->AuxConfig, &work->AuxConfig);
  pool->GpuSignalConfig =
      AllocateRecord(PeiServices, &scratch->GpuSignalConfig, &work->GpuSignalConfig);

  work->Policy->PlatformData = pool->PlatformData;
  work->Policy->GraphicsConfig = pool->GraphicsConfig;
  work->Policy->MemoryConfig = pool->MemoryConfig;
  work->Policy->PegConfig = pool->PegConfig;
  work->PegConfig->PegSignalConfig = pool->PegSignalConfig;
  work->Policy->AuxConfig = pool->AuxConfig;
  work->Policy->S3ResumeData = nullptr;
  work->Policy->GpuSignalConfig = pool->GpuSignalConfig;

  // The signal descriptors hang off their configuration records; a descriptor is allocated
  // only for a record that exists, since nothing else could reach it.
  if (pool->PegSignalConfig != nullptr) {
    pool->PegSignal = AllocateRecord(PeiServices, &scratch->Signal[0], &work->PegSignal);
  } else {
    pool->PegSignal = nullptr;
    scratch->Signal[0] = {};
    work->PegSignal = &scratch->Signal[0];
  }
  work->PegSignalConfig->Signal = pool->PegSignal;
  for (UINTN i = 0; i < SaGpuSignalCount; ++i) {
    if (pool->GpuSignalConfig != nullptr) {
      pool->GpuSignal[i] =
          AllocateRecord(PeiServices, &scratch->Signal[1 + i], &work->GpuSignal[i]);
    } else {
      pool->GpuSignal[i] = nullptr;
      scratch->Signal[1 + i] = {};
      work->GpuSignal[i] = &scratch->Signal[1 + i];
    }
    work->GpuSignalConfig->Signal[i] = pool->GpuSignal[i];
  }
}

// Every constant and every copy of SaPolicy, the LptLp-only copies included.
void FillFromTables(const SaRecordSet& work, const SaPolicy* Policy) {
  const auto* policy = reinterpret_cast<const UINT8*>(Policy);
  const bool lptLp = IsLptLp();
  for (const RecordConstant& c : SaRecordConstants)
    if (Applies(c.When, lptLp, Policy))
      PutLittleEndian(work.Base(c.Record) + c.Offset, c.Value, c.Width);
  for (const PolicyCopy& c : SaPolicyCopies) {
    UINT8* target = work.Base(c.Record) + c.Offset;
    const bool applies = Applies(c.When, lptLp, Policy);
    for (UINTN k = 0; k < c.Count; ++k) target[k] = applies ? policy[c.PolicyOffset + k] : 0;
  }
  for (const PolicyWidening& w : SaPolicyWidenings)
    PutLittleEndian(work.Base(w.Record) + w.Offset, policy[w.PolicyOffset], w.Width);
  work.PlatformData->PlatformWord = Policy->PlatformWordSelect == 0 ? PlatformWordSelected : 0;
}

// Takes every graphics-port function that answers down (link disabled, the port's own
// disable bits set), then turns the functions off in the host bridge.
void DisableAllPegPorts() {
  for (const UINT32* base = SaPegPortBaseList; *base != kSaPegPortBaseListEnd; ++base) {
    if (MmioRead32(*base) == PciAbsent) continue;
    MmioSetClear8(*base + PegLinkControl, PegLinkDisable, 0);
    MmioSetClear8(*base + PegPortControlD10, PegPortControlD10Bit0, 0);
    MmioSetClear32(*base + PegPortControlD20, PegPortControlD20Bit30, 0);
  }
  const UINT16 enable = PciCfgRead16(0, HostBridgeDevice, 0, HostBridgeDeviceEnable);
  PciCfgWrite16(0, HostBridgeDevice, 0, HostBridgeDeviceEnable,
                UINT16(enable & ~DeviceEnablePegFunctions));
}

// The memory profile: passed on only while the watchdog guards it. A boot that hung with the
// previous profile (the watchdog expired) and a platform without the watchdog both fall back
// to the memory code's defaults.
void ApplyMemoryProfile(const EFI_PEI_SERVICES** PeiServices, const SaPolicy* Policy,
                        SaMemoryConfig* memory) {
  void* ppi = nullptr;
  const bool found =
      !EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &WatchdogTimerPpiGuid, 0, nullptr, &ppi));
  // A watchdog PPI installed without an interface cannot guard anything: as if it were absent.
  const auto* watchdog = found ? static_cast<const WatchdogTimerPpi*>(ppi) : nullptr;
  if (watchdog == nullptr) {
    memory->MemoryProfile = 0;
    memory->DdrFrequency = 0;
    return;
  }
  const UINT8 status = watchdog->CheckWatchdogStatus();
  if (status == WatchdogStatusExpired) {
    memory->MemoryProfile = 0;
    memory->DdrFrequency = 0;
    return;
  }
  if (status != WatchdogStatusNothingPending) return;

  if (Policy->MemoryProfile == MemoryProfileCustom) {
    if (Policy->DdrFrequencyOverride != 0) memory->DdrFrequency = Policy->DdrFrequencyOverride;
    memory->MemoryClockRatio =
        UINT8(MemoryFrequencyToRatio(memory->DdrFrequency, 0, memory->BaseClockHz));
    for (UINTN i = 0; i < SaTimingWordsFirstCount; ++i)
      memory->TimingOverrideFirst[i] = Policy->MemoryTimingOverride[i];
    for (UINTN i = 0; i < SaTimingWordsSecondCount; ++i)
      memory->TimingOverrideSecond[i] = Policy->MemoryTimingOverride[SaTimingWordsFirstCount + i];
  } else if (INT32(memory->MemoryProfile) >= 2) {
    // The other profiles carry their own data rate.
    memory->DdrFrequency = 0;
  }
  if (memory->MemoryProfile != 0) watchdog->StartWatchdog(MemoryProfileWatchdogValue);
}

// Sets MemoryCeilingCode from the 32-bit ceiling address in "MemCeil.", first under its own
// GUID, then as a global variable. A variable of any size other than 4 bytes is not a ceiling.
void ReadMemoryCeiling(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables, SaPolicy* Policy) {
  UINT32 ceiling = 0;
  UINTN size = sizeof(ceiling);
  EFI_STATUS status = ReadVariable(variables, MemCeilVariableName, MemCeilGuid, &size, &ceiling);
  if (status == EFI_NOT_FOUND) {
    size = sizeof(ceiling);
    status = ReadVariable(variables, MemCeilVariableName, EFI_GLOBAL_VARIABLE, &size, &ceiling);
  }
  if (EFI_ERROR(status) || size != sizeof(ceiling)) return;
  Policy->MemoryCeilingCode = CeilingCodeOf(ceiling);
}

// The saved data of the memory code for S3 resume, of whatever size it has. Returns the pool
// buffer that holds it, or nullptr when it is missing, unreadable or no pool is left for it.
void* ReadMrcS3Resume(const EFI_PEI_SERVICES** PeiServices,
                      const EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables) {
  UINTN size = 0;
  EFI_STATUS status =
      ReadVariable(variables, MrcS3ResumeVariableName, MrcS3ResumeGuid, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return nullptr;
  void* buffer = AllocateBuffer(PeiServices, size);
  if (buffer == nullptr) return nullptr;
  status = ReadVariable(variables, MrcS3ResumeVariableName, MrcS3ResumeGuid, &size, buffer);
  return status == EFI_SUCCESS ? buffer : nullptr;
}

// The graphics port's preset search data, exactly 32 bytes, in a pool buffer; nullptr when it
// is missing, of another size, unreadable or no pool is left for it. A buffer that the read
// did not fill stays in pool unused.
UINT8* ReadPresetSearchData(const EFI_PEI_SERVICES** PeiServices,
                            const EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables) {
  void* buffer = AllocateBuffer(PeiServices, PegGen3PresetSearchDataSize);
  if (buffer == nullptr) return nullptr;
  UINTN size = PegGen3PresetSearchDataSize;
  const EFI_STATUS status = ReadVariable(variables, PegGen3PresetSearchDataVariableName,
                                         PegGen3PresetSearchDataGuid, &size, buffer);
  if (status != EFI_SUCCESS || size != PegGen3PresetSearchDataSize) return nullptr;
  return static_cast<UINT8*>(buffer);
}

}  // namespace

EFI_STATUS BuildSaMemoryInitPolicy(const EFI_PEI_SERVICES** PeiServices, SaPolicy* Policy) {
  // 1. The variable service; without it the variables are not read.
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables = LocateVariables(PeiServices);

  // 2, 3. The records, linked, and the descriptor.
  SaScratchRecords scratch;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  SaRecordSet pool, work;
  AllocateRecords(PeiServices, &scratch, &descriptor, &pool, &work);
  if (descriptor != nullptr) {
    descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    descriptor->Guid = &SaMemoryInitPolicyPpiGuid;
    descriptor->Ppi = pool.Policy;
  }

  // 4. The device ids that the rules look at.
  const UINT16 hostId = PciCfgRead16(0, HostBridgeDevice, 0, PciDeviceIdOffset);
  const UINT16 lpcId = PciCfgRead16(0, LpcBridgeDevice, 0, PciDeviceIdOffset);

  // 5. Constants and copies.
  FillFromTables(work, Policy);

  // 6. The decisions, in this order.
  // The low-power PCH has no graphics port to offer: every function goes off.
  if (IsLptLp()) Policy->PegPortMode = PegPortModeDisableAll;

  switch (Policy->PegPortMode) {
    case PegPortModeDisableEmpty:
    case PegPortModeDisableNone:
      work.PegConfig->PortMode = Policy->PegPortMode;
      break;
    case PegPortModeDisableAll:
      DisableAllPegPorts();
      break;
    default:
      break;
  }

  if (IdIn(HostBridgeTypeZeroIds, hostId))
    work.PlatformData->HostBridgeType = 0;
  else
    work.PlatformData->HostBridgeType = IsLptLp() ? HostBridgeTypeLptLp : HostBridgeTypeOther;

  work.MemoryConfig->DdrFrequency = DdrRateOfCode(Policy->DdrFrequencyCode);
  ApplyMemoryProfile(PeiServices, Policy, work.MemoryConfig);

  if (variables != nullptr && Policy->MemoryCeilingCode == 0) ReadMemoryCeiling(variables, Policy);
  work.GraphicsConfig->MmioSizeMb = MmioSizeOfCode(Policy->MemoryCeilingCode);

  if (IdIn(MemoryOptionFixedHostIds, hostId))
    work.MemoryConfig->MemoryControllerOption = MemoryOptionFixed;
  else if (IdIn(MemoryOptionFromPolicyLpcIds, lpcId))
    work.MemoryConfig->MemoryControllerOption = Policy->MemoryControllerOption;
  else
    work.MemoryConfig->MemoryControllerOption = MemoryOptionFixed;

  work.MemoryConfig->MemoryCeilingCode = Policy->MemoryCeilingCode;

  if (Policy->DisplayMode == DisplayModeDualGraphics) {
    work.PegConfig->PortMode = PegConfigModeDualGraphics;
    work.GraphicsConfig->DisplayMode = 0;
    work.PlatformData->DualGraphicsMode = DualGraphicsMode;
    work.PlatformData->DualGraphicsWord = DualGraphicsWord;
    work.GpuSignalConfig->Enable = 1;
    const SaSignalDescriptor* signals =
        IsLptLp() ? DualGraphicsSignalsLptLp : DualGraphicsSignalsOther;
    for (UINTN i = 0; i < SaGpuSignalCount; ++i) *work.GpuSignal[i] = signals[i];
  }

  if (Policy->PegCardDetect != 0 && Policy->PegPortMode != PegPortModeDisableAll)
    work.PegConfig->PortMode = PegConfigModeCardDetect;

  if (IsLptLp()) work.PegConfig->PortMode = PegConfigModeAllOff;

  if (variables != nullptr) {
    work.Policy->S3ResumeData = ReadMrcS3Resume(PeiServices, variables);
    work.PegConfig->PresetSearchData = ReadPresetSearchData(PeiServices, variables);
  }

  // 7. Published only whole: a memory code that followed a pointer of 0 would read the bottom
  // of memory as its configuration.
  if (descriptor == nullptr || !pool.Complete()) {
    (*PeiServices)
        ->ReportStatusCode(PeiServices, SaPolicyOutOfResourcesType, SaPolicyOutOfResourcesCode, 0,
                           nullptr, nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  return (*PeiServices)->InstallPpi(PeiServices, descriptor);
}
