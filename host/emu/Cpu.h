// The processor that runs firmware images: an x86 emulator (IA32 for PEI modules, x86-64 for
// DXE drivers) over the guest memory, wired to the virtual board the backend has attached.
//
// - IN and OUT reach the board's I/O space; loads and stores outside guest memory (below
//   4 GiB) reach its memory space (device registers, the configuration window); RDMSR, CPUID
//   and RDTSC reach its MSRs, processor identification and time stamp. HLT is the processor
//   stopping for good (a dead loop).
// - Trap stubs: an address that a services table or interface holds in place of a function.
//   When the image calls it, the emulator stops there, the host handler runs with the
//   arguments of the call (cdecl on IA32, the Microsoft x64 convention on X64), its result goes
//   to EAX (EDX:EAX for 64-bit results on IA32) or RAX, and the image continues after its call.
// - Call runs image code from the host (an entry point, a notification, an interface
//   function) and returns its result. A handler may call image code again: the calls nest.
// - A write that resets, sleeps or powers off the board, and HLT, end the phase: the backend's
//   phase-end handler runs (the harness unwinds to itself), as it does for host builds. It runs
//   from the host side of the emulator, never inside the emulator's own callbacks.
//
// Counters: the instructions executed, and the stack's high-water mark (GuestMemory).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "GuestMemory.h"

struct uc_struct;

namespace host::emu {

class Cpu {
 public:
  enum class Mode { Ia32, X64 };
  using TrapHandler = std::function<uint64_t(Cpu&)>;

  Cpu(Mode mode, GuestMemory& memory);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  bool Ok() const { return uc_ != nullptr; }
  const std::string& Error() const { return error_; }
  Mode GetMode() const { return mode_; }
  unsigned PointerSize() const { return mode_ == Mode::Ia32 ? 4 : 8; }
  GuestMemory& Memory() { return memory_; }

  // A stub address that runs handler when image code calls it. The name is for messages.
  uint64_t AddTrap(const std::string& name, TrapHandler handler);
  // Inside a handler: argument i of the trapped call. IA32: the i-th 32-bit stack slot (a
  // 64-bit argument takes two); X64: the i-th argument (RCX, RDX, R8, R9, then the stack).
  uint64_t Arg(unsigned i) const;
  // IA32: slots i and i+1 as one 64-bit value; X64: Arg(i).
  uint64_t Arg64(unsigned i) const;
  // Inside a handler's after-work: replaces the result the handler returns.
  void SetResult(uint64_t value) { result_ = value; }
  uint64_t Result() const { return result_; }
  // The name of the trap being handled (for messages).
  const std::string& TrapName() const;
  // Inside a handler: the address the image passed for size bytes it lets the host read or
  // write, when that memory is guest memory (or the address is 0); otherwise the call is a
  // fault of the image: the processor stops (a dead loop, with Fault() naming the trap).
  uint64_t Checked(uint64_t address, uint64_t size, const char* what);
  // Stops the processor on a fault of the image; ends the phase.
  [[noreturn]] void FaultStop(const std::string& why);

  // Runs the function at address with the arguments (IA32: 32-bit stack slots, pushed right to
  // left; X64: by the Microsoft x64 convention) until it returns; its result.
  uint64_t Call(uint64_t function, const std::vector<uint64_t>& args);
  // Names the image function at an address (its module and routine; false when no image holds
  // it): each Call is then a span of the routine record in use (host/stack/Routines.h).
  using RoutineNamer = std::function<bool(uint64_t, std::string* module, std::string* routine)>;
  void SetRoutineNamer(RoutineNamer namer) { namer_ = std::move(namer); }

  uint64_t Instructions() const { return instructions_; }
  // What stopped the processor on a fault (an unmapped access, an invalid instruction);
  // empty when none did.
  const std::string& Fault() const { return fault_; }
  // After a phase ended inside image code: forgets the calls in progress.
  void AbandonCalls() { depth_ = 0; }

 private:
  RoutineNamer namer_;
  enum class Event { None, Trap, Return, Rdmsr, Rdtsc, Wrmsr, Halt, PhaseEnd };
  struct Trap {
    std::string Name;
    TrapHandler Handler;
  };
  struct Registers;

  static void OnCode(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static uint32_t OnIn(uc_struct* uc, uint32_t port, int size, void* self);
  static void OnOut(uc_struct* uc, uint32_t port, int size, uint32_t value, void* self);
  static int OnCpuid(uc_struct* uc, void* self);
  static uint64_t OnMmioRead(uc_struct* uc, uint64_t offset, unsigned size, void* region);
  static void OnMmioWrite(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value,
                          void* region);

  int Gpr(char name) const;
  uint64_t Reg(int id) const;
  void SetReg(int id, uint64_t value);
  void Save(Registers* r) const;
  void Restore(const Registers& r);
  void Stop(Event event, uint64_t address);
  [[noreturn]] void EndPhase();
  void ReturnFromTrap(uint64_t value);

  Mode mode_;
  GuestMemory& memory_;
  uc_struct* uc_ = nullptr;
  std::string error_;
  std::string fault_;

  uint64_t trapBase_ = 0;
  uint64_t trapLimit_ = 0;
  uint64_t returnAddress_ = 0;  // where a host Call's function returns to
  std::vector<Trap> traps_;
  size_t currentTrap_ = 0;
  uint64_t result_ = 0;

  Event event_ = Event::None;
  uint64_t eventAddress_ = 0;
  unsigned depth_ = 0;
  uint64_t instructions_ = 0;

  struct MmioRegion {
    Cpu* Owner;
    uint64_t Start;
  };
  MmioRegion low_{}, high_{};
};

}  // namespace host::emu
