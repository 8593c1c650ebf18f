// SaPolicy: the default image, the "Setup" overlay and the hook list.
#include "SaPolicy.h"

#include "Guids.h"
#include "PeiVariable.h"

namespace {

// ---- Defaults ----

// The record as the defaults step leaves it, before any hook runs: sixteen bytes a row.
constexpr UINT8 SaPolicyDefaultImage[SaPolicySize] = {
    0x01, 0x04, 0x0C, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01, 0x01,
    0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
    0x00, 0x00, 0x00, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x86, 0x80, 0x10, 0x20,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01,
    0x00, 0x02, 0x02, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x01, 0x01, 0x01, 0x00, 0x02, 0x00, 0x00,
    0x01, 0x02, 0x00, 0x00, 0xE8, 0x03, 0x02, 0x0F, 0x02, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08,
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x07,
    0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x02,
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x08,
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x00, 0x01, 0x32, 0x00, 0x01, 0x01, 0x01, 0x46, 0x08,
    0x46, 0x08, 0x46, 0x08, 0x46, 0x08, 0x46, 0x08, 0x46, 0x08, 0x01, 0x01, 0x01, 0xFF, 0xFF, 0xFF,
    0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01,
    0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x1F, 0x00, 0x00, 0x00,
    0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x06, 0x06, 0x06, 0x06, 0x06, 0x03, 0x03, 0x03, 0x03, 0x06,
    0x03, 0x03, 0x03, 0x03, 0x06, 0x01, 0x01, 0x00, 0x00, 0xE1, 0xF5, 0x05, 0x00, 0x00, 0x35, 0x05,
    0x00, 0x80, 0x84, 0x1E, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0x06, 0xFF, 0x80, 0x01, 0x01, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x50, 0x5A, 0x64, 0x00, 0x00, 0x00, 0x00, 0x01, 0xCE, 0x30, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x0A,
    0x00, 0xDE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x0A, 0x06, 0x06, 0xAC, 0xAC, 0xD4, 0xD4,
    0xDD, 0xDD, 0x0A, 0x0A, 0x06, 0x06, 0xAC, 0xAC, 0xD4, 0xD4, 0xDD, 0xDD, 0x01, 0x00, 0x02, 0x01,
    0x30, 0x01, 0x40, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00, 0x03, 0x00, 0x09, 0x00, 0x05, 0x00, 0x0F,
    0x00, 0x04, 0x00, 0x03, 0x00, 0x04, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x01, 0x00, 0x04,
    0x00, 0x00, 0x01,
};

constexpr UINT32 DefaultAt(UINTN offset, UINTN size) {
  UINT32 value = 0;
  for (UINTN k = size; k-- > 0;) value = (value << 8) | SaPolicyDefaultImage[offset + k];
  return value;
}

// The values of the image that the rules rely on.
static_assert(DefaultAt(offsetof(SaPolicy, AuxConfigEnable), 1) == 0);
static_assert(DefaultAt(offsetof(SaPolicy, PegPortSetting), 3) == 0x010101);
static_assert(DefaultAt(offsetof(SaPolicy, PegPortMode), 1) == 0);
static_assert(DefaultAt(offsetof(SaPolicy, PegSignalEnable), 1) == 1);
static_assert(DefaultAt(169, 2) == 0x0032);  // the graphics-port signal: pin 0x32, active low
static_assert(DefaultAt(offsetof(SaPolicy, DisplayMode), 1) == 3);
static_assert(DefaultAt(offsetof(SaPolicy, PegCardDetect), 1) == 0);
static_assert(DefaultAt(offsetof(SaPolicy, MemoryControllerOption), 1) == 1);
static_assert(DefaultAt(offsetof(SaPolicy, MemoryCeilingCode), 1) == 0);
static_assert(DefaultAt(offsetof(SaPolicy, DdrFrequencyCode), 1) == 0);
static_assert(DefaultAt(offsetof(SaPolicy, DdrFrequencyOverride), 2) == 1333);
static_assert(DefaultAt(offsetof(SaPolicy, MemoryProfile), 1) == 0);
static_assert(DefaultAt(offsetof(SaPolicy, PlatformWordSelect), 1) == 0);
static_assert(DefaultAt(63, 2) == 22);
static_assert(DefaultAt(100, 2) == 1000);
static_assert(DefaultAt(107, 2) == 1);
static_assert(DefaultAt(257, 4) == 2000000);
static_assert(DefaultAt(285, 2) == 12494);
static_assert(DefaultAt(305, 2) == 222);
static_assert(DefaultAt(349, 2) == 512);

// The fourteen words from 357 on: the custom profile's timings, then one more.
constexpr UINT16 DefaultTimingWords[] = {4, 3, 3, 9, 5, 15, 4, 3, 4, 1, 10, 5, 1, 4};
constexpr bool TimingWordsMatch() {
  for (UINTN i = 0; i < sizeof(DefaultTimingWords) / sizeof(DefaultTimingWords[0]); ++i)
    if (DefaultAt(offsetof(SaPolicy, MemoryTimingOverride) + 2 * i, 2) != DefaultTimingWords[i])
      return false;
  return true;
}
static_assert(TimingWordsMatch());

// ---- Setup overlay ----

// One run of bytes copied unchanged from Setup into the policy.
struct SetupCopy {
  UINT16 PolicyOffset;
  UINT16 SetupOffset;
  UINT8 Count;
};

constexpr SetupCopy SaSetupCopyMap[] = {
    {0, 1018, 1},   {48, 751, 9},   {72, 762, 23},  {96, 785, 73},  {192, 1019, 1},
    {193, 858, 5},  {203, 863, 12}, {215, 877, 1},  {216, 875, 2},  {218, 878, 12},
    {252, 890, 17}, {269, 909, 2},  {271, 907, 2},  {273, 911, 4},  {280, 915, 8},
    {289, 923, 3},  {293, 927, 1},  {295, 929, 61}, {357, 990, 28},
};

// One Setup byte that becomes a 16-bit policy word: low byte from Setup, high byte 0.
struct SetupWidening {
  UINT16 PolicyOffset;
  UINT16 SetupOffset;
};

constexpr SetupWidening SaSetupWidenings[] = {
    {61, 761},
    {63, 760},
};

// Policy byte 294 takes Setup byte 928 only while Setup byte 927 enables it; else it is 0.
constexpr UINT16 ConditionalPolicyOffset = 294;
constexpr UINT16 ConditionalSetupOffset = 928;
constexpr UINT16 ConditionSetupOffset = 927;
// Setup byte 927 is itself copied into policy byte 293.
constexpr UINT16 ConditionPolicyOffset = 293;

// The multi-byte values of the policy that Setup runs carry. When a short "Setup" ends inside
// one, the whole value keeps its default rather than mixing two sources.
struct PolicyValue {
  UINT16 Offset;
  UINT8 Size;
};

constexpr PolicyValue SaPolicyWideValues[] = {
    {100, 2}, {107, 2}, {254, 2}, {257, 4}, {285, 2}, {305, 2}, {310, 2}, {349, 2},
    {357, 2}, {359, 2}, {361, 2}, {363, 2}, {365, 2}, {367, 2}, {369, 2}, {371, 2},
    {373, 2}, {375, 2}, {377, 2}, {379, 2}, {381, 2}, {383, 2},
};

constexpr UINT16 NoSource = 0xFFFF;

// The system-agent choices of Setup: one stretch, of which one byte belongs to nothing here.
constexpr UINT16 SetupStretchFirst = 751;
constexpr UINT16 SetupStretchLast = 1019;
constexpr UINT16 SetupUnusedByte = 926;

// The Setup byte that a policy byte is copied from by the runs, or NoSource.
constexpr UINT16 CopySourceOf(UINTN policyOffset) {
  for (const SetupCopy& c : SaSetupCopyMap)
    if (policyOffset >= c.PolicyOffset && policyOffset < UINTN(c.PolicyOffset) + c.Count)
      return static_cast<UINT16>(c.SetupOffset + (policyOffset - c.PolicyOffset));
  return NoSource;
}

// Policy bytes that keep their defaults whatever Setup holds.
constexpr bool KeptFromDefaults(UINTN offset) {
  constexpr UINT16 Kept[][2] = {{1, 47},    {57, 60},   {65, 71},   {95, 95},
                                {169, 191}, {198, 202}, {230, 251}, {277, 279},
                                {288, 288}, {292, 292}, {356, 356}, {385, 386}};
  for (const auto& range : Kept)
    if (offset >= range[0] && offset <= range[1]) return true;
  return false;
}

// Every policy byte has exactly one source: a run, a widening (both bytes of the word), the
// conditional byte, or its default. The Setup bytes 751..1019 are each read once, except 926,
// which nothing reads.
constexpr bool OverlayMapIsComplete() {
  UINT8 writes[SaPolicySize] = {};
  UINT8 reads[SetupDataSize] = {};
  for (const SetupCopy& c : SaSetupCopyMap) {
    if (c.PolicyOffset + c.Count > SaPolicySize || c.SetupOffset + c.Count > SetupDataSize)
      return false;
    for (UINTN k = 0; k < c.Count; ++k) {
      ++writes[c.PolicyOffset + k];
      ++reads[c.SetupOffset + k];
    }
  }
  for (const SetupWidening& w : SaSetupWidenings) {
    ++writes[w.PolicyOffset];
    ++writes[w.PolicyOffset + 1];
    ++reads[w.SetupOffset];
  }
  ++writes[ConditionalPolicyOffset];
  ++reads[ConditionalSetupOffset];
  for (UINTN i = 0; i < SaPolicySize; ++i)
    if (writes[i] != (KeptFromDefaults(i) ? 0 : 1)) return false;
  for (UINTN i = 0; i < SetupDataSize; ++i) {
    const bool read = i >= SetupStretchFirst && i <= SetupStretchLast && i != SetupUnusedByte;
    if (reads[i] != (read ? 1 : 0)) return false;
  }
  return true;
}
static_assert(OverlayMapIsComplete());
static_assert(CopySourceOf(ConditionPolicyOffset) == ConditionSetupOffset);

// The named fields of both records meet where the map says.
static_assert(CopySourceOf(offsetof(SaPolicy, AuxConfigEnable)) ==
              offsetof(SetupData, AuxConfigEnable));
static_assert(CopySourceOf(offsetof(SaPolicy, PegPortSetting)) ==
              offsetof(SetupData, PegPortSetting));
static_assert(CopySourceOf(offsetof(SaPolicy, PegPortMode)) == offsetof(SetupData, PegPortMode));
static_assert(CopySourceOf(offsetof(SaPolicy, PegSignalEnable)) ==
              offsetof(SetupData, PegSignalEnable));
static_assert(CopySourceOf(offsetof(SaPolicy, DisplayMode)) == offsetof(SetupData, DisplayMode));
static_assert(CopySourceOf(offsetof(SaPolicy, PegCardDetect)) ==
              offsetof(SetupData, PegCardDetect));
static_assert(CopySourceOf(offsetof(SaPolicy, MemoryControllerOption)) ==
              offsetof(SetupData, MemoryControllerOption));
static_assert(CopySourceOf(offsetof(SaPolicy, MemoryCeilingCode)) ==
              offsetof(SetupData, MemoryCeilingCode));
static_assert(CopySourceOf(offsetof(SaPolicy, DdrFrequencyCode)) ==
              offsetof(SetupData, DdrFrequencyCode));
static_assert(CopySourceOf(offsetof(SaPolicy, DdrFrequencyOverride)) ==
              offsetof(SetupData, DdrFrequencyOverride));
static_assert(CopySourceOf(offsetof(SaPolicy, MemoryProfile)) ==
              offsetof(SetupData, MemoryProfile));
static_assert(CopySourceOf(offsetof(SaPolicy, MemoryTimingOverride)) ==
              offsetof(SetupData, MemoryTimingOverride));

// Each wide value lies inside one run, so its source bytes are consecutive.
constexpr bool WideValuesInsideRuns() {
  for (const PolicyValue& v : SaPolicyWideValues) {
    const UINT16 first = CopySourceOf(v.Offset);
    if (first == NoSource) return false;
    for (UINTN k = 1; k < v.Size; ++k)
      if (CopySourceOf(v.Offset + k) != first + k) return false;
  }
  return true;
}
static_assert(WideValuesInsideRuns());

// A short "Setup" must leave the fields beyond its end at their defaults. The completion below
// rewrites each missing source byte with the default of its target, which holds for the
// widenings only while their high bytes default to 0, and for the conditional byte only while
// a zero condition (the default of byte 293, its copy) also gives byte 294's default.
static_assert(DefaultAt(62, 1) == 0 && DefaultAt(64, 1) == 0);
static_assert(DefaultAt(ConditionPolicyOffset, 1) != 0 ||
              DefaultAt(ConditionalPolicyOffset, 1) == 0);

// The record handed to the hooks is always whole. A "Setup" that reads back shorter than the
// record has every byte from the returned size on rewritten: the source bytes of the overlay
// take the value their targets hold now (the defaults), so those fields keep them, and every
// other byte becomes 0. A wide value that the returned size cuts in two keeps its default as a
// whole. No byte past the returned size is left as the variable service or the stack had it.
void CompleteShortSetup(UINT8* setup, UINTN returnedSize, const UINT8* policy) {
  if (returnedSize >= SetupDataSize) return;
  for (UINTN i = returnedSize; i < SetupDataSize; ++i) setup[i] = 0;
  for (const SetupCopy& c : SaSetupCopyMap)
    for (UINTN k = 0; k < c.Count; ++k)
      if (c.SetupOffset + k >= returnedSize) setup[c.SetupOffset + k] = policy[c.PolicyOffset + k];
  for (const SetupWidening& w : SaSetupWidenings)
    if (w.SetupOffset >= returnedSize) setup[w.SetupOffset] = policy[w.PolicyOffset];
  if (ConditionalSetupOffset >= returnedSize)
    setup[ConditionalSetupOffset] = policy[ConditionalPolicyOffset];
  for (const PolicyValue& v : SaPolicyWideValues) {
    const UINT16 first = CopySourceOf(v.Offset);
    if (first < returnedSize && first + v.Size > returnedSize)
      for (UINTN k = 0; k < v.Size; ++k) setup[first + k] = policy[v.Offset + k];
  }
}

// Reads "Setup" into buffer. Returns the record for the hooks, or nullptr when the variable PPI
// or the variable is missing or the read fails (a stored variable larger than the record fails
// with EFI_BUFFER_TOO_SMALL).
const SetupData* ReadSetup(const EFI_PEI_SERVICES** Services, SetupData* buffer,
                           const SaPolicy* defaults) {
  UINTN size = sizeof(SetupData);
  if (EFI_ERROR(ReadPeiVariable(Services, SetupVariableName, &SetupVariableGuid, &size, buffer)))
    return nullptr;
  CompleteShortSetup(reinterpret_cast<UINT8*>(buffer), size,
                     reinterpret_cast<const UINT8*>(defaults));
  return buffer;
}

}  // namespace

const SaPolicyHook SaPolicyHookList[] = {
    ApplySetupToSaPolicy,
    SaPolicyOverrideHook,
    nullptr,
};

void ApplySetupToSaPolicy(const EFI_PEI_SERVICES** /*Services*/, SaPolicy* Policy,
                          const SetupData* Setup, UINT8 /*IsPei*/) {
  if (Setup == nullptr) return;
  const auto* source = reinterpret_cast<const UINT8*>(Setup);
  auto* target = reinterpret_cast<UINT8*>(Policy);
  for (const SetupCopy& c : SaSetupCopyMap)
    for (UINTN k = 0; k < c.Count; ++k) target[c.PolicyOffset + k] = source[c.SetupOffset + k];
  for (const SetupWidening& w : SaSetupWidenings) {
    target[w.PolicyOffset] = source[w.SetupOffset];
    target[w.PolicyOffset + 1] = 0;
  }
  target[ConditionalPolicyOffset] =
      source[ConditionSetupOffset] != 0 ? source[ConditionalSetupOffset] : 0;
}

void SaPolicyOverrideHook(const EFI_PEI_SERVICES** /*Services*/, SaPolicy* Policy,
                          const SetupData* /*Setup*/, UINT8 /*IsPei*/) {
  Policy->PlatformWordSelect = 0;
}

void RunSaPolicyHooks(const EFI_PEI_SERVICES** Services, SaPolicy* Policy, const SetupData* Setup,
                      UINT8 IsPei) {
  for (const SaPolicyHook* hook = SaPolicyHookList; *hook != nullptr; ++hook)
    (*hook)(Services, Policy, Setup, IsPei);
}

void BuildSaPolicy(const EFI_PEI_SERVICES** Services, SaPolicy* Policy, UINT8 IsPei) {
  auto* bytes = reinterpret_cast<UINT8*>(Policy);
  for (UINTN i = 0; i < SaPolicySize; ++i) bytes[i] = SaPolicyDefaultImage[i];

  SetupData buffer;
  const SetupData* setup = ReadSetup(Services, &buffer, Policy);
  RunSaPolicyHooks(Services, Policy, setup, IsPei);
}
