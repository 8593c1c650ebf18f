// The real-instruction backend, run on the host where its instructions run in user mode:
// single loads and stores, CPUID and RDTSC. Port I/O, RDMSR and HLT fault outside ring 0.
#include <cpuid.h>
#include <gtest/gtest.h>
#include <x86intrin.h>

#include <cstring>

#include "HwPrimitives.h"

namespace {

TEST(HwInstructions, LoadsAndStoresTouchExactlyTheirBytes) {
  struct Width {
    unsigned Bytes;
    UINT64 (*Read)(UINTN);
    void (*Write)(UINTN, UINT64);
  };
  const Width widths[] = {
      {1, [](UINTN a) -> UINT64 { return HwMemRead8(a); },
       [](UINTN a, UINT64 v) { HwMemWrite8(a, UINT8(v)); }},
      {2, [](UINTN a) -> UINT64 { return HwMemRead16(a); },
       [](UINTN a, UINT64 v) { HwMemWrite16(a, UINT16(v)); }},
      {4, [](UINTN a) -> UINT64 { return HwMemRead32(a); },
       [](UINTN a, UINT64 v) { HwMemWrite32(a, UINT32(v)); }},
      {8, [](UINTN a) -> UINT64 { return HwMemRead64(a); },
       [](UINTN a, UINT64 v) { HwMemWrite64(a, v); }},
  };
  for (const Width& w : widths) {
    alignas(8) UINT8 memory[24];
    for (unsigned i = 0; i < sizeof(memory); ++i) memory[i] = UINT8(0xA0 + i);
    const UINTN at = reinterpret_cast<UINTN>(&memory[8]);

    UINT64 expected = 0;
    std::memcpy(&expected, &memory[8], w.Bytes);
    EXPECT_EQ(w.Read(at), expected) << w.Bytes << "-byte load";

    const UINT64 value = 0x1122334455667788ULL;
    w.Write(at, value);
    UINT64 stored = 0;
    std::memcpy(&stored, &memory[8], w.Bytes);
    const UINT64 mask = w.Bytes == 8 ? ~UINT64(0) : (UINT64(1) << (8 * w.Bytes)) - 1;
    EXPECT_EQ(stored, value & mask) << w.Bytes << "-byte store";
    for (unsigned i = 0; i < sizeof(memory); ++i) {
      if (i >= 8 && i < 8 + w.Bytes) continue;
      EXPECT_EQ(memory[i], UINT8(0xA0 + i)) << w.Bytes << "-byte store touched byte " << i;
    }
  }
}

TEST(HwInstructions, CpuidReturnsEaxEbxEcxEdxForLeafAndSubLeaf) {
  // Leaves whose values are the same on every processor of the machine (the test may move
  // between processors): the vendor leaf and the sub-leaves of the extended-state leaf.
  unsigned maxLeaf = __get_cpuid_max(0, nullptr);
  struct Query {
    UINT32 Leaf;
    UINT32 SubLeaf;
  };
  std::vector<Query> queries = {{0, 0}};
  if (maxLeaf >= 0xD) queries.insert(queries.end(), {{0xD, 0}, {0xD, 1}});
  if (maxLeaf >= 7) queries.push_back({7, 0});
  for (const Query& q : queries) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(q.Leaf, q.SubLeaf, a, b, c, d);
    UINT32 regs[4] = {};
    HwCpuid(q.Leaf, q.SubLeaf, regs);
    EXPECT_EQ(regs[0], a) << "EAX of leaf " << q.Leaf << "." << q.SubLeaf;
    EXPECT_EQ(regs[1], b) << "EBX of leaf " << q.Leaf << "." << q.SubLeaf;
    EXPECT_EQ(regs[2], c) << "ECX of leaf " << q.Leaf << "." << q.SubLeaf;
    EXPECT_EQ(regs[3], d) << "EDX of leaf " << q.Leaf << "." << q.SubLeaf;
  }
}

TEST(HwInstructions, TimeStampCounterReadsBothHalves) {
  const UINT64 before = __rdtsc();
  const UINT64 value = HwReadTsc();
  const UINT64 after = __rdtsc();
  EXPECT_LE(before, value);
  EXPECT_LE(value, after);
}

}  // namespace
