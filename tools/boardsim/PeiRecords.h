// The records the PEI modules published, found by name at the end of PEI: each PPI interface
// that is a record, then every sub-record reachable through its pointer fields. The bytes are
// read where the firmware left them, at the moment of the walk (the runner walks at the end of
// PEI): a record changed after its publication shows as changed.
//
// Record layouts are data: a table of record descriptions (name, size, pointer fields), so a
// record whose layout arrives later is one more row. A pointer is followed only when the whole
// record it names lies inside a known region (PEI memory, the module images); any other
// pointer is reported, never read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

// A range of the process's memory that records may live in: [First, Last).
struct MemoryRegion {
  uintptr_t First, Last;
  std::string Name;
};

// The read-only and writable segments of the executable (where constant data of the modules
// linked into it lives).
std::vector<MemoryRegion> ExecutableRegions();

struct RecordRoot {
  std::string Name;    // the key of the record: "PchPlatformInfoAlt"
  std::string Layout;  // the record description it follows: "PchPlatformInfo"
  uintptr_t Address;
  std::string Source;  // what it is, for the record: "the interface of PchPlatformInfoPpiGuid"
};

struct DecodedRecords {
  std::map<std::string, std::vector<uint8_t>> Records;  // name -> bytes
  std::map<std::string, std::string> Layouts;           // name -> record description
  // name -> where the bytes were read ("the interface of PchPlatformInfoPpiGuid",
  // "through PchPlatformInfo.UsbBlock"); a length the record does not hold, and that is taken
  // from elsewhere for the display, is said so.
  std::map<std::string, std::string> Sources;
  std::vector<std::string> Errors;                      // pointers that were not followed
};

// Follows the roots' pointer fields depth first, in field order; several records of one
// layout are numbered in that order ("SaSignalDescriptor.0", ".1", ...). A record reached twice
// (the same address and layout) is listed once.
// mrcS3ResumeBytes: the size of the saved memory-training data that the policy may point to
// (the size of its variable).
DecodedRecords DecodeRecords(const std::vector<RecordRoot>& roots,
                             const std::vector<MemoryRegion>& regions, size_t mrcS3ResumeBytes);

// The roots of the records published through PPIs, from the installed PPIs in installation
// order (GUID name, interface): one per PPI that is a record, an interface installed twice
// under one GUID listed once, and one GUID installed with several records numbered in
// installation order ("PchPlatformInfo.0", ".1").
std::vector<RecordRoot> PpiRecordRoots(
    const std::vector<std::pair<std::string, uintptr_t>>& installed);

// What a record says apart from where its records lie: its bytes as hex, each pointer field
// that is set shown as "********" (what it points to is a record of its own). Two runs that
// publish the same fields with their records at other addresses give the same text.
std::string RecordContents(const std::string& layout, const std::vector<uint8_t>& bytes);

// The layout names of the table (for tests and the report).
std::vector<std::string> RecordLayouts();

// The root layout of the PPI with this GUID name ("PchPlatformInfoPpiGuid"), or "" when the
// PPI is not a record that is decoded.
std::string RootLayoutOfPpi(const std::string& guidName, std::string* recordName);

}  // namespace boardsim
