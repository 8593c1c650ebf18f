/*
 * Converts dependency-expression bytes to and from DepexOp lists, renders them as infix text, and
 * evaluates them. EncodeDepex writes each opcode byte, and for PUSH, BEFORE and AFTER it follows
 * the opcode with 16 little-endian GUID bytes. DecodeDepex walks the bytes with a stack of text
 * operands and rejects malformed or phase-forbidden input with a message naming the byte offset.
 * EvaluateDepex runs DecodeDepex first. Only on success does it walk the same bytes again with a
 * stack of booleans, relying on the first pass for every bounds and stack-depth check.
 */
#include "Depex.h"

#include <cstdio>

#include "FfsFormat.h"
#include "Guids.h"

namespace formats::fv {

namespace {

constexpr std::size_t GuidSize = 16;

// Formats an offset for error messages; for example, 17 becomes "byte 17".
std::string At(std::size_t offset) {
  char text[32];
  std::snprintf(text, sizeof(text), "byte %zu", offset);
  return text;
}

struct Operand {
  std::string Text;
  bool Compound = false;  // needs parentheses inside a larger expression
};

// Only compound operands get parentheses. PUSH A PUSH B AND NOT gives "NOT (A AND B)", while NOT
// of a bare A gives "NOT A".
std::string Wrapped(const Operand& o) {
  return o.Compound ? "(" + o.Text + ")" : o.Text;
}

// nullptr marks a byte that is not an opcode, which DecodeDepex reports as an error.
const char* OpcodeName(std::uint8_t op) {
  switch (op) {
    case EFI_DEP_BEFORE:
      return "BEFORE";
    case EFI_DEP_AFTER:
      return "AFTER";
    case EFI_DEP_PUSH:
      return "PUSH";
    case EFI_DEP_AND:
      return "AND";
    case EFI_DEP_OR:
      return "OR";
    case EFI_DEP_NOT:
      return "NOT";
    case EFI_DEP_TRUE:
      return "TRUE";
    case EFI_DEP_FALSE:
      return "FALSE";
    case EFI_DEP_END:
      return "END";
    case EFI_DEP_SOR:
      return "SOR";
    default:
      return nullptr;
  }
}

}  // namespace

std::string GuidText(const EFI_GUID& g) {
  char text[40];
  // The result is 36 characters, which with the terminator fit in text[40]. The first two Data4
  // bytes form the fourth group and the last six form the fifth.
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string GuidLabel(const EFI_GUID& guid) {
  const char* name = GuidName(guid);
  return name != nullptr ? name : GuidText(guid);
}

EFI_GUID GuidFromBytes(std::span<const std::uint8_t> b) {
  EFI_GUID g{};
  // Reads b[0] through b[15] in little-endian order, so the caller must supply 16 bytes. For
  // example, bytes 01 02 03 04 give Data1 0x04030201, and Data4 is copied byte for byte.
  g.Data1 = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
            (std::uint32_t(b[3]) << 24);
  g.Data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  g.Data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

void GuidToBytes(const EFI_GUID& g, std::uint8_t* out) {
  // The inverse of GuidFromBytes: the same little-endian layout is written to out, which needs
  // room for 16 bytes.
  for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(g.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[4 + i] = std::uint8_t(g.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[6 + i] = std::uint8_t(g.Data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = g.Data4[i];
}

std::vector<std::uint8_t> EncodeDepex(std::span<const DepexOp> ops) {
  std::vector<std::uint8_t> bytes;
  for (const DepexOp& op : ops) {
    bytes.push_back(op.Opcode);
    // Only these three opcodes carry a GUID. Any other opcode byte, valid or not, is written
    // alone.
    if (op.Opcode == EFI_DEP_PUSH || op.Opcode == EFI_DEP_BEFORE || op.Opcode == EFI_DEP_AFTER) {
      std::uint8_t guid[GuidSize];
      GuidToBytes(op.Guid, guid);
      bytes.insert(bytes.end(), guid, guid + GuidSize);
    }
  }
  return bytes;
}

DecodedDepex DecodeDepex(std::span<const std::uint8_t> bytes, DepexPhase phase) {
  std::vector<Operand> stack;
  std::string prefix;  // "SOR " or the BEFORE/AFTER form
  const bool dxe = phase == DepexPhase::Dxe;
  std::size_t at = 0;
  // A failed decode has an empty Text and the message in Error, which is what Ok() tests.
  auto fail = [](std::string message) { return DecodedDepex{{}, std::move(message)}; };
  while (at < bytes.size()) {
    const std::uint8_t op = bytes[at];
    const char* name = OpcodeName(op);
    if (name == nullptr) {
      char text[64];
      std::snprintf(text, sizeof(text), "opcode 0x%02X at %s is not a depex opcode", op,
                    At(at).c_str());
      return fail(text);
    }
    const bool dxeOnly = op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER || op == EFI_DEP_SOR;
    // BEFORE, AFTER and SOR are rejected for PEI before any other check.
    if (dxeOnly && !dxe) return fail(std::string(name) + " at " + At(at) + " is DXE-only");
    if (op == EFI_DEP_PUSH || op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER) {
      // Counts the bytes after the opcode; at < size here, so the subtraction cannot underflow.
      // For example, a 10-byte input with PUSH at 0 leaves 9 bytes, so the GUID is cut off.
      if (bytes.size() - at - 1 < GuidSize) {
        return fail(std::string(name) + " at " + At(at) + ": the GUID is cut off");
      }
      const std::string label = GuidLabel(GuidFromBytes(bytes.subspan(at + 1, GuidSize)));
      if (op == EFI_DEP_PUSH) {
        stack.push_back({label, false});
      } else {
        // BEFORE and AFTER must sit at byte 0. Together with the END checks, that leaves BEFORE or
        // AFTER, its GUID and END as the only valid form.
        if (at != 0) return fail(std::string(name) + " at " + At(at) + " is not the only opcode");
        prefix = std::string(name) + " " + label;
      }
      // Steps over the opcode and its GUID; continue skips the ++at below.
      at += 1 + GuidSize;
      continue;
    }
    switch (op) {
      case EFI_DEP_SOR:
        if (at != 0) return fail("SOR at " + At(at) + " is not the first opcode");
        prefix = "SOR ";
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        stack.push_back({name, false});
        break;
      case EFI_DEP_NOT:
        if (stack.empty()) return fail("NOT at " + At(at) + " has no operand");
        // NOT replaces the top operand in place and marks it compound, so a later AND or OR wraps
        // it in parentheses.
        stack.back() = {"NOT " + Wrapped(stack.back()), true};
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        if (stack.size() < 2)
          return fail(std::string(name) + " at " + At(at) + " needs two operands");
        // In postfix order the top of the stack is the right operand, so PUSH A PUSH B OR gives "A
        // OR B".
        const Operand right = stack.back();
        stack.pop_back();
        stack.back() = {Wrapped(stack.back()) + " " + name + " " + Wrapped(right), true};
        break;
      }
      case EFI_DEP_END: {
        // END must be the last byte.
        if (at + 1 != bytes.size()) return fail("bytes follow END at " + At(at));
        // Any prefix other than "SOR " can only have come from BEFORE or AFTER.
        const bool beforeAfter = !prefix.empty() && prefix != "SOR ";
        if (beforeAfter) {
          if (!stack.empty()) return fail("BEFORE or AFTER is followed by more than END");
          return DecodedDepex{prefix, {}};
        }
        // SOR still needs exactly one value; for example, SOR PUSH A END gives "SOR A".
        if (stack.size() != 1) {
          return fail("END at " + At(at) + " leaves " + std::to_string(stack.size()) +
                      " values on the stack, not 1");
        }
        return DecodedDepex{prefix + stack.back().Text, {}};
      }
      default:
        break;
    }
    ++at;
  }
  // Reached when the bytes run out without an END, including on empty input.
  return fail("no END");
}

DepexEvaluation EvaluateDepex(std::span<const std::uint8_t> bytes, DepexPhase phase,
                              const std::function<bool(const EFI_GUID&)>& installed) {
  DepexEvaluation e;
  // Decoding first guarantees what the walk below does not check: every GUID lies in bounds, every
  // operator has its operands, and END is last.
  const DecodedDepex decoded = DecodeDepex(bytes, phase);
  if (!decoded.Ok()) {
    e.Error = decoded.Error;
    return e;
  }
  e.Text = decoded.Text;
  // The expression is well formed: every operator has its operands and END leaves one value.
  std::vector<bool> stack;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const std::uint8_t op = bytes[at];
    if (op == EFI_DEP_PUSH || op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER) {
      const EFI_GUID guid = GuidFromBytes(bytes.subspan(at + 1, GuidSize));
      // Skips the GUID; the loop's ++at then moves past the opcode.
      at += GuidSize;
      if (op != EFI_DEP_PUSH) {
        e.Anchored = op == EFI_DEP_BEFORE ? DepexEvaluation::Order::Before
                                          : DepexEvaluation::Order::After;
        e.Anchor = guid;
        continue;
      }
      // installed is called once per PUSH, in byte order, so a GUID pushed twice is looked up and
      // listed twice.
      const bool there = installed(guid);
      (there ? e.Present : e.Absent).push_back(guid);
      stack.push_back(there);
      continue;
    }
    switch (op) {
      case EFI_DEP_SOR:
        e.ScheduleOnRequest = true;
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        stack.push_back(op == EFI_DEP_TRUE);
        break;
      case EFI_DEP_NOT:
        stack.back() = !stack.back();
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        const bool right = stack.back();
        stack.pop_back();
        stack.back() = op == EFI_DEP_AND ? (stack.back() && right) : (stack.back() || right);
        break;
      }
      default:  // END
        break;
    }
  }
  // BEFORE, AFTER and SOR expressions are never Satisfied here. A BEFORE or AFTER expression
  // leaves an empty stack, and an SOR expression is excluded even when its value is true.
  e.Satisfied = e.Anchored == DepexEvaluation::Order::None && !e.ScheduleOnRequest &&
                stack.size() == 1 && stack.back();
  return e;
}

}  // namespace formats::fv
