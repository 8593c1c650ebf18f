/*
 * Keeps a record of the routines running as a tree of spans held in one vector: Enter appends a
 * span as a child of the current one and Leave closes it, with any span opened after it, and makes
 * its parent current again. While a record is in use, detail::gRoutines points to it and
 * detail::gCurrentSpan mirrors its current span, so CurrentSpan() needs only one load.
 * EnterFirmware picks a span's module through a fallback order before calling Enter. RoutinesInUse
 * and SpanScope set and undo this state for a scope's life.
 */
#include "Routines.h"

#include <cxxabi.h>

#include <cstdlib>

#include "FirmwareStack.h"

namespace host::stack {

namespace detail {
Routines* gRoutines = nullptr;
// Changed by Enter and Leave only while their record is the one in use; RoutinesInUse sets it when
// a record is installed and puts the old value back.
int gCurrentSpan = -1;
}  // namespace detail

const char* ToString(RoutineKind kind) {
  switch (kind) {
    case RoutineKind::Module:
      return "module";
    case RoutineKind::Component:
      return "component";
    case RoutineKind::Point:
      return "point";
    case RoutineKind::EntryPoint:
      return "entry point";
    case RoutineKind::Callback:
      return "callback";
    case RoutineKind::Function:
      return "function";
  }
  return "?";
}

Routines::Routines(std::function<uint64_t()> clock) : clock_(std::move(clock)) {}

void Routines::Own(const void* address, const std::string& module, RoutineKind kind) {
  if (address == nullptr) return;
  owners_.insert_or_assign(address, Owner{module, kind});
}

const Routines::Owner* Routines::OwnerOf(const void* address) const {
  const auto found = owners_.find(address);
  return found == owners_.end() ? nullptr : &found->second;
}

int Routines::Enter(const std::string& module, const std::string& routine, RoutineKind kind) {
  // A span opened inside one at depth 2 gets depth 3; with no current span it is a step at depth
  // 0.
  const unsigned depth = current_ < 0 ? 0 : spans_[size_t(current_)].Depth + 1;
  const uint64_t now = Now();
  // End starts equal to Start; Leave overwrites it with the closing time.
  spans_.push_back({module, routine, kind, current_, depth, now, now});
  current_ = int(spans_.size() - 1);
  if (detail::gRoutines == this) detail::gCurrentSpan = current_;
  return current_;
}

void Routines::Leave(int span) {
  if (span < 0 || size_t(span) >= spans_.size()) return;
  const uint64_t now = Now();
  // Spans are only appended, so every span after this one was opened while it was open; each one
  // still open is closed here with the same time, so a skipped return cannot leave a span open.
  for (size_t i = size_t(span); i < spans_.size(); ++i)
    if (spans_[i].Open) {
      spans_[i].Open = false;
      spans_[i].End = now;
    }
  current_ = spans_[size_t(span)].Parent;
  if (detail::gRoutines == this) detail::gCurrentSpan = current_;
}

std::string Routines::CurrentModule() const {
  return current_ < 0 ? std::string() : spans_[size_t(current_)].Module;
}

int Routines::EnterFirmware(const void* routine, const char* name,
                            std::initializer_list<const void*> candidates) {
  // -1 makes SpanScope's destructor skip Leave, so the pass-through leaves no trace in the record.
  if (passThrough_.contains(routine)) return -1;
  std::string module;
  RoutineKind kind = RoutineKind::Function;
  if (const Owner* o = OwnerOf(routine)) {
    module = o->Module;
    kind = o->Kind;
  }
  // An owner registered with an empty module still supplies its kind; only the module is searched
  // further.
  if (module.empty()) {
    for (const void* c : candidates)
      if (const Owner* owner = OwnerOf(c); owner && module.empty()) module = owner->Module;
    if (module.empty()) module = ImageModule(routine);
    std::string named = name ? std::string(name) : RoutineName(routine);
    for (const void* c : candidates)
      if (module.empty() && c != nullptr) {
        module = ImageModule(c);
        // The name is replaced only when a candidate's image supplied the module, not when the
        // routine's own image did.
        if (!module.empty() && nameOf_) named = nameOf_(c);  // a trampoline into the image
      }
    if (module.empty()) module = CurrentModule();
    return Enter(module, named, kind);
  }
  return Enter(module, name ? std::string(name) : RoutineName(routine), kind);
}

RoutinesInUse::RoutinesInUse(Routines* routines)
    : previous_(detail::gRoutines), previousSpan_(detail::gCurrentSpan) {
  detail::gRoutines = routines;
  detail::gCurrentSpan = routines ? routines->Current() : -1;
}

RoutinesInUse::~RoutinesInUse() {
  detail::gRoutines = previous_;
  detail::gCurrentSpan = previousSpan_;
}

SpanScope::SpanScope(const std::string& module, const std::string& routine, RoutineKind kind)
    : routines_(detail::gRoutines) {
  if (routines_) span_ = routines_->Enter(module, routine, kind);
}

SpanScope::SpanScope(const void* routine, const char* name,
                     std::initializer_list<const void*> candidates)
    : routines_(detail::gRoutines) {
  if (routines_) span_ = routines_->EnterFirmware(routine, name, candidates);
}

SpanScope::~SpanScope() {
  if (routines_ && span_ >= 0) routines_->Leave(span_);
}

void Own(const void* address, const std::string& module, RoutineKind kind) {
  if (detail::gRoutines) detail::gRoutines->Own(address, module, kind);
}

std::string PlainName(const std::string& symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && text != nullptr ? text : symbol;
  std::free(text);
  // Every occurrence is removed before the search for '(' below; otherwise that search would stop
  // at this prefix's own parenthesis.
  for (const std::string anonymous = "(anonymous namespace)::";;) {
    const size_t at = name.find(anonymous);
    if (at == std::string::npos) break;
    name.erase(at, anonymous.size());
  }
  if (const size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
  return name;
}

RoutineKind KindOf(const void* routine) {
  const Routines::Owner* o = detail::gRoutines ? detail::gRoutines->OwnerOf(routine) : nullptr;
  return o ? o->Kind : RoutineKind::Function;
}

std::string CurrentModule() {
  return detail::gRoutines ? detail::gRoutines->CurrentModule() : std::string();
}

}  // namespace host::stack
