/*
 * Describes the named fields of the SetupData structure and turns user edits into byte writes on
 * the stored "Setup" variable. The SetupFields table gives each field's offset, entry width and
 * entry count. ParseSetupEdit uses it to turn "NAME=VALUE", "NAME[i]=VALUE" or "@OFFSET=VALUE"
 * into an offset, a width and a value. ApplySetupEdits writes parsed edits into the store,
 * starting from the factory image when no "Setup" exists, and FormatSetup reads the same table to
 * print a stored image.
 */
#include "SetupFields.h"

#include <cstddef>
#include <cstdio>
#include <sstream>

#include "CommonTypes.h"
#include "Guids.h"
#include "Names.h"
#include "SetupData.h"
#include "SetupDefaultImage.h"
#include "StrictJson.h"

namespace boardsim {

namespace {

// Builds one table entry from the member's name, its offsetof and its size. The entry width is the
// whole size divided by the entry count. Example: a uint16_t member of 4 entries has size 8 and
// count 4, giving width 2.
#define SETUP_FIELD(name)                                                                \
  SetupField {                                                                           \
#name, offsetof(SetupData, name), sizeof(SetupData::name) / Count(&SetupData::name), \
        Count(&SetupData::name)                                                          \
  }

// A plain member counts as one entry.
template <typename T>
constexpr unsigned Count(T SetupData::*) {
  return 1;
}
// For an array member, overload resolution prefers this form and yields the array length N.
template <typename T, size_t N>
constexpr unsigned Count(T (SetupData::*)[N]) {
  return N;
}

// Decimal without a leading zero, or 0x and hex: "017" is refused, not read as octal 15.
bool ParseNumber(const std::string& text, uint64_t* value) {
  return host::board::ParseIntegerText(text, ~uint64_t(0), value);
}

}  // namespace

// Built once on first use; every later call returns the same vector.
const std::vector<SetupField>& SetupFields() {
  static const std::vector<SetupField> fields = {
      SETUP_FIELD(UsbModeSource),
      SETUP_FIELD(OemStringSetting),
      SETUP_FIELD(PchGenerationValueH),
      SETUP_FIELD(PchGenerationValueLp),
      SETUP_FIELD(ThermalSetting),
      SETUP_FIELD(StrapGatedFlag),
      SETUP_FIELD(RootPortEnable),
      SETUP_FIELD(RootPortSpeed),
      SETUP_FIELD(RootPortProbe),
      SETUP_FIELD(StateAfterG3),
      SETUP_FIELD(InfoSelector),
      SETUP_FIELD(UsbConfigure),
      SETUP_FIELD(UsbMode),
      SETUP_FIELD(UsbEnableA),
      SETUP_FIELD(UsbEnableB),
      SETUP_FIELD(UsbPerPortControl),
      SETUP_FIELD(Usb2PortEnable),
      SETUP_FIELD(UsbModeBit2),
      SETUP_FIELD(UsbModeBit5),
      SETUP_FIELD(UsbModeBit6),
      SETUP_FIELD(Usb2PortByteMode),
      SETUP_FIELD(Usb2PortByte),
      SETUP_FIELD(Usb3PortByteMode),
      SETUP_FIELD(Usb3PortByte),
      SETUP_FIELD(AuxConfigEnable),
      SETUP_FIELD(PegPortSetting),
      SETUP_FIELD(PegPortMode),
      SETUP_FIELD(PegSignalEnable),
      SETUP_FIELD(DisplayMode),
      SETUP_FIELD(PegCardDetect),
      SETUP_FIELD(MemoryControllerOption),
      SETUP_FIELD(MemoryCeilingCode),
      SETUP_FIELD(DdrFrequencyCode),
      SETUP_FIELD(DdrFrequencyOverride),
      SETUP_FIELD(MemoryProfile),
      SETUP_FIELD(MemoryTimingOverride),
      SETUP_FIELD(StrapGateOverride),
  };
  return fields;
}

bool ParseSetupEdit(const std::string& text, SetupEdit* edit, std::string* error) {
  const size_t equals = text.find('=');
  // An edit with no '=' or with nothing before it has no target and is refused.
  if (equals == std::string::npos || equals == 0) {
    *error = "setup edit \"" + text + "\": expected NAME=VALUE or @OFFSET=VALUE";
    return false;
  }
  const std::string target = text.substr(0, equals), valueText = text.substr(equals + 1);
  edit->Text = text;
  // A raw offset always writes exactly one byte.
  if (target[0] == '@') {
    uint64_t offset = 0;
    // Example: "@0x10=7" gives offset 16, accepted only while 16 is below SetupDataSize.
    if (!ParseNumber(target.substr(1), &offset) || offset >= SetupDataSize) {
      *error = "setup edit \"" + text + "\": offset " + target.substr(1) + " out of range 0.." +
               std::to_string(SetupDataSize - 1);
      return false;
    }
    edit->Offset = static_cast<unsigned>(offset);
    edit->Width = 1;
  } else {
    std::string name = target;
    uint64_t index = 0;
    bool indexed = false;
    const size_t bracket = target.find('[');
    if (bracket != std::string::npos) {
      // The index must end the target with ']' and parse as a number; "RootPortProbe[2" or
      // "RootPortProbe[x]" are both refused.
      if (target.back() != ']' ||
          !ParseNumber(target.substr(bracket + 1, target.size() - bracket - 2), &index)) {
        *error = "setup edit \"" + text + "\": bad index in " + target;
        return false;
      }
      name = target.substr(0, bracket);
      indexed = true;
    }
    const SetupField* field = nullptr;
    // Field names are matched exactly, with case significant.
    for (const SetupField& f : SetupFields())
      if (name == f.Name) field = &f;
    if (field == nullptr) {
      std::vector<std::string> names;
      for (const SetupField& f : SetupFields()) names.push_back(f.Name);
      *error = "setup edit \"" + text + "\": unknown field " + name + DidYouMean(name, names) +
               " (boardsim setup show lists them)";
      return false;
    }
    // An array field has to be edited one entry at a time.
    if (field->Count > 1 && !indexed) {
      *error = "setup edit \"" + text + "\": " + name + " has " + std::to_string(field->Count) +
               " entries; give one as " + name + "[i]";
      return false;
    }
    // A plain field accepts "[0]" as well as no index.
    if ((field->Count == 1 && indexed && index != 0) || index >= field->Count) {
      *error = "setup edit \"" + text + "\": index " + std::to_string(index) +
               " out of range for " + name + " (" + std::to_string(field->Count) + " entries)";
      return false;
    }
    // Example: "RootPortProbe[2]=1" targets the field's offset plus 2 × its width.
    edit->Offset = field->Offset + static_cast<unsigned>(index) * field->Width;
    edit->Width = field->Width;
  }
  uint64_t value = 0;
  // The largest value the target holds: 255 for one byte, 65535 for two.
  const uint64_t most = (uint64_t(1) << (8 * edit->Width)) - 1;
  if (!ParseNumber(valueText, &value)) {
    *error = "setup edit \"" + text + "\": value \"" + valueText + "\" is not a number";
    return false;
  }
  if (value > most) {
    *error = "setup edit \"" + text + "\": value " + valueText + " does not fit " +
             std::to_string(edit->Width * 8) + " bits (most " + std::to_string(most) + ")";
    return false;
  }
  edit->Value = static_cast<uint32_t>(value);
  return true;
}

// Edits are applied in order, so a later edit to the same bytes overwrites an earlier one.
bool ApplySetupEdits(host::nvram::VariableStore& store, const std::vector<SetupEdit>& edits,
                     std::string* error) {
  // With no edits, the store is left untouched and no "Setup" is created.
  if (edits.empty()) return true;
  std::vector<uint8_t> data;
  UINT32 attributes =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // An existing variable keeps its own attributes and length; only the default attributes above
  // are used for a new one.
  if (const host::nvram::Variable* v = store.Find(u"Setup", SetupVariableGuid)) {
    data = v->Data;
    attributes = v->Attributes;
  } else {
    data.assign(SetupDefaultImage, SetupDefaultImage + SetupDataSize);
  }
  for (const SetupEdit& e : edits) {
    // Each edit is checked against the actual data length, because a stored variable may be
    // shorter than SetupDataSize. Edits before the failing one have changed only the local copy,
    // since nothing is stored until every edit fits.
    if (e.Offset + e.Width > data.size()) {
      *error = "setup edit \"" + e.Text + "\": the stored \"Setup\" has only " +
               std::to_string(data.size()) + " bytes";
      return false;
    }
    // Little-endian write. Example: 0x1234 in a 2-byte field stores 0x34, then 0x12.
    for (unsigned i = 0; i < e.Width; ++i) data[e.Offset + i] = uint8_t(e.Value >> (8 * i));
  }
  // Stored only after every edit fitted.
  store.Put(u"Setup", SetupVariableGuid, attributes, data);
  return true;
}

std::string FormatSetup(const std::vector<uint8_t>& setup) {
  std::ostringstream out;
  char line[128];
  for (const SetupField& f : SetupFields()) {
    std::string values;
    for (unsigned k = 0; k < f.Count; ++k) {
      const unsigned at = f.Offset + k * f.Width;
      // An entry past the end of a short image is shown as "-" instead of a number.
      if (at + f.Width > setup.size()) {
        values += values.empty() ? "-" : " -";
        continue;
      }
      unsigned v = setup[at];
      // Two-byte entries are read back little-endian, matching ApplySetupEdits.
      if (f.Width == 2) v |= unsigned(setup[at + 1]) << 8;
      if (!values.empty()) values += " ";
      values += std::to_string(v);
    }
    std::snprintf(line, sizeof line, "%-24s @%-5u %s\n", f.Name, f.Offset, values.c_str());
    out << line;
  }
  return out.str();
}

}  // namespace boardsim
