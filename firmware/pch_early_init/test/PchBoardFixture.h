// The common fixture of the PchEarlyInit tests: the default virtual board attached to the
// hardware primitives, a variable store and the PEI foundation in front of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "Backend.h"
#include "Board.h"
#include "BoardTestSupport.h"
#include "PeiFoundation.h"
#include "VariableStore.h"

namespace pch_test {

using host::board::AccessKind;

// One access as a register sequence lists it: kind, width in bytes, address, value.
struct Access {
  AccessKind Kind;
  unsigned Width;
  uint64_t Address;
  uint64_t Value;
  bool operator==(const Access&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << host::board::ToString(a.Kind) << " w" << a.Width << " 0x" << std::hex << a.Address
            << " = 0x" << a.Value << std::dec;
}

inline Access IoRd(unsigned width, uint16_t port, uint64_t value) {
  return {AccessKind::IoRead, width, port, value};
}
inline Access IoWr(unsigned width, uint16_t port, uint64_t value) {
  return {AccessKind::IoWrite, width, port, value};
}
inline Access CfgRd(unsigned width, unsigned dev, unsigned fn, unsigned off, uint64_t value) {
  return {AccessKind::CfgRead, width, host::board::CfgAddress(0, dev, fn, off), value};
}
inline Access CfgWr(unsigned width, unsigned dev, unsigned fn, unsigned off, uint64_t value) {
  return {AccessKind::CfgWrite, width, host::board::CfgAddress(0, dev, fn, off), value};
}
inline Access MemRd(unsigned width, uint64_t address, uint64_t value) {
  return {AccessKind::MemRead, width, address, value};
}
inline Access MemWr(unsigned width, uint64_t address, uint64_t value) {
  return {AccessKind::MemWrite, width, address, value};
}

class PchBoardFixture : public ::testing::Test {
 protected:
  PchBoardFixture() {
    host::board::AttachBoard(&board);
    host::board::testing::MakeStrict(board);
  }
  ~PchBoardFixture() override { host::board::AttachBoard(nullptr); }

  const EFI_PEI_SERVICES** Services() { return pei.Services(); }

  // The accesses recorded since the trace was last cleared, without the configuration
  // address latch writes to 0xCF8 (the configuration accesses themselves are listed).
  std::vector<Access> Accesses() const {
    std::vector<Access> out;
    for (const auto& r : board.GetTrace().Records()) {
      if ((r.kind == AccessKind::IoWrite || r.kind == AccessKind::IoRead) && r.address == 0xCF8)
        continue;
      for (uint32_t i = 0; i < r.count; ++i) out.push_back({r.kind, r.width, r.address, r.value});
    }
    return out;
  }

  // The calls of the log, by service name, in order.
  std::vector<std::string> ServiceNames() const {
    std::vector<std::string> names;
    for (const auto& c : pei.Log()) names.push_back(c.Service);
    return names;
  }

  host::board::Board board;
  host::nvram::VariableStore nvram;
  host::pei::PeiFoundation pei{&nvram};
};

}  // namespace pch_test
