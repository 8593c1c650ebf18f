// Firmware code on a stack of its own, with its stack use measured.
//
// PEI modules run on a few kilobytes of temporary RAM, so how deep their stack goes matters.
// While a FirmwareStack is in use, every call from the host into firmware (an entry point, a
// notification callback, a protocol function) runs on that stack, and every call from firmware
// back into the host (a service, a hardware primitive of the board) runs on the host stack
// again. The firmware stack thus holds only firmware frames: the region below the starting
// point is filled with a pattern, and after the call the deepest byte no longer holding the
// pattern gives the routine's depth.
//
//   host::stack::FirmwareStack stack;
//   host::stack::StackInUse use(&stack);
//   EFI_STATUS s = host::stack::CallFirmware("PchEarlyInitEntry", entry, handle, services);
//   for (const host::stack::StackUse& u : stack.TakeUses()) ... u.Name, u.Bytes ...
//
// The host side marks the firmware's way back in: table entries as HostEntry<Function>::Call,
// other entry functions with OnHostStack. Without a stack in use, all of this calls straight
// through, on the caller's stack.
//
// A call nested inside firmware (a callback that a PPI installation fires) runs below the
// frames of the firmware that made it, as it would on the real stack; it is measured on its
// own, and its depth counts towards the outer call's as well.
//
// Leaving by longjmp from host code back to a host frame above the firmware call is allowed
// (the switch state is restored by the caller with SaveSwitchState/RestoreSwitchState). An
// exception thrown by host code on the host stack is carried across each stack switch (caught
// on one side and thrown again on the other), so it unwinds the firmware frames in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Base.h"
#include "Routines.h"

namespace host::stack {

struct StackUse {
  std::string Name;  // the routine called
  size_t Bytes;      // its deepest stack use, nested calls included
  unsigned Depth;    // 0 for a call from the host, 1 for a call nested in one, ...
};

class FirmwareStack {
 public:
  // bytes: the usable region (a guard page below it stops an overflow). at: where the mapping
  // (guard page first) should lie, so that addresses on the stack are the same every run; taken
  // when free, otherwise the stack goes wherever the system puts it.
  explicit FirmwareStack(size_t bytes = DefaultBytes(), uintptr_t at = 0);
  ~FirmwareStack();
  FirmwareStack(const FirmwareStack&) = delete;
  FirmwareStack& operator=(const FirmwareStack&) = delete;

  size_t Size() const { return size_; }
  // The measurements since the last TakeUses, in the order the calls started.
  std::vector<StackUse> TakeUses();
  const std::vector<StackUse>& Uses() const { return uses_; }
  // The deepest use of any call since the last TakeUses.
  size_t MaxBytes() const;

  // 64 KiB where the sanitizers inflate frames, 16 KiB otherwise.
  static size_t DefaultBytes();

  // ---- Used by CallFirmware ----
  uint8_t* Base() const { return base_; }
  uint8_t* Top() const { return base_ + size_; }
  // The largest region DefaultBytes() gives, guard page included: what a fixed place must hold.
  static constexpr size_t kMostMappingBytes = 64 * 1024 + 4096;
  std::vector<StackUse> uses_;

 private:
  uint8_t* mapping_ = nullptr;
  size_t mappingBytes_ = 0;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

// Makes firmware calls run on stack (nullptr: on the caller's stack) for the scope's life.
class StackInUse {
 public:
  explicit StackInUse(FirmwareStack* stack);
  ~StackInUse();
  StackInUse(const StackInUse&) = delete;
  StackInUse& operator=(const StackInUse&) = delete;

 private:
  FirmwareStack* previous_;
};

namespace detail {
// Which stack is in use, and whether firmware code runs on it now. Read on every call between
// host and firmware (every board access), so the checks below are inline.
struct Where {
  FirmwareStack* Stack = nullptr;
  bool OnFirmware = false;
};
extern Where gWhere;
}  // namespace detail

inline FirmwareStack* CurrentStack() {
  return detail::gWhere.Stack;
}
// True while firmware code runs on the firmware stack (not inside host code it called).
inline bool OnFirmwareStack() {
  return detail::gWhere.Stack != nullptr && detail::gWhere.OnFirmware;
}

// A name for a routine's address: its symbol, demangled, without its parameter list, when the
// executable exports it; otherwise its address in hexadecimal.
std::string RoutineName(const void* routine);

// What a longjmp may skip: saved before the setjmp, restored after a jump to it.
struct SwitchState {
  const void* Opaque[6];
};
SwitchState SaveSwitchState();
void RestoreSwitchState(const SwitchState& state);

namespace detail {

using Body = void (*)(void* context);
// Runs body(context) on the firmware stack, measures it as name; returns the bytes that the
// host's own frames between the switch and the routine took (measured before, subtracted).
void RunOnFirmware(const char* name, Body body, void* context, Body emptyBody, void* emptyContext);
void RunOnHost(Body body, void* context);

template <class R, class... P>
R EFIAPI EmptyRoutine(P...) {
  if constexpr (!std::is_void_v<R>) return R{};
}

template <class R, class... P>
struct FirmwareCall {
  R(EFIAPI* Routine)(P...);
  std::tuple<P...>* Arguments;
  std::conditional_t<std::is_void_v<R>, char, R> Result{};

  static void Run(void* context) {
    auto* self = static_cast<FirmwareCall*>(context);
    std::apply(
        [self](P... p) {
          if constexpr (std::is_void_v<R>)
            self->Routine(p...);
          else
            self->Result = self->Routine(p...);
        },
        *self->Arguments);
  }
};

}  // namespace detail

namespace detail {
// The argument as an address when it is a pointer (an interface, a function), else null.
template <class A>
const void* AsAddress(const A& a) {
  if constexpr (std::is_pointer_v<std::decay_t<A>>)
    return reinterpret_cast<const void*>(a);
  else
    return nullptr;
}
}  // namespace detail

// Calls a firmware routine with args: on the firmware stack while one is in use (measured as
// name, or as the routine's symbol when name is null), directly otherwise. The call is a span of
// the routine record in use (Routines.h), named likewise.
template <class R, class... P, class... A>
R CallFirmware(const char* name, R(EFIAPI* routine)(P...), A&&... args) {
  SpanScope span(reinterpret_cast<const void*>(routine), name, {detail::AsAddress(args)...});
  if (CurrentStack() == nullptr || OnFirmwareStack()) return routine(std::forward<A>(args)...);
  std::tuple<P...> arguments(std::forward<A>(args)...);
  detail::FirmwareCall<R, P...> call{routine, &arguments};
  // The same way in, to an empty routine: the host's frames on the way, subtracted.
  detail::FirmwareCall<R, P...> empty{&detail::EmptyRoutine<R, P...>, &arguments};
  const std::string label =
      name ? std::string(name) : RoutineName(reinterpret_cast<const void*>(routine));
  detail::RunOnFirmware(label.c_str(), &detail::FirmwareCall<R, P...>::Run, &call,
                        &detail::FirmwareCall<R, P...>::Run, &empty);
  if constexpr (!std::is_void_v<R>) return call.Result;
}

// Runs f on the host stack when firmware code on the firmware stack called it; directly
// otherwise. Returns what f returns.
template <class F>
decltype(auto) OnHostStack(F&& f) {
  using R = decltype(f());
  if (!OnFirmwareStack()) return f();
  if constexpr (std::is_void_v<R>) {
    detail::RunOnHost([](void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(); }, &f);
  } else {
    struct Box {
      std::remove_reference_t<F>* Fn;
      std::conditional_t<std::is_reference_v<R>, std::remove_reference_t<R>*, R> Value{};
    } box{&f};
    detail::RunOnHost(
        [](void* c) {
          auto* b = static_cast<Box*>(c);
          if constexpr (std::is_reference_v<R>)
            b->Value = &(*b->Fn)();
          else
            b->Value = (*b->Fn)();
        },
        &box);
    if constexpr (std::is_reference_v<R>)
      return static_cast<R>(*box.Value);
    else
      return box.Value;
  }
}

// HostEntry<Function>::Call: Function (an EFIAPI function of the host that firmware calls
// through a table) entered on the host stack.
template <auto Function>
struct HostEntry;
template <class R, class... P, R(EFIAPI* Function)(P...)>
struct HostEntry<Function> {
  static R EFIAPI Call(P... p) {
    return OnHostStack([&]() -> R { return Function(p...); });
  }
};

}  // namespace host::stack
