// Dependency expressions: the postfix programs of a file's depex section that tell the PEI or
// DXE dispatcher when the file may run. Encoded from a list of operations, decoded back into
// readable infix text with the interface names of Guids.h, and checked: only the opcodes of the
// phase, a GUID behind every PUSH, BEFORE and AFTER, a stack that ends with exactly one value
// at END, and nothing after END.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Base.h"

namespace formats::fv {

enum class DepexPhase {
  Pei,  // PUSH AND OR NOT TRUE FALSE END
  Dxe,  // also BEFORE, AFTER (alone) and SOR (first)
};

struct DepexOp {
  std::uint8_t Opcode = 0;
  EFI_GUID Guid{};  // for PUSH, BEFORE and AFTER
};

std::vector<std::uint8_t> EncodeDepex(std::span<const DepexOp> ops);

struct DecodedDepex {
  std::string Text;   // "EFI_PEI_READ_ONLY_VARIABLE2_PPI AND PchEarlyInitDonePpiGuid", "TRUE"
  std::string Error;  // set when the expression is malformed: what and at which byte
  bool Ok() const { return Error.empty(); }
};

DecodedDepex DecodeDepex(std::span<const std::uint8_t> bytes, DepexPhase phase);

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
std::string GuidText(const EFI_GUID& guid);
// The interface name of a GUID known to Guids.h, else its text.
std::string GuidLabel(const EFI_GUID& guid);
// A GUID from its 16 bytes as stored in flash.
EFI_GUID GuidFromBytes(std::span<const std::uint8_t> bytes);
void GuidToBytes(const EFI_GUID& guid, std::uint8_t* out);

}  // namespace formats::fv
