#include "Backend.h"

#include <cstdio>
#include <cstdlib>

#include "FirmwareStack.h"
#include "HwPrimitives.h"

namespace host::board {

namespace {

Board* gBoard = nullptr;
PhaseEndHandler gHandler = nullptr;

Board& Attached(const char* primitive) {
  if (!gBoard) {
    std::fprintf(stderr, "%s: no virtual board attached (host::board::AttachBoard)\n", primitive);
    std::abort();
  }
  return *gBoard;
}

// After a write: a reset, sleep or power-off ends the phase that wrote it.
void AfterWrite(Board& b) {
  if (b.PendingEnd() != PhaseEnd::None && gHandler) gHandler(b.PendingEnd());
}

}  // namespace

ReadSource* gReadSource = nullptr;

// A read as the firmware sees it: the board's answer, or the read source's instead.
uint64_t Answered(uint64_t boardValue, unsigned width) {
  return gReadSource ? gReadSource->Answer(boardValue, width) : boardValue;
}

void SetReadSource(ReadSource* source) {
  gReadSource = source;
}

void AttachBoard(Board* board) {
  gBoard = board;
}
Board* AttachedBoard() {
  return gBoard;
}
void SetPhaseEndHandler(PhaseEndHandler handler) {
  gHandler = handler;
}
PhaseEndHandler GetPhaseEndHandler() {
  return gHandler;
}

void UnwindPhase(PhaseEnd end) {
  throw PhaseEnded{end};
}

}  // namespace host::board

using host::board::AfterWrite;
using host::board::Answered;
using host::board::Attached;

namespace {

// The full road of a 32-bit I/O read, apart so that HwIoRead32 reaches it by a jump: the firmware
// stack then holds the same frames on this road as it would without the short one.
[[gnu::noinline]] UINT32 IoRead32OnHostStack(UINT16 port) {
  return host::stack::OnHostStack(
      [&] { return static_cast<UINT32>(Answered(Attached("HwIoRead32").IoRead(port, 4), 4)); });
}

}  // namespace

// Firmware calls these on the firmware stack when one is in use; the board runs on the host
// stack.
extern "C" {

UINT8 HwIoRead8(UINT16 port) {
  return host::stack::OnHostStack(
      [&] { return static_cast<UINT8>(Answered(Attached("HwIoRead8").IoRead(port, 1), 1)); });
}

UINT16 HwIoRead16(UINT16 port) {
  return host::stack::OnHostStack(
      [&] { return static_cast<UINT16>(Answered(Attached("HwIoRead16").IoRead(port, 2), 2)); });
}

UINT32 HwIoRead32(UINT16 port) {
  // A firmware wait polls the PM timer thousands of times: a read that only moves the clock on
  // and extends the trace's run of timer reads is answered here, with no stack switch and no
  // call, in a frame smaller than the full road's (which the first read of every run takes from
  // the same caller, so the deepest stack use stays that of the full road).
  UINT32 value;
  if (host::board::gBoard != nullptr && host::board::gReadSource == nullptr &&
      host::board::gBoard->FoldedPmTimerRead(port, &value))
    return value;
  return IoRead32OnHostStack(port);
}

void HwIoWrite8(UINT16 port, UINT8 value) {
  return host::stack::OnHostStack([&] {
    auto& b = Attached("HwIoWrite8");
    b.IoWrite(port, 1, value);
    AfterWrite(b);
  });
}

void HwIoWrite16(UINT16 port, UINT16 value) {
  return host::stack::OnHostStack([&] {
    auto& b = Attached("HwIoWrite16");
    b.IoWrite(port, 2, value);
    AfterWrite(b);
  });
}

void HwIoWrite32(UINT16 port, UINT32 value) {
  return host::stack::OnHostStack([&] {
    auto& b = Attached("HwIoWrite32");
    b.IoWrite(port, 4, value);
    AfterWrite(b);
  });
}

UINT8 HwMemRead8(UINTN address) {
  return host::stack::OnHostStack(
      [&] { return static_cast<UINT8>(Answered(Attached("HwMemRead8").MemRead(address, 1), 1)); });
}

UINT16 HwMemRead16(UINTN address) {
  return host::stack::OnHostStack([&] {
    return static_cast<UINT16>(Answered(Attached("HwMemRead16").MemRead(address, 2), 2));
  });
}

UINT32 HwMemRead32(UINTN address) {
  return host::stack::OnHostStack([&] {
    return static_cast<UINT32>(Answered(Attached("HwMemRead32").MemRead(address, 4), 4));
  });
}

UINT64 HwMemRead64(UINTN address) {
  return host::stack::OnHostStack(
      [&] { return Answered(Attached("HwMemRead64").MemRead(address, 8), 8); });
}

void HwMemWrite8(UINTN address, UINT8 value) {
  return host::stack::OnHostStack([&] {
    auto& b = Attached("HwMemWrite8");
    b.MemWrite(address, 1, value);
    AfterWrite(b);
  });
}

void HwMemWrite16(UINTN address, UINT16 value) {
  return host::stack::OnHostStack([&] {
    auto& b = Attached("HwMemWrite16");
    b.MemWrite(address, 2, value);
    AfterWrite(b);
  });
}

void HwMemWrite32(UINTN address, UINT32 value) {
  return host::stack::OnHostStack([&] {
    auto& b = Attached("HwMemWrite32");
    b.MemWrite(address, 4, value);
    AfterWrite(b);
  });
}

void HwMemWrite64(UINTN address, UINT64 value) {
  return host::stack::OnHostStack([&] {
    auto& b = Attached("HwMemWrite64");
    b.MemWrite(address, 8, value);
    AfterWrite(b);
  });
}

UINT64 HwReadMsr(UINT32 index) {
  return host::stack::OnHostStack([&] { return Attached("HwReadMsr").ReadMsr(index); });
}

void HwCpuid(UINT32 leaf, UINT32 subLeaf, UINT32 regs[4]) {
  return host::stack::OnHostStack([&] { Attached("HwCpuid").Cpuid(leaf, subLeaf, regs); });
}

UINT64 HwReadTsc() {
  return host::stack::OnHostStack([&] { return Attached("HwReadTsc").ReadTsc(); });
}

[[noreturn]] void HwDeadLoop() {
  // Firmware never comes back from here: the phase ends on the host stack.
  host::stack::OnHostStack([] {
    auto& b = Attached("HwDeadLoop");
    b.RecordDeadLoop();
    if (host::board::PhaseEndHandler h = host::board::GetPhaseEndHandler()) h(b.PendingEnd());
    std::fprintf(stderr,
                 "HwDeadLoop: the firmware stopped the processor (phase end: %s) and no phase-end "
                 "handler is installed (host::board::SetPhaseEndHandler)\n",
                 host::board::ToString(b.PendingEnd()).c_str());
    std::abort();
  });
  std::abort();
}

}  // extern "C"
