/*
 * Turns the bytes of a published record into report lines. A fixed table maps each layout name to
 * its fields: name, offset, width, entry count, and whether entries show as raw bytes or as
 * numbers. A record name is reduced to its layout, and the decoder walks that layout's fields in
 * table order. Each field becomes a value line, and every byte no field covers goes out in hex
 * runs of up to 16 bytes. Layouts missing from the table, or listed with no fields, come out as
 * hex runs only. FormatReport calls DecodeRecordFields once per published record.
 */
#include "RecordFields.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace boardsim {

namespace {

using F = RecordField;

// Built once on first call and shared by every lookup. Fields are listed by offset, and the
// decoder prints a gap only when a field starts past the end of the one before. An entry with
// Count above 1 covers Width times Count bytes: RootPortTable's Entry spans bytes 0..31 as eight
// 4-byte values.
const std::map<std::string, std::vector<RecordField>>& Table() {
  static const std::map<std::string, std::vector<RecordField>> table = {
      {"PchSmbusPolicy",
       {F{"SmbusIoBase", 0, 4}, F{"SmbusPciAddress", 4, 4}, F{"ReservedAddressCount", 8, 4},
        F{"ReservedAddresses", 12, 4}}},
      {"ReservedAddresses", {}},
      {"PchPlatformInfo",
       {F{"Revision", 0, 1}, F{"Reserved1", 1, 1}, F{"Reserved2", 2, 2}, F{"Rcba", 4, 4},
        F{"PmBase", 8, 2}, F{"GpioBase", 10, 2}, F{"StrapGatedFlag", 12, 4},
        F{"IndirectFlags", 16, 4}, F{"HpetBlock", 20, 4}, F{"InfoSelector", 24, 4},
        F{"GenerationBlock", 28, 4}, F{"RootPortTable", 32, 4}, F{"ConstantTriple", 36, 4},
        F{"PlatformDataBlock", 40, 4}, F{"UsbBlock", 44, 4}}},
      {"StrapGatedFlag", {F{"StrapGatedFlag", 0, 1}}},
      {"IndirectFlags", {F{"FlagsTriple", 0, 4}}},
      {"FlagsTriple", {F{"SoftStrapFlag", 0, 1}, F{"Byte1", 1, 1}, F{"Byte2", 2, 1}}},
      {"HpetBlock", {F{"Enabled", 0, 1}, F{"Base", 4, 4}}},
      {"GenerationBlock", {F{"GenerationValue", 0, 4}, F{"FixedSettingsBlock", 4, 4}}},
      {"RootPortTable", {F{"Entry", 0, 4, 8}}},
      {"PlatformDataBlock", {F{"Flags", 0, 1}, F{"Base", 4, 4}}},
      {"UsbBlock",
       {F{"Flags", 0, 1}, F{"Usb2Ports", 2, 6, 14, true}, F{"UsbEnableA", 0x56, 1},
        F{"UsbEnableB", 0x57, 1}, F{"UsbModeByte", 0x58, 1}, F{"Usb2PortByte", 0x59, 1, 14},
        F{"Usb3PortByte", 0x67, 1, 6}, F{"Usb2OverCurrentPin", 0x70, 4, 14},
        F{"Usb3OverCurrentPin", 0xA8, 4, 6}, F{"UsbConfigure", 0xC0, 1}}},
      {"IdeChannelAddressPpi",
       {F{"PrimaryCommandBase", 0, 2}, F{"PrimaryControl", 2, 2}, F{"SecondaryCommandBase", 4, 2},
        F{"SecondaryControl", 6, 2}}},
      {"SaMemoryInitPolicy",
       {F{"Revision", 0, 1}, F{"SaPlatformData", 1, 4}, F{"SaGraphicsConfig", 5, 4},
        F{"SaMemoryConfig", 9, 4}, F{"SaPegConfig", 13, 4}, F{"SaAuxConfig", 17, 4},
        F{"MrcS3Resume", 21, 4}, F{"SaGpuSignalConfig", 26, 4}}},
      {"SaGraphicsConfig", {F{"MmioSizeMb", 0, 2}, F{"DisplayMode", 6, 1}}},
      {"SaMemoryConfig",
       {F{"DataRate", 1, 2}, F{"MemoryCeilingCode", 3, 1}, F{"MemoryProfile", 4, 4}}},
      {"SaPegConfig",
       {F{"PegPortMode", 4, 1}, F{"PegGen3PresetSearchData", 68, 4},
        F{"SaPegSignalConfig", 76, 4}}},
      {"SaPegSignalConfig", {F{"PegSignalEnable", 0, 1}, F{"SignalDescriptor", 1, 4}}},
      {"SaGpuSignalConfig",
       {F{"Enable", 0, 1}, F{"FirstSignal", 1, 4}, F{"SecondSignal", 5, 4}, F{"ThirdSignal", 9, 4},
        F{"FourthSignal", 13, 4}}},
      {"SaSignalDescriptor", {F{"Pin", 0, 1}, F{"ActiveLevel", 1, 1}}},
      {"PchPolicy",
       {F{"StrapGatedFlag", 0, 1},    F{"RootPortEnable", 1, 1, 8},  F{"RootPortSpeed", 9, 1, 8},
        F{"RootPortProbe", 17, 1, 8}, F{"StateAfterG3", 25, 1},      F{"InfoSelector", 26, 1},
        F{"UsbConfigure", 27, 1},     F{"UsbMode", 28, 1},           F{"UsbEnableA", 29, 1},
        F{"UsbEnableB", 30, 1},       F{"UsbPerPortControl", 31, 1}, F{"Usb2PortEnable", 32, 1, 14},
        F{"UsbModeBit2", 46, 1},      F{"UsbModeBit5", 47, 1},       F{"UsbModeBit6", 48, 1},
        F{"Usb2PortByteMode", 49, 1}, F{"Usb2PortByte", 50, 1, 14},  F{"Usb3PortByteMode", 64, 1},
        F{"Usb3PortByte", 65, 1, 6},  F{"GenerationValue", 71, 1},   F{"SoftStrapFlag", 72, 1}}},
      {"SaPolicy",
       {F{"AuxConfigEnable", 56, 1}, F{"PegPortSetting", 89, 1, 3}, F{"PegPortMode", 92, 1},
        F{"PegSignalEnable", 168, 1}, F{"DisplayMode", 214, 1}, F{"PegCardDetect", 215, 1},
        F{"MemoryControllerOption", 224, 1}, F{"MemoryCeilingCode", 252, 1},
        F{"DdrFrequencyCode", 253, 1}, F{"DdrFrequencyOverride", 254, 2},
        F{"MemoryProfile", 261, 1}, F{"PlatformWordSelect", 356, 1},
        F{"MemoryTimingOverride", 357, 2, 13}}},
  };
  return table;
}

// Formats bytes [first, end) as lowercase two-digit hex separated by single spaces, as in "0a ff
// 01". An empty range gives an empty string. The four-char buffer holds a space, two digits and
// the terminator.
std::string HexRun(const std::vector<uint8_t>& b, size_t first, size_t end) {
  std::string s;
  char two[4];
  for (size_t i = first; i < end; ++i) {
    std::snprintf(two, sizeof two, i == first ? "%02x" : " %02x", b[i]);
    s += two;
  }
  return s;
}

// Splits [first, end) into lines of at most 16 bytes, each labelled with inclusive byte indexes.
// For example, 20 bytes from 0 give "bytes 0..15: ..." and "bytes 16..19: ...". Nothing is added
// when first equals end.
void Runs(const std::vector<uint8_t>& b, size_t first, size_t end, std::vector<std::string>* out) {
  for (size_t at = first; at < end; at += 16) {
    const size_t stop = std::min(end, at + 16);
    out->push_back("bytes " + std::to_string(at) + ".." + std::to_string(stop - 1) + ": " +
                   HexRun(b, at, stop));
  }
}

}  // namespace

// Takes the text before the first dot, or the whole name when there is none, so numbered copies
// share one layout. The Alt name is then folded into PchPlatformInfo.
std::string LayoutOfRecord(const std::string& name) {
  std::string layout = name.substr(0, name.find('.'));
  if (layout == "PchPlatformInfoAlt") layout = "PchPlatformInfo";
  return layout;
}

// An unknown layout gets a static empty list rather than an error, so callers can always iterate
// the result.
const std::vector<RecordField>& FieldsOfLayout(const std::string& layout) {
  static const std::vector<RecordField> none;
  const auto it = Table().find(layout);
  return it == Table().end() ? none : it->second;
}

// Trace for HpetBlock with the bytes 01 00 00 00 78 56 34 12. Enabled ends at 1 and gives
// "Enabled: 0x01". Base starts at 4, past at = 1, so "bytes 1..3: 00 00 00" is printed first, then
// "Base: 0x12345678".
std::vector<std::string> DecodeRecordFields(const std::string& recordName,
                                            const std::vector<uint8_t>& b) {
  std::vector<std::string> out;
  size_t at = 0;
  for (const RecordField& f : FieldsOfLayout(LayoutOfRecord(recordName))) {
    const size_t end = f.Offset + size_t(f.Width) * f.Count;
    // The first field that does not fit inside the record ends field decoding. That field and
    // every later one are left out, and the bytes from at onward go out as hex runs.
    if (end > b.size()) break;
    if (f.Offset > at) Runs(b, at, f.Offset, &out);
    std::string values;
    for (unsigned k = 0; k < f.Count; ++k) {
      const size_t first = f.Offset + size_t(k) * f.Width;
      if (!values.empty()) values += " ";
      if (f.Raw) {
        values += HexRun(b, first, first + f.Width);
        continue;
      }
      uint64_t v = 0;
      // Assembles the entry little-endian, with byte i going to bits 8i..8i+7, so bytes 78 56 34
      // 12 read as 0x12345678. A numeric entry must be at most 8 bytes wide to fit in v.
      for (unsigned i = 0; i < f.Width; ++i) v |= uint64_t(b[first + i]) << (8 * i);
      char text[24];
      // The width argument pads to two digits per byte, so a 2-byte field prints 0x00ff rather
      // than 0xff.
      std::snprintf(text, sizeof text, "0x%0*llx", int(f.Width) * 2,
                    static_cast<unsigned long long>(v));
      values += text;
    }
    // The entries of a counted field share one line, separated by spaces.
    out.push_back(std::string(f.Name) + ": " + values);
    at = end;
  }
  // Bytes past the last decoded field are shown as runs, or the whole record when no field
  // applied.
  if (at < b.size()) Runs(b, at, b.size(), &out);
  return out;
}

}  // namespace boardsim
