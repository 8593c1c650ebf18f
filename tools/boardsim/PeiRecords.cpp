/*
 * Reads the records that PEI modules published, straight out of the process's memory. The Layouts
 * table gives each record's size and the offsets of its 32-bit pointer fields. PpiRecordRoots
 * picks the root records from the installed PPIs. DecodeRecords checks each root against the known
 * regions and hands it to Walker. Walker follows the pointer fields depth first, checking each
 * target range with Inside before reading it, then names the records and copies their bytes in
 * Finish. RecordContents masks the pointers that are set, so records can be compared across runs
 * where addresses differ.
 */
#include "PeiRecords.h"

#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "PchPlatformInfo.h"
#include "PchPolicy.h"
#include "PeiServicePpis.h"
#include "SaMemoryInitPolicy.h"
#include "SaPolicy.h"

namespace boardsim {

namespace {

// Where a sub-record's size comes from when it is not fixed: a 32-bit element count in the
// record that points to it.
struct CountField {
  // Offset is where the 32-bit element count sits in the record that holds the pointer.
  size_t Offset = 0;
  size_t Most = 0;  // larger counts are reported, not followed
};

// A field with Count.Most == 0 is not counted: its target has the fixed size of its layout, or,
// for MrcS3Resume, the variable's size.
struct PointerField {
  size_t Offset;  // of the 32-bit pointer in the record
  const char* Field;
  const char* Layout;      // what it points to
  bool MayBeNull = false;  // 0 is a legitimate value (nothing there)
  CountField Count{};      // Count.Most != 0: the pointed-to record has Count elements
};

struct Layout {
  const char* Name;
  // For a counted or variable-sized target (ReservedAddresses, MrcS3Resume), Size is 1, so the
  // element count or the variable size gives the byte length.
  size_t Size;  // bytes (per element for a counted record)
  std::vector<PointerField> Pointers;
};

// Pointer offsets of the platform-information records as the module declares them.
static_assert(offsetof(PchSmbusPolicy, ReservedAddresses) == 12);
// These asserts tie the struct definitions to the offsets that the walk reads pointers from.
static_assert(offsetof(PchPlatformInfo, UsbBlock) == 0x2C);

// The memory-initialisation policy records: byte-packed, 32-bit pointers, offsets as the
// silicon code reads them.
constexpr size_t SaMemoryInitPolicySize = 30;
// The pointer offsets for these layouts below (1, 5, 9, ...) are hand-written byte offsets into
// packed records. The sizes are checked against the structs just after.
constexpr size_t SaPlatformDataSize = 48;
constexpr size_t SaGraphicsConfigSize = 13;
constexpr size_t SaMemoryConfigSize = 200;
constexpr size_t SaPegConfigSize = 96;
constexpr size_t SaPegSignalConfigSize = 5;
constexpr size_t SaAuxConfigSize = 16;
constexpr size_t SaGpuSignalConfigSize = 17;
constexpr size_t SaSignalDescriptorSize = 2;
constexpr size_t PegGen3PresetSearchDataSize = 32;
static_assert(SaMemoryInitPolicySize == sizeof(SaMemoryInitPolicy));
static_assert(SaPlatformDataSize == sizeof(SaPlatformData));
static_assert(SaGraphicsConfigSize == sizeof(SaGraphicsConfig));
static_assert(SaMemoryConfigSize == sizeof(SaMemoryConfig));
static_assert(SaPegConfigSize == sizeof(SaPegConfig));
static_assert(SaPegSignalConfigSize == sizeof(SaPegSignalConfig));
static_assert(SaAuxConfigSize == sizeof(SaAuxConfig));
static_assert(SaGpuSignalConfigSize == sizeof(SaGpuSignalConfig));
static_assert(SaSignalDescriptorSize == sizeof(SaSignalDescriptor));

// The saved memory-training data is handed over as the variable holds it; at most this much
// is shown.
constexpr size_t MrcS3ResumeMostBytes = 0x10000;

// Every pointer's Layout must name a row of this table, because Visit uses FindLayout's result
// without a null check. Field and Layout differ only where several fields share one layout, as
// with SaSignalDescriptor.
const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"PchSmbusPolicy",
       sizeof(PchSmbusPolicy),
       {{offsetof(PchSmbusPolicy, ReservedAddresses),
         "ReservedAddresses",
         "ReservedAddresses",
         false,
         {offsetof(PchSmbusPolicy, ReservedAddressCount), 256}}}},
      {"ReservedAddresses", 1, {}},
      {"PchPlatformInfo",
       sizeof(PchPlatformInfo),
       {{offsetof(PchPlatformInfo, StrapGatedFlag), "StrapGatedFlag", "StrapGatedFlag"},
        {offsetof(PchPlatformInfo, IndirectFlags), "IndirectFlags", "IndirectFlags"},
        {offsetof(PchPlatformInfo, HpetBlock), "HpetBlock", "HpetBlock"},
        {offsetof(PchPlatformInfo, GenerationBlock), "GenerationBlock", "GenerationBlock"},
        {offsetof(PchPlatformInfo, RootPortTable), "RootPortTable", "RootPortTable"},
        {offsetof(PchPlatformInfo, ConstantTriple), "ConstantTriple", "ConstantTriple"},
        {offsetof(PchPlatformInfo, PlatformDataBlock), "PlatformDataBlock", "PlatformDataBlock"},
        {offsetof(PchPlatformInfo, UsbBlock), "UsbBlock", "UsbBlock"}}},
      {"StrapGatedFlag", 1, {}},
      {"IndirectFlags",
       sizeof(IndirectFlags),
       {{offsetof(IndirectFlags, FlagsTriple), "FlagsTriple", "FlagsTriple"}}},
      {"FlagsTriple", sizeof(FlagsTriple), {}},
      {"HpetBlock", sizeof(HpetBlock), {}},
      {"GenerationBlock",
       sizeof(GenerationBlock),
       {{offsetof(GenerationBlock, FixedSettingsBlock), "FixedSettingsBlock",
         "FixedSettingsBlock"}}},
      {"FixedSettingsBlock", sizeof(FixedSettingsBlock), {}},
      {"RootPortTable", sizeof(RootPortTable), {}},
      {"ConstantTriple", sizeof(ConstantTriple), {}},
      {"PlatformDataBlock", sizeof(PlatformDataBlock), {}},
      {"UsbBlock", sizeof(UsbBlock), {}},
      {"IdeChannelAddressPpi", sizeof(IdeChannelAddressPpi), {}},
      {"SaMemoryInitPolicy",
       SaMemoryInitPolicySize,
       {{1, "SaPlatformData", "SaPlatformData"},
        {5, "SaGraphicsConfig", "SaGraphicsConfig"},
        {9, "SaMemoryConfig", "SaMemoryConfig"},
        {13, "SaPegConfig", "SaPegConfig"},
        {17, "SaAuxConfig", "SaAuxConfig"},
        {21, "MrcS3Resume", "MrcS3Resume", true},
        {26, "SaGpuSignalConfig", "SaGpuSignalConfig"}}},
      {"SaPlatformData", SaPlatformDataSize, {}},
      {"SaGraphicsConfig", SaGraphicsConfigSize, {}},
      {"SaMemoryConfig", SaMemoryConfigSize, {}},
      {"SaPegConfig",
       SaPegConfigSize,
       {{68, "PegGen3PresetSearchData", "PegGen3PresetSearchData", true},
        {76, "SaPegSignalConfig", "SaPegSignalConfig"}}},
      {"PegGen3PresetSearchData", PegGen3PresetSearchDataSize, {}},
      {"MrcS3Resume", 1, {}},
      {"SaPegSignalConfig", SaPegSignalConfigSize, {{1, "SignalDescriptor", "SaSignalDescriptor"}}},
      {"SaAuxConfig", SaAuxConfigSize, {}},
      {"SaGpuSignalConfig",
       SaGpuSignalConfigSize,
       {{1, "FirstSignal", "SaSignalDescriptor"},
        {5, "SecondSignal", "SaSignalDescriptor"},
        {9, "ThirdSignal", "SaSignalDescriptor"},
        {13, "FourthSignal", "SaSignalDescriptor"}}},
      {"SaSignalDescriptor", SaSignalDescriptorSize, {}},
      {"PchPolicy", sizeof(PchPolicy), {}},
      {"SaPolicy", SaPolicySize, {}},
  };
  return layouts;
}

const Layout* FindLayout(const std::string& name) {
  // A linear search; the first row with the name is returned.
  for (const Layout& l : Layouts())
    if (name == l.Name) return &l;
  return nullptr;
}

std::string HexAddress(uintptr_t a) {
  char text[24];
  // The address is zero-padded to at least eight hex digits.
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(a));
  return text;
}

bool Inside(const std::vector<MemoryRegion>& regions, uintptr_t address, size_t size) {
  for (const MemoryRegion& r : regions)
    if (address >= r.First && address <= r.Last && size <= r.Last - address) return true;
  return false;
}

// One Found entry is kept per visited record, in visit order; Finish numbers and copies them
// later.
struct Found {
  std::string Layout;
  uintptr_t Address;
  size_t Size;
  std::string Name;    // roots only
  std::string Source;  // where it was found
};

class Walker {
 public:
  explicit Walker(const std::vector<MemoryRegion>& regions) : regions_(regions) {}

  void Visit(const std::string& layoutName, uintptr_t address, size_t size,
             const std::string& rootName, const std::string& path, const std::string& source) {
    // A repeated (layout, address) pair is skipped unless it is a root, so two roots at one
    // address are both listed and walked.
    if (!seen_.insert({layoutName, address}).second && rootName.empty()) return;
    found_.push_back({layoutName, address, size, rootName, source});
    const Layout* layout = FindLayout(layoutName);
    if (layout == nullptr) return;
    // The bytes are read in place. Callers have already checked that the record's range lies
    // inside a region.
    const auto* bytes = reinterpret_cast<const uint8_t*>(address);
    for (const PointerField& p : layout->Pointers) {
      uint32_t target = 0;
      // memcpy rather than a cast, because pointers in the packed records sit at odd offsets such
      // as 1 and 5.
      std::memcpy(&target, bytes + p.Offset, sizeof target);
      // The path grows by one field name per level, for example
      // "SaMemoryInitPolicy.SaPegConfig.SaPegSignalConfig", so errors name the whole chain.
      const std::string where = path + "." + p.Field;
      if (target == 0) {
        if (!p.MayBeNull) out_.Errors.push_back(where + ": null pointer");
        continue;
      }
      const Layout* sub = FindLayout(p.Layout);
      size_t subSize = sub->Size;
      // The size of a counted target is element size times count. A ReservedAddressCount of 3
      // gives 3 bytes, and 0 gives an empty record. A count above Most is reported and not
      // followed.
      if (p.Count.Most != 0) {
        uint32_t count = 0;
        std::memcpy(&count, bytes + p.Count.Offset, sizeof count);
        if (count > p.Count.Most) {
          out_.Errors.push_back(where + ": count " + std::to_string(count) + " above " +
                                std::to_string(p.Count.Most) + ", not followed");
          continue;
        }
        subSize = sub->Size * count;
      } else if (std::string(p.Layout) == "MrcS3Resume") {
        subSize = variableSize_;
      }
      if (!Inside(regions_, target, subSize)) {
        out_.Errors.push_back(where + ": " + HexAddress(target) + " (" + std::to_string(subSize) +
                              " bytes) lies outside PEI memory and the module images, not "
                              "followed");
        continue;
      }
      std::string source = "through " + where;
      if (std::string(p.Layout) == "MrcS3Resume")
        source += "; its length, which the record does not hold, is the size of the variable "
                  "\"MrcS3Resume\" (taken by the simulator for the display)";
      // The recursion makes the walk depth first in field order, which fixes the numbering Finish
      // gives.
      Visit(p.Layout, target, subSize, "", where, source);
    }
  }

  DecodedRecords Finish() {
    // Only unnamed records of a layout that occurs more than once get numbers, in found order.
    // Three SaSignalDescriptor records become .0, .1 and .2, while a single HpetBlock keeps its
    // plain name.
    std::map<std::string, unsigned> instances;
    for (const Found& f : found_)
      if (f.Name.empty()) ++instances[f.Layout];
    std::map<std::string, unsigned> next;
    for (const Found& f : found_) {
      std::string name = f.Name;
      if (name.empty()) {
        name = f.Layout;
        if (instances[f.Layout] > 1) name += "." + std::to_string(next[f.Layout]++);
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(f.Address);
      // The bytes are copied here, when Finish runs, not when each record was visited.
      out_.Records[name] = std::vector<uint8_t>(bytes, bytes + f.Size);
      out_.Layouts[name] = f.Layout;
      out_.Sources[name] = f.Source;
    }
    // out_ is moved out, so Finish is called once, after all visits.
    return std::move(out_);
  }

  // Set by DecodeRecords before any Visit; it sizes MrcS3Resume targets.
  size_t variableSize_ = 0;

 private:
  const std::vector<MemoryRegion>& regions_;
  std::set<std::pair<std::string, uintptr_t>> seen_;
  std::vector<Found> found_;
  DecodedRecords out_;
};

// A dl_iterate_phdr callback. Returning nonzero stops the iteration after the first object, which
// is the executable. Each PT_LOAD segment becomes a region from load base plus p_vaddr, spanning
// p_memsz bytes.
int AddSegments(struct dl_phdr_info* info, size_t, void* data) {
  auto* regions = static_cast<std::vector<MemoryRegion>*>(data);
  // The first object is the executable itself.
  if (!regions->empty()) return 1;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t first = info->dlpi_addr + ph.p_vaddr;
    regions->push_back({first, first + ph.p_memsz, "module image"});
  }
  // With no loadable segment, a zero-length placeholder entry is kept.
  if (regions->empty()) regions->push_back({0, 0, "none"});
  return 1;
}

}  // namespace

std::vector<MemoryRegion> ExecutableRegions() {
  std::vector<MemoryRegion> regions;
  dl_iterate_phdr(AddSegments, &regions);
  return regions;
}

DecodedRecords DecodeRecords(const std::vector<RecordRoot>& roots,
                             const std::vector<MemoryRegion>& regions, size_t mrcS3ResumeBytes) {
  Walker walker(regions);
  // The display is capped at MrcS3ResumeMostBytes, so a 0x20000-byte variable shows its first
  // 0x10000 bytes.
  walker.variableSize_ = std::min(mrcS3ResumeBytes, MrcS3ResumeMostBytes);
  std::vector<std::string> errors;
  for (const RecordRoot& root : roots) {
    const Layout* layout = FindLayout(root.Layout);
    // Roots whose layout is not in the table are skipped silently.
    if (layout == nullptr) continue;
    if (root.Address == 0) {
      errors.push_back(root.Name + ": null interface");
      continue;
    }
    if (!Inside(regions, root.Address, layout->Size)) {
      errors.push_back(root.Name + ": " + HexAddress(root.Address) + " (" +
                       std::to_string(layout->Size) +
                       " bytes) lies outside PEI memory and the module images, not followed");
      continue;
    }
    // The root's name starts the path, and its Source falls back to that name.
    walker.Visit(root.Layout, root.Address, layout->Size, root.Name, root.Name,
                 root.Source.empty() ? root.Name : root.Source);
  }
  DecodedRecords out = walker.Finish();
  // Errors found at root level come before those found during the walk.
  out.Errors.insert(out.Errors.begin(), errors.begin(), errors.end());
  return out;
}

// Installed interfaces are grouped by record name. The same address installed again under one name
// is dropped. A name with several addresses is then numbered in order: PchPlatformInfoPpiGuid
// installed at A, at A again, then at B, gives "PchPlatformInfo.0" at A and "PchPlatformInfo.1" at
// B. The Alt GUID keeps its own name and count.
std::vector<RecordRoot> PpiRecordRoots(
    const std::vector<std::pair<std::string, uintptr_t>>& installed) {
  std::vector<RecordRoot> roots;
  std::map<std::string, std::vector<uintptr_t>> interfaces;
  for (const auto& [guidName, address] : installed) {
    std::string name;
    const std::string layout = RootLayoutOfPpi(guidName, &name);
    if (layout.empty()) continue;
    std::vector<uintptr_t>& seen = interfaces[name];
    if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
    seen.push_back(address);
    roots.push_back({name, layout, address, "the interface of " + guidName});
  }
  for (auto& [name, addresses] : interfaces) {
    if (addresses.size() < 2) continue;
    unsigned n = 0;
    for (RecordRoot& r : roots)
      if (r.Name == name) r.Name += "." + std::to_string(n++);
  }
  return roots;
}

// Each set pointer's four bytes are eight hex digits, replaced by eight asterisks. Null pointers
// stay as zeros, and a pointer beyond a short record is left alone.
std::string RecordContents(const std::string& layout, const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  if (const Layout* l = FindLayout(layout)) {
    for (const PointerField& p : l->Pointers) {
      uint32_t target = 0;
      if (p.Offset + sizeof target > bytes.size()) continue;
      std::memcpy(&target, bytes.data() + p.Offset, sizeof target);
      if (target != 0) text.replace(2 * p.Offset, 2 * sizeof target, "********");
    }
  }
  return text;
}

std::vector<std::string> RecordLayouts() {
  std::vector<std::string> names;
  for (const Layout& l : Layouts()) names.push_back(l.Name);
  return names;
}

// The map goes from GUID name to (record name, layout name). *recordName is left untouched when ""
// is returned.
std::string RootLayoutOfPpi(const std::string& guidName, std::string* recordName) {
  static const std::map<std::string, std::pair<std::string, std::string>> roots = {
      {"PchSmbusPolicyPpiGuid", {"PchSmbusPolicy", "PchSmbusPolicy"}},
      {"PchPlatformInfoPpiGuid", {"PchPlatformInfo", "PchPlatformInfo"}},
      {"PchPlatformInfoAltPpiGuid", {"PchPlatformInfoAlt", "PchPlatformInfo"}},
      {"IdeChannelAddressPpi", {"IdeChannelAddressPpi", "IdeChannelAddressPpi"}},
      {"SaMemoryInitPolicyPpiGuid", {"SaMemoryInitPolicy", "SaMemoryInitPolicy"}},
  };
  const auto it = roots.find(guidName);
  if (it == roots.end()) return "";
  *recordName = it->second.first;
  return it->second.second;
}

}  // namespace boardsim
