// The named fields of the "Setup" variable (SetupData), for the user's edits: by field name
// ("UsbMode", "RootPortProbe[2]") or by byte offset ("@504").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VariableStore.h"

namespace boardsim {

struct SetupField {
  const char* Name;
  unsigned Offset;
  unsigned Width;  // bytes of one entry: 1 or 2
  unsigned Count;  // entries (1 for a plain field)
};

const std::vector<SetupField>& SetupFields();

struct SetupEdit {
  std::string Text;  // as given: "UsbMode=1"
  unsigned Offset = 0;
  unsigned Width = 1;
  uint32_t Value = 0;
};

// Parses "NAME=VALUE", "NAME[i]=VALUE" or "@OFFSET=VALUE" (numbers decimal or 0x hex). Refuses
// (false, *error naming the item) an unknown name, an index or offset out of range, or a value
// that does not fit the field.
bool ParseSetupEdit(const std::string& text, SetupEdit* edit, std::string* error);

// Applies the edits to the "Setup" variable of the store, creating it from the factory image
// (non-volatile, boot-service and runtime access) when the store has none. A stored "Setup" too
// short for an edit's offset is refused.
bool ApplySetupEdits(host::nvram::VariableStore& store, const std::vector<SetupEdit>& edits,
                     std::string* error);

// One line per named field: "UsbMode                 @504     3".
std::string FormatSetup(const std::vector<uint8_t>& setup);

}  // namespace boardsim
