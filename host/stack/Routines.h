// Which firmware routine is running: the owner of every event of a phase.
//
// A boot is a sequence of steps (a PEI module, a platform component, a DXE driver), but what
// happens in a step is not always the step's own doing: a PPI installed by the memory code
// wakes another module's callback, which then polls the timer for half a second; a storage
// driver calls a module's PPI function, which publishes a PPI of its own. To say who did what,
// the host keeps a stack of the routines running: the runner opens one span per step, and every
// entry from the host into firmware (CallFirmware: an entry point, a notification callback, a
// PPI or protocol function) opens a span nested in the one running, closed when it returns.
// Firmware never calls firmware of another module except through the host (services and
// notifications are the foundation's and the core's; the platform's components call the
// modules' PPIs), so the stack is complete.
//
// Each span names its module and routine:
// - the routine: the name given to CallFirmware, else the symbol of its address;
// - the module: the owner registered for the routine's address (the runner registers entry
//   points; the PEI foundation and the DXE core register the notification functions and the
//   interfaces that a module installs, as owned by the module running then); else the owner of
//   an interface passed to the routine (a PPI or protocol function receives its own interface,
//   This, among its arguments); else the image that holds the routine or one of those
//   interfaces (the DXE core knows where it loaded each driver: SetImageOf); else the module of
//   the span running.
//
// Events (service calls, PPIs, HOBs, status codes, board accesses) carry the span current
// when they happened: CurrentSpan(), -1 outside any. The record of one phase:
//
//   host::stack::Routines routines([&] { return board.NowMicroseconds(); });
//   host::stack::RoutinesInUse use(&routines);
//   routines.Own(PchEarlyInitEntry, "PchEarlyInit", RoutineKind::EntryPoint);
//   { host::stack::SpanScope step("PchEarlyInit", "PchEarlyInit", RoutineKind::Module); ... }
//   for (const host::stack::Span& s : routines.Spans()) ...
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace host::stack {

enum class RoutineKind : uint8_t {
  Module,      // a step: a module dispatched (its entry point runs inside)
  Component,   // a step: a component of the platform outside the modules
  Point,       // a step: the platform installs a PPI
  EntryPoint,  // a module's entry point
  Callback,    // a notification function
  Function,    // a PPI or protocol function
};
// "entry point", "callback", "function", "module", "component", "point"
const char* ToString(RoutineKind kind);

struct Span {
  std::string Module;
  std::string Routine;
  RoutineKind Kind;
  int Parent;       // index of the enclosing span, -1 for a step
  unsigned Depth;   // 0 for a step, 1 for a routine the step's host code called, ...
  uint64_t Start;   // virtual time, microseconds
  uint64_t End;
  bool Open = true;
};

class Routines {
 public:
  explicit Routines(std::function<uint64_t()> clock = {});

  // The owner of a routine or an interface, at its address (module "": only its kind is known).
  void Own(const void* address, const std::string& module, RoutineKind kind = RoutineKind::Function);
  struct Owner {
    std::string Module;
    RoutineKind Kind;
  };
  const Owner* OwnerOf(const void* address) const;

  // Opens a span nested in the current one; returns its index.
  int Enter(const std::string& module, const std::string& routine, RoutineKind kind);
  // Closes the span and every span still open inside it (a phase end may skip their returns);
  // the enclosing span becomes current.
  void Leave(int span);
  int Current() const { return current_; }
  const std::vector<Span>& Spans() const { return spans_; }
  // The module of the current span; "" outside any.
  std::string CurrentModule() const;

  // A host routine that firmware entries pass through (a thunk into emulated code, which opens
  // the span of the routine it runs): entering it opens no span.
  void PassThrough(const void* routine) { passThrough_.insert_or_assign(routine, true); }

  // Opens the span of a firmware routine entered from the host (see above for how the module
  // is found); candidates: the pointers among the routine's arguments. -1 for a pass-through.
  int EnterFirmware(const void* routine, const char* name,
                    std::initializer_list<const void*> candidates);

  void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
  // The module of the image that holds an address, "" when none holds it.
  void SetImageOf(std::function<std::string(const void*)> imageOf) { imageOf_ = std::move(imageOf); }
  // The name of a function in such an image. A host trampoline that calls an image function
  // handed to it (a function of variable arguments needs one) is then named after that function.
  void SetNameOf(std::function<std::string(const void*)> nameOf) { nameOf_ = std::move(nameOf); }

 private:
  uint64_t Now() const { return clock_ ? clock_() : 0; }
  std::string ImageModule(const void* address) const {
    return imageOf_ && address ? imageOf_(address) : std::string();
  }
  std::function<uint64_t()> clock_;
  std::function<std::string(const void*)> imageOf_;
  std::function<std::string(const void*)> nameOf_;
  std::unordered_map<const void*, Owner> owners_;
  std::unordered_map<const void*, bool> passThrough_;
  std::vector<Span> spans_;
  int current_ = -1;
};

namespace detail {
extern Routines* gRoutines;
extern int gCurrentSpan;
}  // namespace detail

// The record in use (null: nothing is attributed).
inline Routines* ActiveRoutines() {
  return detail::gRoutines;
}
// The span running now in the record in use, -1 when none. Read on every board access.
inline int CurrentSpan() {
  return detail::gCurrentSpan;
}

// Makes routines the record in use for the scope's life.
class RoutinesInUse {
 public:
  explicit RoutinesInUse(Routines* routines);
  ~RoutinesInUse();
  RoutinesInUse(const RoutinesInUse&) = delete;
  RoutinesInUse& operator=(const RoutinesInUse&) = delete;

 private:
  Routines* previous_;
  int previousSpan_;
};

// A span for the scope's life, in the record in use (nothing without one).
class SpanScope {
 public:
  SpanScope(const std::string& module, const std::string& routine, RoutineKind kind);
  // A firmware routine entered from the host.
  SpanScope(const void* routine, const char* name, std::initializer_list<const void*> candidates);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;
  int Index() const { return span_; }

 private:
  Routines* routines_;
  int span_ = -1;
};

// "_ZN12_GLOBAL__N_119OnUsbStackInstalledEPvS0_" -> "OnUsbStackInstalled": a symbol demangled,
// without its parameter list and without the anonymous namespace, as routines are named.
std::string PlainName(const std::string& symbol);

// Registers the owner of address in the record in use, when there is one.
void Own(const void* address, const std::string& module, RoutineKind kind);
// The kind that the record in use registered for a routine; Function when none.
RoutineKind KindOf(const void* routine);
// The module of the current span, "" when none (or no record in use).
std::string CurrentModule();

}  // namespace host::stack
