// The fields of the published records, for the readable report: each record decoded field by
// field, the bytes that no field names shown as runs of hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

struct RecordField {
  const char* Name;
  unsigned Offset;
  unsigned Width;      // bytes of one entry
  unsigned Count = 1;  // entries
  bool Raw = false;    // entries shown as bytes, not as little-endian numbers
};

// The layout a record name follows: "SaSignalDescriptor.3" -> "SaSignalDescriptor",
// "PchPlatformInfoAlt" -> "PchPlatformInfo".
std::string LayoutOfRecord(const std::string& recordName);

// The named fields of a layout, by offset; empty for a layout shown as bytes only.
const std::vector<RecordField>& FieldsOfLayout(const std::string& layout);

// The record as lines "Name: value" and "bytes a..b: hex", each starting with indent.
std::vector<std::string> DecodeRecordFields(const std::string& recordName,
                                            const std::vector<uint8_t>& bytes);

}  // namespace boardsim
