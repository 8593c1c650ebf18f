// Calls into installed PPIs and protocols, as a scenario (its "calls") or `boardsim boot --call`
// asks for them: after a named step of a phase, or at the end of the phase, a function of an
// interface that a module installed is called by name with the arguments given as JSON, in the
// firmware's calling convention and on its stack, and what it did is recorded.
//
// This file holds what both worlds share: the functions that can be called (their interface,
// the place of the function in it, their parameters), the checks of a call as a user writes it,
// and how its arguments are laid out in memory the firmware reaches and read back afterwards.
// The PEI runner (both roads) and the DXE phase run the calls; the host builds go through the
// typed callers here, the images through the emulator's processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Base.h"

namespace boardsim::calls {

enum class Phase { Pei, Dxe };

// How one parameter is given in JSON and passed to the function.
enum class Kind {
  Value,     // a number of Width bytes ("0x..." text too)
  Boolean,   // true, false, or a number 0..255 (a BOOLEAN is a byte)
  Guid,      // EFI_GUID*: a GUID's name or registry form
  Name,      // CHAR16*: ASCII text, passed NUL-terminated
  Cell,      // a pointer to a number of Width bytes that the function may change: its value
  Bytes,     // a pointer to bytes the function reads: hex text
  Buffer,    // a pointer to bytes the function fills: {"size": N} (zero-filled) or hex text
  DataCell,  // VOID**: a pointer to a pointer to bytes (hex text) that the function may change
};

// What the function takes before its listed parameters.
enum class Implicit {
  Services,     // the PEI services pointer
  This,         // the interface itself
  SystemTable,  // the DXE system table
};

enum class Returns { Status, Value32 };

struct Param {
  const char* Name;
  Kind Pass;
  unsigned Width = 0;       // bytes of a Value or a Cell
  bool Nullable = false;    // null is a valid argument (the interface says what it does)
  const char* Sizes = "";   // a Cell: the parameter whose bytes it counts (it may not exceed them)
  size_t Limit = 0;         // a DataCell: the most bytes a buffer handed back holds
};

struct Function {
  std::string Name;          // "EFI_PEI_STALL_PPI.Stall"
  Phase InPhase;
  const EFI_GUID* Interface;  // the PPI or protocol that carries it
  unsigned Offset;            // of the function pointer in the interface, in the phase's layout
  std::vector<Implicit> Before;
  std::vector<Param> Params;
  Returns Result = Returns::Status;
  bool Smm = false;  // an SMM protocol: called inside a system management interrupt
  // The host build's caller: the function (its address), the implicit arguments, then the
  // listed ones. Null in the world that cannot call it (PEI functions in a 64-bit program).
  uint64_t (*Host)(uintptr_t function, const std::vector<uint64_t>& words) = nullptr;
};

// Every function that can be called, PEI ones first.
const std::vector<Function>& Catalogue();
const Function* FindFunction(const std::string& name);

// A checked call.
struct Request {
  const Function* Fn = nullptr;
  std::string After;        // the step it follows; "" for the end of the phase
  nlohmann::json Arguments;  // as given (an array, one item per parameter)
  size_t Index = 0;          // its place among the boot's calls
};

// The most bytes of one argument (a name, a buffer, hex data).
inline constexpr size_t kMaxArgumentBytes = 64 * 1024;
inline constexpr size_t kMaxCalls = 256;

// Checks a call as written: {"call": NAME, "args": [...], "after": STEP}. Returns "" (and fills
// *out when given) or the refusal, "key: why" ("args[2] (DataSize): ...").
std::string CheckCall(const nlohmann::json& spec, Request* out = nullptr);

// The command-line form of a call: a JSON object as above, or [STEP:]NAME[ARGS] with ARGS a
// JSON array ("PchEarlyInit:EFI_PEI_STALL_PPI.Stall[5000000]"). false with the reason.
bool CallFromText(const std::string& text, nlohmann::json* spec, std::string* error);

// The steps a call of the phase can follow: the dispatched parts of the boot description.
std::vector<std::string> StepNames(Phase phase);

// "after PchEarlyInit" or "at the end of PEI".
std::string WhenText(const Request& r);

// Memory that the called firmware reaches: host memory for the host builds, guest memory for
// the images. Alloc returns zero-filled memory of at least one byte (its address as the
// firmware sees it, 0 when there is no room); At the host's pointer to an address; Readable
// whether bytes at an address the firmware handed back can be read.
struct CallMemory {
  std::function<uint64_t(size_t)> Alloc;
  std::function<uint8_t*(uint64_t)> At;
  std::function<bool(uint64_t, size_t)> Readable;
};

// Host memory kept alive by *blocks until it is destroyed.
CallMemory HostMemory(std::vector<std::vector<uint8_t>>* blocks);

// The arguments of one call as laid out in memory.
struct Laid {
  std::vector<uint64_t> Words;    // the listed parameters as passed
  std::vector<uint64_t> Address;  // per parameter: its memory (0: none, or a null argument)
  std::vector<size_t> Bytes;      // per parameter: the bytes there (the buffer's for a DataCell)
  std::vector<uint64_t> Target;   // per DataCell: the buffer its cell first pointed to
  bool Ok = true;                 // false when memory ran out
};

// pointerBytes: 4 in PEI, 8 in DXE (a DataCell's cell).
Laid LayOut(const Request& r, const CallMemory& memory, unsigned pointerBytes);

// What the call handed back: each Cell's value, each Buffer's bytes, each DataCell's pointer
// ("as given", "another buffer", "null") and the bytes it leads to.
nlohmann::json Outputs(const Request& r, const CallMemory& memory, const Laid& laid,
                       unsigned pointerBytes);

}  // namespace boardsim::calls
