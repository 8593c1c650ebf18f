// Dependency expressions: the postfix programs of a file's depex section that tell the PEI or
// DXE dispatcher when the file may run. Encoded from a list of operations, decoded back into
// readable infix text with the interface names of Guids.h, and checked: only the opcodes of the
// phase, a GUID behind every PUSH, BEFORE and AFTER, a stack that ends with exactly one value
// at END, and nothing after END.
#pragma once

#include <cstdint>
#include <functional>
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

// An expression evaluated against the interfaces installed now (installed(guid): is a PPI or
// protocol of this GUID installed). BEFORE and AFTER are not evaluated: they name the file the
// module is dispatched next to (Anchor); SOR marks a module that waits to be scheduled.
struct DepexEvaluation {
  std::string Error;  // the expression is malformed (DecodeDepex's message); nothing else is set
  std::string Text;   // decoded, as DecodeDepex gives it
  bool Satisfied = false;
  std::vector<EFI_GUID> Present;  // the pushed GUIDs that are installed, in expression order
  std::vector<EFI_GUID> Absent;   // the pushed GUIDs that are not
  enum class Order { None, Before, After } Anchored = Order::None;
  EFI_GUID Anchor{};              // the file of BEFORE / AFTER
  bool ScheduleOnRequest = false;  // SOR
  bool Ok() const { return Error.empty(); }
};

DepexEvaluation EvaluateDepex(std::span<const std::uint8_t> bytes, DepexPhase phase,
                              const std::function<bool(const EFI_GUID&)>& installed);

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
std::string GuidText(const EFI_GUID& guid);
// The interface name of a GUID known to Guids.h, else its text.
std::string GuidLabel(const EFI_GUID& guid);
// A GUID from its 16 bytes as stored in flash.
EFI_GUID GuidFromBytes(std::span<const std::uint8_t> bytes);
void GuidToBytes(const EFI_GUID& guid, std::uint8_t* out);

}  // namespace formats::fv
