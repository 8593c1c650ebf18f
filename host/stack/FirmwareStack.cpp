#include "FirmwareStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define FIRMWARE_STACK_ASAN 1
#else
#define FIRMWARE_STACK_ASAN 0
#endif

// SwitchStack(top, body, context, &frames): saves the frame pointer, stores the stack pointer
// (the end of the caller's frames) in *frames, continues on the stack ending at top (16-byte
// aligned), calls body(context) there, and returns on the caller's stack. The frame-pointer
// chain and the call-frame information lead from the new stack back to the caller.
// The program's own code: from its start to the end of its text (symbols of the linker).
extern "C" char __executable_start, etext;

extern "C" void HostStackSwitch(void* top, void (*body)(void*), void* context, void** frames);

#if defined(__x86_64__)
asm(R"(
  .text
  .globl HostStackSwitch
  .hidden HostStackSwitch
  .type HostStackSwitch, @function
HostStackSwitch:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  movq %rsp, (%rcx)
  andq $-16, %rdi
  movq %rdi, %rsp
  movq %rdx, %rdi
  callq *%rsi
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size HostStackSwitch, .-HostStackSwitch
)");
#elif defined(__i386__)
asm(R"(
  .text
  .globl HostStackSwitch
  .hidden HostStackSwitch
  .type HostStackSwitch, @function
HostStackSwitch:
  .cfi_startproc
  pushl %ebp
  .cfi_def_cfa_offset 8
  .cfi_offset %ebp, -8
  movl %esp, %ebp
  .cfi_def_cfa_register %ebp
  movl 20(%ebp), %eax
  movl %esp, (%eax)
  movl 8(%ebp), %eax
  andl $-16, %eax
  movl %eax, %esp
  subl $12, %esp
  pushl 16(%ebp)
  calll *12(%ebp)
  movl %ebp, %esp
  popl %ebp
  .cfi_def_cfa %esp, 4
  ret
  .cfi_endproc
  .size HostStackSwitch, .-HostStackSwitch
)");
#else
#error "HostStackSwitch: no stack switch for this processor"
#endif

namespace host::stack {

detail::Where detail::gWhere;

namespace {

constexpr uint8_t kPattern = 0xA5;
// Room left between a switch point and the first frame placed below it.
constexpr size_t kGap = 64;

// Released stack mappings (guard page included), kept for reuse. Plain data, so that a stack
// destroyed during the program's exit still finds it.
struct KeptMapping {
  uint8_t* Mapping;
  size_t Bytes;
};
constexpr size_t kMostKeptMappings = 4;
KeptMapping g_kept[kMostKeptMappings];
size_t g_keptCount = 0;

// One measurement in progress.
struct Active {
  uint8_t* Start;    // where its frames begin
  uint8_t* Deepest;  // the lowest byte touched so far
  size_t Index;      // its entry in uses_
};

struct State {
  FirmwareStack*& Stack = detail::gWhere.Stack;
  bool& OnFirmware = detail::gWhere.OnFirmware;
  void* HostFrames = nullptr;  // end of the host frames: host code called by firmware runs below
  void* FirmwareFrames = nullptr;  // end of the live firmware frames (while host code runs)
  // The pattern is intact below this address (the firmware may have written above it).
  uint8_t* Dirty = nullptr;
  std::vector<Active>* Measuring = nullptr;
};

State g;
std::vector<Active> g_measuring;

#if FIRMWARE_STACK_ASAN
// The bounds of the host stack, learned on the first switch away from it.
const void* g_hostBottom = nullptr;
size_t g_hostSize = 0;
#endif

uint8_t* AlignDown(void* p) {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(15));
}

// Deepest byte below limit that no longer holds the pattern (limit when none).
#if FIRMWARE_STACK_ASAN
__attribute__((no_sanitize_address))
#endif
uint8_t*
LowestTouched(uint8_t* base, uint8_t* limit) {
  uint8_t* p = base;
  while (p < limit && (reinterpret_cast<uintptr_t>(p) & 7) != 0 && *p == kPattern) ++p;
  const uint64_t word = 0x0101010101010101ull * kPattern;
  while (p + 8 <= limit && *reinterpret_cast<const uint64_t*>(p) == word) p += 8;
  while (p < limit && *p == kPattern) ++p;
  return p;
}

#if FIRMWARE_STACK_ASAN
__attribute__((no_sanitize_address))
#endif
void Fill(uint8_t* from, uint8_t* to) {
  if (from >= to) return;
#if FIRMWARE_STACK_ASAN
  // Frames left by a longjmp keep their red zones marked: the region is free now.
  __asan_unpoison_memory_region(from, size_t(to - from));
#endif
  for (uint8_t* p = from; p < to; ++p) *p = kPattern;
}

struct Crossing {
  detail::Body Body;
  void* Context;
  std::exception_ptr Error;
  void* FakeStack = nullptr;
};

// First code on the other side of a switch, and last before switching back.
void Across(void* context) {
  auto* c = static_cast<Crossing*>(context);
#if FIRMWARE_STACK_ASAN
  const void* fromBottom = nullptr;
  size_t fromSize = 0;
  __sanitizer_finish_switch_fiber(nullptr, &fromBottom, &fromSize);
  if (g.OnFirmware && g_hostBottom == nullptr) {
    g_hostBottom = fromBottom;
    g_hostSize = fromSize;
  }
#endif
  try {
    c->Body(c->Context);
  } catch (...) {
    c->Error = std::current_exception();
  }
#if FIRMWARE_STACK_ASAN
  if (g.OnFirmware)
    __sanitizer_start_switch_fiber(nullptr, g_hostBottom, g_hostSize);
  else
    __sanitizer_start_switch_fiber(nullptr, g.Stack->Base(), g.Stack->Size());
#endif
}

// Switches to the stack ending at top and runs c there; back on this stack afterwards.
void Switch(void* top, Crossing* c, void** frames, bool toFirmware) {
#if FIRMWARE_STACK_ASAN
  if (toFirmware)
    __sanitizer_start_switch_fiber(&c->FakeStack, g.Stack->Base(), g.Stack->Size());
  else
    __sanitizer_start_switch_fiber(&c->FakeStack, g_hostBottom, g_hostSize);
#else
  (void)toFirmware;
#endif
  HostStackSwitch(top, &Across, c, frames);
#if FIRMWARE_STACK_ASAN
  __sanitizer_finish_switch_fiber(c->FakeStack, nullptr, nullptr);
#endif
}

}  // namespace

// ---- FirmwareStack ----

size_t FirmwareStack::DefaultBytes() {
#if FIRMWARE_STACK_ASAN
  return 64 * 1024;
#else
  return 16 * 1024;
#endif
}

FirmwareStack::FirmwareStack(size_t bytes, uintptr_t at) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_ = (bytes + page - 1) / page * page;
  mappingBytes_ = size_ + page;
  if (at != 0) {
    void* m = mmap(reinterpret_cast<void*>(at), mappingBytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == reinterpret_cast<void*>(at)) {
      mapping_ = static_cast<uint8_t*>(m);
      mprotect(mapping_, page, PROT_NONE);
    } else if (m != MAP_FAILED) {
      munmap(m, mappingBytes_);  // a kernel without MAP_FIXED_NOREPLACE placed it elsewhere
    }
  }
  for (size_t i = 0; mapping_ == nullptr && i < g_keptCount; ++i)
    if (g_kept[i].Bytes == mappingBytes_) {
      mapping_ = g_kept[i].Mapping;
      g_kept[i] = g_kept[--g_keptCount];
      break;
    }
  if (mapping_ == nullptr) {
    void* m =
        mmap(nullptr, mappingBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      std::fprintf(stderr, "FirmwareStack: cannot map %zu bytes\n", mappingBytes_);
      std::abort();
    }
    mapping_ = static_cast<uint8_t*>(m);
    mprotect(mapping_, page, PROT_NONE);  // guard: an overflow faults instead of corrupting
  }
  base_ = mapping_ + page;
  Fill(base_, base_ + size_);
}

FirmwareStack::~FirmwareStack() {
  if (g.Stack == this) g.Stack = nullptr;
  // A few mappings are kept for the stacks of later boots: unmapping costs a TLB flush on
  // every processor, more than filling a kept region with the pattern again.
  if (g_keptCount < kMostKeptMappings)
    g_kept[g_keptCount++] = {mapping_, mappingBytes_};
  else
    munmap(mapping_, mappingBytes_);
}

std::vector<StackUse> FirmwareStack::TakeUses() {
  std::vector<StackUse> out;
  out.swap(uses_);
  return out;
}

size_t FirmwareStack::MaxBytes() const {
  size_t most = 0;
  for (const StackUse& u : uses_) most = std::max(most, u.Bytes);
  return most;
}

StackInUse::StackInUse(FirmwareStack* stack) : previous_(g.Stack) {
  g.Stack = stack;
  g.Dirty = stack ? stack->Base() : nullptr;  // filled again before its first use
  g.FirmwareFrames = nullptr;
  g_measuring.clear();
}

StackInUse::~StackInUse() {
  g.Stack = previous_;
  g.Dirty = previous_ ? previous_->Base() : nullptr;
  g.FirmwareFrames = nullptr;
  g_measuring.clear();
}

namespace {

std::string LookUpRoutineName(const void* routine) {
  Dl_info info{};
  if (dladdr(routine, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == routine) {
    int status = 0;
    char* text = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && text ? text : info.dli_sname;
    std::free(text);
    const size_t paren = name.find('(');
    return paren == std::string::npos ? name : name.substr(0, paren);
  }
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(routine)));
  return text;
}

}  // namespace

std::string RoutineName(const void* routine) {
  // A routine of the program itself keeps its name for the life of the process: looked up in
  // the symbol table (a linear search) once. Routines of loaded objects, whose addresses a
  // later object may reuse, are looked up every time.
  static std::mutex mutex;
  static std::unordered_map<const void*, std::string> programNames;
  const auto at = reinterpret_cast<uintptr_t>(routine);
  const bool inProgram = at >= reinterpret_cast<uintptr_t>(&__executable_start) &&
                         at < reinterpret_cast<uintptr_t>(&etext);
  if (inProgram) {
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto known = programNames.find(routine); known != programNames.end())
      return known->second;
  }
  std::string name = LookUpRoutineName(routine);
  if (inProgram) {
    std::lock_guard<std::mutex> lock(mutex);
    programNames.emplace(routine, name);
  }
  return name;
}

SwitchState SaveSwitchState() {
  SwitchState s{};
  s.Opaque[0] = g.Stack;
  s.Opaque[1] = reinterpret_cast<const void*>(uintptr_t(g.OnFirmware));
  s.Opaque[2] = g.HostFrames;
  s.Opaque[3] = g.FirmwareFrames;
  s.Opaque[4] = reinterpret_cast<const void*>(uintptr_t(g_measuring.size()));
  return s;
}

void RestoreSwitchState(const SwitchState& s) {
  g.Stack = static_cast<FirmwareStack*>(const_cast<void*>(s.Opaque[0]));
  g.OnFirmware = uintptr_t(s.Opaque[1]) != 0;
  g.HostFrames = const_cast<void*>(s.Opaque[2]);
  g.FirmwareFrames = const_cast<void*>(s.Opaque[3]);
  const size_t measuring = uintptr_t(s.Opaque[4]);
  if (g.Stack == nullptr) return;
  // Measurements that a jump abandoned end where they got to.
  while (g_measuring.size() > measuring) {
    const Active a = g_measuring.back();
    g_measuring.pop_back();
    uint8_t* deepest = std::min(a.Deepest, LowestTouched(g.Stack->Base(), a.Start));
    if (a.Index < g.Stack->uses_.size())
      g.Stack->uses_[a.Index].Bytes =
          std::max(g.Stack->uses_[a.Index].Bytes, size_t(a.Start - deepest));
    if (!g_measuring.empty())
      g_measuring.back().Deepest = std::min(g_measuring.back().Deepest, deepest);
  }
  g.Dirty = g.Stack->Base();
}

namespace detail {

namespace {

// Runs body on the firmware stack from start down; returns the lowest byte it touched.
uint8_t* Measure(uint8_t* start, Body body, void* context, std::exception_ptr* error) {
  FirmwareStack& s = *g.Stack;
  Fill(std::min(g.Dirty, start), start);
  Crossing c{body, context, nullptr};
  void* const outerHost = g.HostFrames;
  g.OnFirmware = true;
  // The switch records where the host frames end, for host code that the firmware calls.
  Switch(start, &c, &g.HostFrames, true);
  g.OnFirmware = false;
  g.HostFrames = outerHost;
  uint8_t* lowest = LowestTouched(s.Base(), start);
  g.Dirty = lowest;
  *error = c.Error;
  return lowest;
}

}  // namespace

void RunOnFirmware(const char* name, Body body, void* context, Body emptyBody, void* emptyContext) {
  FirmwareStack& s = *g.Stack;
  // Nested below live firmware frames, or from the top of the region.
  uint8_t* start = g.FirmwareFrames ? AlignDown(static_cast<uint8_t*>(g.FirmwareFrames) - kGap)
                                    : AlignDown(s.Top());
  if (!g_measuring.empty()) {
    // What the outer call touched below here so far counts for it before it is refilled.
    Active& outer = g_measuring.back();
    outer.Deepest = std::min(outer.Deepest, LowestTouched(s.Base(), start));
  }
  // The host's frames on the way in, measured on an empty routine.
  std::exception_ptr ignored;
  void* const savedFirmware = g.FirmwareFrames;
  // Twice: the first call through a path may bind symbols lazily, on this stack.
  size_t overhead = size_t(start - Measure(start, emptyBody, emptyContext, &ignored));
  overhead = std::min(overhead, size_t(start - Measure(start, emptyBody, emptyContext, &ignored)));
  const size_t routineFrame = sizeof(void*);  // the empty routine's return address is its own

  const size_t index = s.uses_.size();
  s.uses_.push_back({name, 0, unsigned(g_measuring.size())});
  g_measuring.push_back({start, start, index});
  std::exception_ptr error;
  uint8_t* lowest = Measure(start, body, context, &error);
  g.FirmwareFrames = savedFirmware;
  Active a = g_measuring.back();
  g_measuring.pop_back();
  lowest = std::min(lowest, a.Deepest);
  const size_t used = size_t(start - lowest);
  const size_t hostPart = overhead > routineFrame ? overhead - routineFrame : 0;
  s.uses_[index].Bytes = used > hostPart ? used - hostPart : 0;
  if (!g_measuring.empty())
    g_measuring.back().Deepest = std::min(g_measuring.back().Deepest, lowest);
  if (error) std::rethrow_exception(error);
}

void RunOnHost(Body body, void* context) {
  Crossing c{body, context, nullptr};
  void* const outerFirmware = g.FirmwareFrames;
  g.OnFirmware = false;
  // Host code continues below the host frames that called into firmware; the switch records
  // where the live firmware frames end, for firmware that this host code calls in turn.
  Switch(AlignDown(static_cast<uint8_t*>(g.HostFrames) - kGap), &c, &g.FirmwareFrames, false);
  g.OnFirmware = true;
  g.FirmwareFrames = outerFirmware;
  if (c.Error) std::rethrow_exception(c.Error);
}

}  // namespace detail

}  // namespace host::stack
