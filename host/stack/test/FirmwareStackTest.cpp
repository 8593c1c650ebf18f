/*
 * Tests that CallFirmware, while a FirmwareStack is installed through StackInUse, records one use
 * per firmware call with its name, nesting depth and bytes of stack touched. Frames run through
 * OnHostStack are expected not to count toward that use. The routines below are EFIAPI functions
 * with volatile local buffers of known size, so each expected byte count follows from a buffer
 * size. The tests also leave the firmware stack by longjmp and by a C++ exception, then check that
 * OnFirmwareStack is false and that later calls still measure correctly. Without a StackInUse,
 * calls are expected to run directly.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <stdexcept>

#include "FirmwareStack.h"

namespace {

using host::stack::CallFirmware;
using host::stack::FirmwareStack;
using host::stack::OnHostStack;
using host::stack::StackInUse;

// Touches every byte of a local buffer of the given size.
template <size_t N>
__attribute__((noinline)) UINTN EFIAPI TouchLocal(UINTN seed) {
  // volatile keeps the compiler from dropping or shrinking the buffer, so the frame really holds N
  // bytes, and noinline keeps that frame separate from the caller's.
  volatile UINT8 buffer[N];
  for (size_t i = 0; i < N; ++i) buffer[i] = UINT8(seed + i);
  // Returns UINT8(seed + N/2). For example, N = 1024 and seed 3 give (3 + 512) & 0xFF = 3, which
  // is the value the first test expects.
  return buffer[N / 2];
}

// Host work with a large frame, which must not count as the firmware's.
__attribute__((noinline)) UINTN HostWork() {
  // 6000 bytes is far above the 1024-byte limit that the first test puts on CallsHost, so that
  // test fails if this frame is counted.
  volatile UINT8 big[6000];
  for (size_t i = 0; i < sizeof big; ++i) big[i] = UINT8(i);
  // big[100] is 100, which makes CallsHost return 100 + seed.
  return big[100];
}

UINTN EFIAPI CallsHost(UINTN seed) {
  volatile UINT8 small[64];
  small[0] = UINT8(seed);
  // For seed 1 this returns 100 + 1 = 101, with or without a stack in use.
  return OnHostStack([] { return HostWork(); }) + small[0];
}

// Keeps 256 bytes of its own live across a nested CallFirmware, so its use must be at least the
// inner routine's use plus 256.
UINTN EFIAPI CallsBack(UINTN seed) {
  volatile UINT8 mine[256];
  for (auto& b : mine) b = UINT8(seed);
  // The host fires a callback, as a PPI installation does.
  return OnHostStack([] { return CallFirmware("inner", &TouchLocal<1024>, UINTN(1)); }) + mine[9];
}

// Set by the longjmp test before the call; JumpsOut's host lambda jumps to it.
std::jmp_buf* g_jump;
UINTN EFIAPI JumpsOut(UINTN) {
  volatile UINT8 mine[512];
  for (auto& b : mine) b = 1;
  // The jump leaves from host code while JumpsOut's frame is still on the firmware stack, so the
  // return below is never reached.
  OnHostStack([] { std::longjmp(*g_jump, 1); });
  return mine[0];
}

UINTN EFIAPI Throws(UINTN) {
  volatile UINT8 mine[128];
  mine[0] = 1;
  // The exception propagates through the host and firmware frames to CallFirmware's caller, so the
  // return below is not reached.
  OnHostStack([] { throw std::runtime_error("phase ended"); });
  return mine[0];
}

TEST(FirmwareStack, MeasuresTheRoutineNotTheHostItCalls) {
  FirmwareStack stack;
  StackInUse use(&stack);
  EXPECT_EQ(CallFirmware("1k", &TouchLocal<1024>, UINTN(3)), UINTN(3 + 512) & 0xFF);
  EXPECT_EQ(CallFirmware("3k", &TouchLocal<3072>, UINTN(0)), UINTN(1536) & 0xFF);
  EXPECT_EQ(CallFirmware("calls host", &CallsHost, UINTN(1)), UINTN(100 + 1));
  // Expected to hold one use per call, in call order.
  const auto uses = stack.TakeUses();
  ASSERT_EQ(uses.size(), 3u);
  // The buffer, plus the routine's own saved registers and alignment: at most a few hundred
  // bytes more (sanitizer red zones included).
  EXPECT_GE(uses[0].Bytes, 1024u);
  EXPECT_LT(uses[0].Bytes, 1024u + 512);
  EXPECT_GE(uses[1].Bytes, 3072u);
  EXPECT_LT(uses[1].Bytes, 3072u + 512);
  // The host's 6000-byte frame ran on the host stack.
  EXPECT_GE(uses[2].Bytes, 64u);
  // The lower bound is the routine's own 64-byte buffer.
  EXPECT_LT(uses[2].Bytes, 1024u);
}

TEST(FirmwareStack, NestedCallIsMeasuredOnItsOwnAndCountsForItsCaller) {
  FirmwareStack stack;
  StackInUse use(&stack);
  CallFirmware("outer", &CallsBack, UINTN(2));
  const auto uses = stack.TakeUses();
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0].Name, "outer");
  EXPECT_EQ(uses[0].Depth, 0u);
  EXPECT_EQ(uses[1].Name, "inner");
  EXPECT_EQ(uses[1].Depth, 1u);
  EXPECT_GE(uses[1].Bytes, 1024u);
  EXPECT_LT(uses[1].Bytes, 1024u + 512);
  // The outer use covers its own 256-byte buffer plus the nested routine's stack, so it is at
  // least inner + 256.
  EXPECT_GE(uses[0].Bytes, uses[1].Bytes + 256);
}

TEST(FirmwareStack, LongjmpFromHostCodeLeavesTheStackUsable) {
  FirmwareStack stack;
  StackInUse use(&stack);
  std::jmp_buf here;
  g_jump = &here;
  // Saved before the jump and restored after it, because longjmp bypasses CallFirmware's normal
  // return.
  const host::stack::SwitchState saved = host::stack::SaveSwitchState();
  // volatile, so the value set after setjmp returns a second time is reliable.
  volatile bool jumped = false;
  if (setjmp(here) == 0)
    CallFirmware("jumps", &JumpsOut, UINTN(0));
  else
    jumped = true;
  host::stack::RestoreSwitchState(saved);
  EXPECT_TRUE(jumped);
  EXPECT_FALSE(host::stack::OnFirmwareStack());
  auto uses = stack.TakeUses();
  // The interrupted call still leaves one use, covering at least its 512-byte buffer.
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_GE(uses[0].Bytes, 512u);
  // A second call shows that the stack works again and is measured as in the first test.
  CallFirmware("after", &TouchLocal<1024>, UINTN(0));
  uses = stack.TakeUses();
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_GE(uses[0].Bytes, 1024u);
  EXPECT_LT(uses[0].Bytes, 1024u + 512);
}

TEST(FirmwareStack, ExceptionFromHostCodeCrossesBothStacks) {
  FirmwareStack stack;
  StackInUse use(&stack);
  EXPECT_THROW(CallFirmware("throws", &Throws, UINTN(0)), std::runtime_error);
  EXPECT_FALSE(host::stack::OnFirmwareStack());
  // (1 + 32) & 0xFF = 33.
  EXPECT_EQ(CallFirmware("after", &TouchLocal<64>, UINTN(1)), UINTN(33));
}

TEST(FirmwareStack, WithoutAStackInUseCallsGoStraightThrough) {
  // With no StackInUse, CurrentStack is null and the routine runs directly, still returning 101.
  EXPECT_EQ(host::stack::CurrentStack(), nullptr);
  EXPECT_EQ(CallFirmware("direct", &CallsHost, UINTN(1)), UINTN(101));
  EXPECT_FALSE(host::stack::OnFirmwareStack());
}

}  // namespace
