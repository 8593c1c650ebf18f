// Hardware that answers anything: register reads answered from the fuzzer's input while it
// lasts, then by the board. Too many reads in one run is a loop that does not end, and traps.
#pragma once

#include <cstdint>

#include "Backend.h"
#include "FuzzInput.h"

namespace fuzz {

class FuzzReads : public host::board::ReadSource {
 public:
  FuzzReads(FuzzInput* input, uint64_t budget) : input_(input), budget_(budget) {}
  uint64_t Answer(uint64_t boardValue, unsigned width) override {
    if (++reads_ > budget_) __builtin_trap();  // a hang, found
    if (input_->Empty()) return boardValue;
    return input_->Int(width);
  }

 private:
  FuzzInput* input_;
  uint64_t budget_;
  uint64_t reads_ = 0;
};

// Puts a read source between the board and the firmware for a scope.
struct ReadSourceScope {
  explicit ReadSourceScope(host::board::ReadSource* s) { host::board::SetReadSource(s); }
  ~ReadSourceScope() { host::board::SetReadSource(nullptr); }
};

}  // namespace fuzz
