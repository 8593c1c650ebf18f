// Test helpers for code that runs on the virtual board: a fixture that builds a strict board,
// attaches it to the hardware primitives and detaches it at the end, and RunPhase, which runs
// firmware until it returns or ends the phase (reset, power-off, dead loop).
//
//   class MyTest : public host::board::testing::BoardTest {};
//   TEST_F(MyTest, ...) {
//     UseMachine(R"({"pch": {"deviceId": "0x9C43"}})");   // optional; default board otherwise
//     board().PlugCard({...});
//     EXPECT_EQ(RunPhase([] { SomeEntryPoint(); }), host::board::PhaseEnd::None);
//     EXPECT_EQ(board().PeekConfig(0, 31, 0, 0x44, 1), 0x80u);
//   }
//
// Strict: every unclaimed or malformed access fails the test (ADD_FAILURE with the access).
// Tests that probe unclaimed accesses on purpose call board().SetStrict(false).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Backend.h"
#include "Board.h"

namespace host::board::testing {

// Every violation of the board fails the running test.
inline void MakeStrict(Board& board) {
  board.SetStrict(true);
  board.SetViolationHandler([](const Violation& v) {
    ADD_FAILURE() << "virtual board: " << v.message << "\n  " << FormatRecord(v.access);
  });
}

// Runs fn on the attached board. Returns PhaseEnd::None when fn returns, or what ended the
// phase: the handler unwinds back here, destroying what fn had built on its stack.
inline PhaseEnd RunPhase(const std::function<void()>& fn) {
  PhaseEndHandler outerHandler = GetPhaseEndHandler();
  SetPhaseEndHandler(&UnwindPhase);
  PhaseEnd result = PhaseEnd::None;
  try {
    fn();
  } catch (const PhaseEnded&) {
    result = AttachedBoard() ? AttachedBoard()->PendingEnd() : PhaseEnd::DeadLoop;
    if (result == PhaseEnd::None) result = PhaseEnd::DeadLoop;
  }
  SetPhaseEndHandler(outerHandler);
  return result;
}

// A fixture with a strict default board attached for the test's duration.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { Use(std::make_unique<Board>()); }
  void TearDown() override {
    if (AttachedBoard() == board_.get()) AttachBoard(nullptr);
  }

  // Replaces the board with one built from a JSON description (fails the test if refused).
  void UseMachine(const std::string& json) {
    std::string error;
    std::unique_ptr<Board> b = Board::FromJson(json, &error);
    ASSERT_TRUE(b) << error;
    Use(std::move(b));
  }
  void UseMachine(const MachineDescription& m) { Use(std::make_unique<Board>(m)); }

  void Use(std::unique_ptr<Board> b) {
    board_ = std::move(b);
    MakeStrict(*board_);
    AttachBoard(board_.get());
  }

  Board& board() { return *board_; }

  std::unique_ptr<Board> board_;
};

}  // namespace host::board::testing
