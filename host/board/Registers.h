// Declarative register tables: a model lists its registers by offset, with a reset value and
// the hardware behaviour of each bit, and a RegisterFile applies those rules to every access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace host::board {

// Which power well keeps a register: a register is cleared by every event that removes the
// power of its well (see ResetScope).
enum class Well : uint8_t {
  Core,    // lost on every platform reset and on every sleep state
  Resume,  // kept across resets and S3/S4/S5; lost when mains power fails (G3)
  Rtc,     // kept while the RTC battery holds; lost only when it is pulled
};

// How far a reset reaches: every register whose well is at or below the scope returns to its
// reset value.
enum class ResetScope : uint8_t {
  Core = 0,    // platform reset, or wake from a sleep state
  Resume = 1,  // mains power lost (G3 with the battery in)
  Rtc = 2,     // RTC battery pulled as well
};

// One register. Bits that are in none of the three masks are read-only: software writes
// leave them alone, only the hardware (the model, or the backend API) changes them.
struct RegisterSpec {
  uint32_t offset;
  uint8_t width;   // bytes: 1, 2 or 4
  uint32_t reset;  // value after a reset of its well
  uint32_t rw;     // read-write bits
  uint32_t w1c;    // status bits cleared by writing one
  uint32_t w0c;    // bits cleared by writing zero (writing one keeps them)
  const char* name;
  Well well = Well::Core;
};

// Storage of a block of registers with the bit rules of its table. Bytes that no register
// of the table covers behave as plain read-write storage (reset 0) when `defaultReadWrite`
// is set, and as read-only zero otherwise.
//
// The bit rules of a table depend on the table alone: files built from equal tables share
// them, so that a fresh board costs little more than its register values.
class RegisterFile {
 public:
  RegisterFile(uint32_t size, std::span<const RegisterSpec> specs, bool defaultReadWrite);

  uint32_t Size() const { return static_cast<uint32_t>(value_.size()); }

  // The stored value, no side effects. Bytes past the end read as 0xFF.
  uint32_t Read(uint32_t offset, unsigned width) const {
    if (offset < value_.size() && value_.size() - offset >= width) {
      const uint8_t* p = value_.data() + offset;
      switch (width) {
        case 1:
          return p[0];
        case 2:
          return uint32_t(p[0]) | uint32_t(p[1]) << 8;
        case 4:
          return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      }
    }
    return ReadBytes(offset, width);
  }
  // A software write: read-write bits take the value, write-one-to-clear and
  // write-zero-to-clear bits are cleared where the value says so, read-only bits keep theirs.
  void Write(uint32_t offset, unsigned width, uint32_t value);
  // A hardware-side store: every bit takes the value, whatever its software behaviour.
  void Set(uint32_t offset, unsigned width, uint32_t value);
  void SetBits(uint32_t offset, unsigned width, uint32_t bits);
  void ClearBits(uint32_t offset, unsigned width, uint32_t bits);

  // Returns every register of a well within the scope to its reset value.
  void Reset(ResetScope scope);
  // Changes the reset value (machine settings), and the current value with it.
  void SetResetValue(uint32_t offset, unsigned width, uint32_t value);

  // The table entry covering this byte, or nullptr.
  const RegisterSpec* Find(uint32_t offset) const;

  // The bit rules of a table, byte by byte (shared by the files built from equal tables).
  struct Layout {
    std::vector<RegisterSpec> specs;
    bool defaultReadWrite;
    std::vector<uint8_t> reset, rw, w1c, w0c, well;
    std::vector<uint16_t> spec;  // index into specs, or kNoSpec
    // For each reset scope, the runs of bytes [first, end) that it returns to their reset
    // values: a reset copies a few runs instead of testing every byte's well.
    std::vector<std::pair<uint32_t, uint32_t>> resetRuns[3];
  };

 private:
  uint32_t ReadBytes(uint32_t offset, unsigned width) const;

  std::shared_ptr<const Layout> layout_;
  std::vector<uint8_t> value_;
  // Reset values changed by settings; empty while they are the table's (most files, which then
  // share the layout's copy).
  std::vector<uint8_t> reset_;
  static constexpr uint16_t kNoSpec = 0xFFFF;
};

}  // namespace host::board
