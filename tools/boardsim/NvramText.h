// Variables as a user writes them on the command line or in a scenario: a GUID by its name
// ("SetupVariableGuid") or in registry form, data as hex, attributes as a number or as letters.
#pragma once

#include <string>
#include <vector>

#include "Base.h"

namespace boardsim {

// Non-volatile, boot-service and runtime access.
inline constexpr UINT32 kDefaultAttributes = 0x7;

// The GUID's name where it has one, else its registry form {XXXXXXXX-...}.
std::string GuidText(const EFI_GUID& guid);
bool ParseGuidText(const std::string& text, EFI_GUID* guid, std::string* error);
// Hex digits, two per byte, lowercase, no spaces.
std::string HexData(const std::vector<UINT8>& data);
// Hex digits, two per byte; spaces between bytes allowed.
bool ParseHexData(const std::string& text, std::vector<UINT8>* data, std::string* error);
// A number ("7", "0x7") or letters: NV (non-volatile), BS (boot service), RT (runtime), joined
// with "+" or ",".
bool ParseAttributes(const std::string& text, UINT32* attributes, std::string* error);
std::u16string Widen(const std::string& name);
std::string Narrow(const std::u16string& name);

}  // namespace boardsim
