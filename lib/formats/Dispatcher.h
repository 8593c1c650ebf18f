// The dispatcher of a PI foundation, over any database of installed interfaces: the PEI
// foundation runs it on its PPIs, the DXE core on its protocols.
//
// Entries are dispatched when their dependency expression is satisfied by what is installed so
// far, the first ready one in list (volume) order, and the expressions are evaluated again
// after each dispatch (which may install more), until none is ready. An entry marked
// AtDispatchEnd (the PEI core's hand-over at the end of PEI) is dispatched only when no other
// entry is ready. In DXE, a driver whose expression is BEFORE or AFTER a file runs right before
// or after that file, and an SOR driver waits for a Schedule request, which no one makes here.
// An expression that is malformed, or has an opcode its phase does not know, is refused: the
// entry is never dispatched and the report says why. Every entry that did not run is reported
// with its expression and what it lacked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Base.h"
#include "Depex.h"

namespace formats::fv {

struct DispatchEntry {
  std::string Name;
  EFI_GUID FileGuid{};             // what BEFORE and AFTER name; zero for a platform part
  std::vector<std::uint8_t> Depex;  // empty: no expression, ready at once
  bool AtDispatchEnd = false;
  // False for a file that is considered like any other but that nothing here can run (a module
  // of another system, found in a volume the board adds): when its expression is satisfied it
  // is reported as ready but not run, and it installs nothing.
  bool Runnable = true;
};

// Why an entry ran.
struct DispatchReason {
  enum class Kind { Expression, Before, After, DispatchEnd } Why = Kind::Expression;
  std::string Depex;               // the expression's text ("TRUE" when the entry has none)
  std::vector<EFI_GUID> SatisfiedBy;  // the installed interfaces it asked for
  std::string Anchor;              // the entry it ran before or after
  std::string Text() const;        // "EFI_PEI_READ_ONLY_VARIABLE2_PPI: satisfied by ..."
};

struct NotDispatched {
  std::size_t Entry = 0;
  std::string Depex;             // the expression's text, or "" when it was refused
  std::vector<EFI_GUID> Lacked;  // the interfaces it asked for that were not installed
  std::string Why;               // in words
};

struct DispatchReport {
  std::vector<std::size_t> Order;  // the entries in the order they ran
  std::vector<NotDispatched> Left;  // in list order
  bool Ended = false;               // a run ended the phase
};

// installed(guid): is an interface of this GUID installed (and visible) now.
// run(entry, reason): runs the entry; returns false when it ended the phase (nothing more runs).
DispatchReport Dispatch(const std::vector<DispatchEntry>& entries, DepexPhase phase,
                        const std::function<bool(const EFI_GUID&)>& installed,
                        const std::function<bool(std::size_t, const DispatchReason&)>& run);

}  // namespace formats::fv
