/*
 * Runs firmware code under the Unicorn x86 engine. The constructor maps guest memory directly,
 * routes the rest of the low 4 GiB to the attached board as MMIO, hooks IN, OUT and CPUID, and
 * fills a region with HLT bytes whose 16-byte slots serve as trap stubs. A code hook stops the
 * engine at a trap slot, at RDMSR, RDTSC or WRMSR, and at HLT, recording an Event. Call then
 * handles that event on the host side and restarts the engine, looping until the return sentinel
 * in slot 0 is reached. Faults and phase ends leave through EndPhase, which never returns.
 */
#include "Cpu.h"

#include <optional>

#include "Routines.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Backend.h"

namespace host::emu {

namespace board = host::board;

namespace {

// Each trap stub takes one 16-byte slot of the trap region. The slot index is also the index into
// traps_, so a stub's address is trapBase_ + 16 * index.
constexpr uint64_t kTrapStride = 16;
constexpr uint64_t kTrapRegion = 0x10000;  // room for 4095 traps and the return sentinel
// The board's memory space above guest memory ends here.
constexpr uint64_t kFourGiB = 0x100000000ull;

// The hooks have no error path, so a hardware access with no board attached ends the process.
board::Board& AttachedBoard() {
  board::Board* b = board::AttachedBoard();
  if (b == nullptr) {
    std::fprintf(stderr,
                 "emulator: a firmware image touched the hardware with no board attached\n");
    std::abort();
  }
  return *b;
}

// Save and Restore index Registers::Value with these lists, so the order must match in both. The
// 64-bit list fills all 18 slots, and the IA32 list uses the first 10.
const int kRegs64[] = {UC_X86_REG_RAX, UC_X86_REG_RBX,   UC_X86_REG_RCX, UC_X86_REG_RDX,
                       UC_X86_REG_RSI, UC_X86_REG_RDI,   UC_X86_REG_RBP, UC_X86_REG_RSP,
                       UC_X86_REG_R8,  UC_X86_REG_R9,    UC_X86_REG_R10, UC_X86_REG_R11,
                       UC_X86_REG_R12, UC_X86_REG_R13,   UC_X86_REG_R14, UC_X86_REG_R15,
                       UC_X86_REG_RIP, UC_X86_REG_EFLAGS};
const int kRegs32[] = {UC_X86_REG_EAX, UC_X86_REG_EBX,   UC_X86_REG_ECX, UC_X86_REG_EDX,
                       UC_X86_REG_ESI, UC_X86_REG_EDI,   UC_X86_REG_EBP, UC_X86_REG_ESP,
                       UC_X86_REG_EIP, UC_X86_REG_EFLAGS};

}  // namespace

struct Cpu::Registers {
  uint64_t Value[18];
};

// On any failure error_ is set and uc_ ends up null, so Ok() is false and no trap region is
// allocated.
Cpu::Cpu(Mode mode, GuestMemory& memory) : mode_(mode), memory_(memory) {
  if (!memory.Ok()) {
    error_ = memory.Error();
    return;
  }
  uc_engine* uc = nullptr;
  uc_err e = uc_open(UC_ARCH_X86, mode == Mode::Ia32 ? UC_MODE_32 : UC_MODE_64, &uc);
  if (e != UC_ERR_OK) {
    error_ = std::string("cannot open the emulator: ") + uc_strerror(e);
    return;
  }
  uc_ = uc;
  // Guest memory is the same block the host sees; everything else below 4 GiB is the board's.
  e = uc_mem_map_ptr(uc, GuestMemory::Base, GuestMemory::Size, UC_PROT_ALL, memory.Host());
  // MMIO callbacks get offsets relative to their region, and Start turns them back into board
  // addresses. For example, offset 0x20 in high_ is address Base + Size + 0x20.
  low_ = {this, 0};
  high_ = {this, GuestMemory::Base + GuestMemory::Size};
  if (e == UC_ERR_OK)
    e = uc_mmio_map(uc, 0, GuestMemory::Base, OnMmioRead, &low_, OnMmioWrite, &low_);
  if (e == UC_ERR_OK)
    e = uc_mmio_map(uc, high_.Start, kFourGiB - high_.Start, OnMmioRead, &high_, OnMmioWrite,
                    &high_);
  uc_hook hook;
  if (e == UC_ERR_OK)
    e = uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnCode), this,
                    GuestMemory::Base, GuestMemory::Base + GuestMemory::Size - 1);
  if (e == UC_ERR_OK)
    e = uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnIn), this, 1, 0,
                    UC_X86_INS_IN);
  if (e == UC_ERR_OK)
    e = uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnOut), this, 1, 0,
                    UC_X86_INS_OUT);
  if (e == UC_ERR_OK)
    e = uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnCpuid), this, 1, 0,
                    UC_X86_INS_CPUID);
  if (e != UC_ERR_OK) {
    error_ = std::string("cannot set up the emulator: ") + uc_strerror(e);
    uc_close(uc);
    uc_ = nullptr;
    return;
  }
  // The trap stubs: HLT bytes, never executed (the emulator stops on their first byte).
  trapBase_ = memory.AllocTable(kTrapRegion, 4096);
  trapLimit_ = trapBase_ + kTrapRegion;
  std::memset(memory.At(trapBase_), 0xF4, kTrapRegion);
  // Slot 0 has no handler. Call pushes its address as the return address, and OnCode reports
  // reaching it as Event::Return instead of Trap.
  traps_.push_back({"(return to the host)", nullptr});
  returnAddress_ = trapBase_;
}

Cpu::~Cpu() {
  if (uc_) uc_close(uc_);
}

// Aborts once all 4096 slots, the sentinel included, are taken. For example, with 4095 entries the
// check is 4096 * 16 = 0x10000, which is not over, so the stub gets the last slot at trapBase_ +
// 0xFFF0. The next call aborts.
uint64_t Cpu::AddTrap(const std::string& name, TrapHandler handler) {
  if ((traps_.size() + 1) * kTrapStride > kTrapRegion) {
    std::fprintf(stderr, "emulator: too many trap stubs\n");
    std::abort();
  }
  traps_.push_back({name, std::move(handler)});
  return trapBase_ + (traps_.size() - 1) * kTrapStride;
}

// Outside any handler currentTrap_ is 0, so messages then name the return sentinel.
const std::string& Cpu::TrapName() const {
  return traps_[currentTrap_].Name;
}

// The register of a name in the processor's mode (the 64-bit names are not valid in IA32 mode).
int Cpu::Gpr(char name) const {
  // Any letter not listed, such as 'p', selects the instruction pointer.
  const bool ia32 = mode_ == Mode::Ia32;
  switch (name) {
    case 'a':
      return ia32 ? UC_X86_REG_EAX : UC_X86_REG_RAX;
    case 'b':
      return ia32 ? UC_X86_REG_EBX : UC_X86_REG_RBX;
    case 'c':
      return ia32 ? UC_X86_REG_ECX : UC_X86_REG_RCX;
    case 'd':
      return ia32 ? UC_X86_REG_EDX : UC_X86_REG_RDX;
    case 's':
      return ia32 ? UC_X86_REG_ESP : UC_X86_REG_RSP;
    default:
      return ia32 ? UC_X86_REG_EIP : UC_X86_REG_RIP;
  }
}

uint64_t Cpu::Reg(int id) const {
  uint64_t value = 0;
  uc_reg_read(uc_, id, &value);
  // In IA32 mode results are always below 2^32, whatever the engine reports in the upper half.
  if (mode_ == Mode::Ia32) value &= 0xFFFFFFFFu;
  return value;
}

// Writes the value as given; where a 32-bit value matters, callers mask it first, as
// ReturnFromTrap does.
void Cpu::SetReg(int id, uint64_t value) {
  uc_reg_write(uc_, id, &value);
}

void Cpu::Save(Registers* r) const {
  if (mode_ == Mode::X64)
    for (size_t i = 0; i < std::size(kRegs64); ++i) r->Value[i] = Reg(kRegs64[i]);
  else
    for (size_t i = 0; i < std::size(kRegs32); ++i) r->Value[i] = Reg(kRegs32[i]);
}

void Cpu::Restore(const Registers& r) {
  if (mode_ == Mode::X64)
    for (size_t i = 0; i < std::size(kRegs64); ++i) SetReg(kRegs64[i], r.Value[i]);
  else
    for (size_t i = 0; i < std::size(kRegs32); ++i) SetReg(kRegs32[i], r.Value[i]);
}

// IA32: at the trap ESP points at the pushed return address, so slot i is at ESP + 4 + 4i. X64:
// after RCX, RDX, R8 and R9, the remaining arguments follow the return address and the 32-byte
// shadow space, so argument 5 is at RSP + 8 + 32 + 8 = RSP + 48.
uint64_t Cpu::Arg(unsigned i) const {
  // A stack slot outside guest memory (a stack pointer the image ruined) reads as 0.
  if (mode_ == Mode::Ia32) {
    uint32_t v = 0;
    const uint64_t at = Reg(UC_X86_REG_ESP) + 4 + 4 * uint64_t(i);
    if (memory_.Contains(at, 4)) std::memcpy(&v, memory_.At(at), 4);
    return v;
  }
  static const int regs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  if (i < 4) return Reg(regs[i]);
  uint64_t v = 0;
  const uint64_t at = Reg(UC_X86_REG_RSP) + 8 + 32 + 8 * uint64_t(i - 4);
  if (memory_.Contains(at, 8)) std::memcpy(&v, memory_.At(at), 8);
  return v;
}

uint64_t Cpu::Checked(uint64_t address, uint64_t size, const char* what) {
  // Address 0 comes back unchanged, leaving null handling to the handler. A size of 0 still checks
  // one byte.
  if (address == 0 || memory_.Contains(address, size == 0 ? 1 : size)) return address;
  char text[160];
  std::snprintf(text, sizeof text, "%s: %s at 0x%llX (%llu bytes) is outside memory",
                TrapName().c_str(), what, static_cast<unsigned long long>(address),
                static_cast<unsigned long long>(size));
  FaultStop(text);
}

// Records the fault text, marks a dead loop on the board, then ends the phase; nothing after a
// call to this runs.
void Cpu::FaultStop(const std::string& why) {
  fault_ = why;
  std::fprintf(stderr, "emulator: %s\n", why.c_str());
  AttachedBoard().RecordDeadLoop();
  EndPhase();
}

uint64_t Cpu::Arg64(unsigned i) const {
  // For example, if slot i holds 0x89ABCDEF and slot i+1 holds 0x01234567, the result is
  // 0x0123456789ABCDEF.
  if (mode_ == Mode::Ia32) return Arg(i) | Arg(i + 1) << 32;
  return Arg(i);
}

// Called from inside engine hooks. It only records the event and asks the engine to stop; Call
// handles the event after uc_emu_start returns.
void Cpu::Stop(Event event, uint64_t address) {
  event_ = event;
  eventAddress_ = address;
  uc_emu_stop(uc_);
}

// Runs before each instruction in guest memory. The trap region is checked first, so stub HLT
// bytes become Trap or Return rather than Halt, and stub hits are not counted as instructions.
void Cpu::OnCode(uc_struct*, uint64_t address, uint32_t, void* self) {
  Cpu& cpu = *static_cast<Cpu*>(self);
  if (address >= cpu.trapBase_ && address < cpu.trapLimit_) {
    cpu.Stop(address == cpu.returnAddress_ ? Event::Return : Event::Trap, address);
    return;
  }
  ++cpu.instructions_;
  const uint8_t* op = cpu.memory_.At(address);
  // Prefixes do not come with these instructions in the images.
  if (op[0] == 0x0F && op[1] == 0x32)
    cpu.Stop(Event::Rdmsr, address);
  else if (op[0] == 0x0F && op[1] == 0x31)
    cpu.Stop(Event::Rdtsc, address);
  else if (op[0] == 0x0F && op[1] == 0x30)
    cpu.Stop(Event::Wrmsr, address);
  else if (op[0] == 0xF4)
    cpu.Stop(Event::Halt, address);
}

// The size is the access width in bytes, passed to the board unchanged.
uint32_t Cpu::OnIn(uc_struct*, uint32_t port, int size, void*) {
  return AttachedBoard().IoRead(uint16_t(port), unsigned(size));
}

void Cpu::OnOut(uc_struct*, uint32_t port, int size, uint32_t value, void* self) {
  board::Board& b = AttachedBoard();
  b.IoWrite(uint16_t(port), unsigned(size), value);
  // A write that ends the phase only stops the engine here; Call's loop then runs EndPhase from
  // the host side.
  if (b.PendingEnd() != board::PhaseEnd::None) static_cast<Cpu*>(self)->Stop(Event::PhaseEnd, 0);
}

// The leaf comes from EAX and the subleaf from ECX. The board's four values replace EAX, EBX, ECX
// and EDX in that order.
int Cpu::OnCpuid(uc_struct*, void* self) {
  Cpu& cpu = *static_cast<Cpu*>(self);
  uint32_t regs[4];
  const uint32_t leaf = uint32_t(cpu.Reg(cpu.Gpr('a')));
  const uint32_t sub = uint32_t(cpu.Reg(cpu.Gpr('c')));
  AttachedBoard().Cpuid(leaf, sub, regs);
  cpu.SetReg(cpu.Gpr('a'), regs[0]);
  cpu.SetReg(cpu.Gpr('b'), regs[1]);
  cpu.SetReg(cpu.Gpr('c'), regs[2]);
  cpu.SetReg(cpu.Gpr('d'), regs[3]);
  return 1;  // the instruction is done
}

// Adds the region's Start to the engine's offset to get the board address.
uint64_t Cpu::OnMmioRead(uc_struct*, uint64_t offset, unsigned size, void* region) {
  const auto* r = static_cast<const MmioRegion*>(region);
  return AttachedBoard().MemRead(r->Start + offset, size);
}

void Cpu::OnMmioWrite(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* region) {
  const auto* r = static_cast<const MmioRegion*>(region);
  board::Board& b = AttachedBoard();
  b.MemWrite(r->Start + offset, size, value);
  if (b.PendingEnd() != board::PhaseEnd::None) r->Owner->Stop(Event::PhaseEnd, 0);
}

// A phase-end handler that returns falls through to the abort, as does having no handler, so the
// handler has to unwind.
void Cpu::EndPhase() {
  board::Board& b = AttachedBoard();
  if (board::PhaseEndHandler handler = board::GetPhaseEndHandler()) handler(b.PendingEnd());
  std::fprintf(stderr, "emulator: the phase ended (%s) and no phase-end handler is installed\n",
               board::ToString(b.PendingEnd()).c_str());
  std::abort();
}

// Does the RET that a real function would, popping the image's return address. A stack pointer
// outside guest memory is a fault. On IA32 a 64-bit result is split: 0x100000002 gives EAX = 2 and
// EDX = 1.
void Cpu::ReturnFromTrap(uint64_t value) {
  const int sp = mode_ == Mode::Ia32 ? UC_X86_REG_ESP : UC_X86_REG_RSP;
  const uint64_t at = Reg(sp);
  if (!memory_.Contains(at, PointerSize())) FaultStop("the stack pointer left memory");
  uint64_t ret = 0;
  std::memcpy(&ret, memory_.At(at), PointerSize());
  SetReg(sp, at + PointerSize());
  if (mode_ == Mode::Ia32) {
    SetReg(UC_X86_REG_EAX, value & 0xFFFFFFFFu);
    SetReg(UC_X86_REG_EDX, value >> 32);
    SetReg(UC_X86_REG_EIP, ret);
  } else {
    SetReg(UC_X86_REG_RAX, value);
    SetReg(UC_X86_REG_RIP, ret);
  }
}

uint64_t Cpu::Call(uint64_t function, const std::vector<uint64_t>& args) {
  // The span lasts until Call returns or unwinds through a phase end, so it covers the whole call.
  std::optional<host::stack::SpanScope> span;
  std::string module, routine;
  if (namer_ && host::stack::ActiveRoutines() && namer_(function, &module, &routine))
    span.emplace(module, routine,
                 host::stack::KindOf(reinterpret_cast<const void*>(uintptr_t(function))));
  const bool ia32 = mode_ == Mode::Ia32;
  const int spReg = ia32 ? UC_X86_REG_ESP : UC_X86_REG_RSP;
  Registers saved;
  // A nested call comes from inside a trap handler. The interrupted image's registers are saved
  // here and restored at Return. Only the outermost call resets the stack.
  const bool nested = depth_ > 0;
  if (nested) Save(&saved);
  if (!nested) memory_.ResetStack();
  // The outermost frame starts 64 bytes below StackTop. A nested frame leaves 256 bytes below the
  // interrupted stack pointer, rounded down to 16.
  uint64_t sp = nested ? (Reg(spReg) - 256) & ~uint64_t(15) : GuestMemory::StackTop - 64;
  const size_t n = args.size();
  // Checks the whole area the frame can use, arguments and slack, before anything is written.
  if (!memory_.Contains(sp - 64 - 8 * n, 64 + 8 * n)) FaultStop("the stack pointer left memory");
  if (ia32) {
    // IA32 example: with n = 3 and sp ending 0x1000, 0x1000 - 12 = 0xFF4 rounds to 0xFF0 for the
    // arguments. The return address then goes at 0xFEC, so the callee finds its first argument at
    // ESP + 4.
    sp = (sp - 4 * n) & ~uint64_t(15);
    size_t i = 0;
    for (uint64_t a : args) {
      const uint32_t v = uint32_t(a);
      std::memcpy(memory_.At(sp + 4 * i++), &v, 4);
    }
    sp -= 4;
    const uint32_t ret = uint32_t(returnAddress_);
    std::memcpy(memory_.At(sp), &ret, 4);
  } else {
    const size_t onStack = n > 4 ? n - 4 : 0;
    // X64 example: with n = 6, two arguments go on the stack at sp + 32 and sp + 40, above the
    // shadow space. Pushing the return address leaves RSP 8 below a 16-byte boundary, as at any
    // function entry under this convention.
    sp = (sp - 32 - 8 * onStack) & ~uint64_t(15);
    static const int regs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    size_t i = 0;
    for (uint64_t a : args) {
      if (i < 4)
        SetReg(regs[i], a);
      else
        std::memcpy(memory_.At(sp + 32 + 8 * (i - 4)), &a, 8);
      ++i;
    }
    sp -= 8;
    std::memcpy(memory_.At(sp), &returnAddress_, 8);
  }
  SetReg(spReg, sp);
  // A phase that ends inside this call unwinds through here: the call is over either way.
  struct Depth {
    unsigned& Count;
    explicit Depth(unsigned& count) : Count(count) { ++Count; }
    ~Depth() {
      if (Count > 0) --Count;
    }
  } depth(depth_);
  uint64_t pc = function;
  for (;;) {
    // Reset before each run, so a stop that no hook requested shows up as Event::None.
    event_ = Event::None;
    // An end address of 0, no timeout and no count: the engine runs until a hook stops it or it
    // fails.
    const uc_err e = uc_emu_start(uc_, pc, 0, 0, 0);
    const Event event = event_;
    const uint64_t at = eventAddress_;
    if (event == Event::None) {
      char text[160];
      std::snprintf(text, sizeof text, "the processor stopped at 0x%llX: %s",
                    static_cast<unsigned long long>(Reg(ia32 ? UC_X86_REG_EIP : UC_X86_REG_RIP)),
                    e == UC_ERR_OK ? "jumped to address 0" : uc_strerror(e));
      FaultStop(text);
    }
    switch (event) {
      case Event::Return: {
        const uint64_t result =
            ia32 ? (Reg(UC_X86_REG_EAX) | Reg(UC_X86_REG_EDX) << 32) : Reg(UC_X86_REG_RAX);
        if (nested) Restore(saved);
        return result;
      }
      case Event::Trap: {
        // The index comes from the address: at = trapBase_ + 0x30 gives index 3. An address that
        // is not on a slot boundary, or lies past the last trap, is a fault.
        const size_t index = size_t((at - trapBase_) / kTrapStride);
        if (index >= traps_.size() || (at - trapBase_) % kTrapStride != 0)
          FaultStop("a call into the trap page that is no trap stub");
        // The outer trap index is kept because a handler that calls image code can trap again.
        // Restoring it gives TrapName back its own name afterward.
        const size_t outer = currentTrap_;
        currentTrap_ = index;
        result_ = traps_[index].Handler(*this);
        const uint64_t value = result_;
        currentTrap_ = outer;
        // The handler's value (result_) is handed back as the image's result; execution then
        // resumes after the image's call.
        ReturnFromTrap(value);
        pc = Reg(ia32 ? UC_X86_REG_EIP : UC_X86_REG_RIP);
        break;
      }
      case Event::Rdmsr: {
        // RDMSR takes its index from ECX and returns EDX:EAX. pc skips the two opcode bytes
        // because the instruction itself never runs.
        const uint64_t value = AttachedBoard().ReadMsr(uint32_t(Reg(Gpr('c'))));
        SetReg(Gpr('a'), value & 0xFFFFFFFFu);
        SetReg(Gpr('d'), value >> 32);
        pc = at + 2;
        break;
      }
      case Event::Rdtsc: {
        const uint64_t value = AttachedBoard().ReadTsc();
        SetReg(Gpr('a'), value & 0xFFFFFFFFu);
        SetReg(Gpr('d'), value >> 32);
        pc = at + 2;
        break;
      }
      // FaultStop and EndPhase never return, so these cases need no break.
      case Event::Wrmsr:
        FaultStop("WRMSR: the board's MSRs are read-only to firmware");
      // A HLT outside the trap region stops the processor for good, and is recorded as a dead loop
      // before the phase ends.
      case Event::Halt:
        AttachedBoard().RecordDeadLoop();
        EndPhase();
      case Event::PhaseEnd:
        EndPhase();
      case Event::None:
        break;
    }
  }
}

}  // namespace host::emu
