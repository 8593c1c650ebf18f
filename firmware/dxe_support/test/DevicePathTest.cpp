/*
 * Tests the device-path walk, the clone and the join over byte vectors built from hand-made nodes.
 * Each node is Type, SubType and a two-byte little-endian length. Path views a vector as a device
 * path, Cat concatenates nodes, and Of copies a result's bytes back out so they can be compared.
 * The fixture's TearDown fails a test that leaves pool blocks allocated or frees a block that was
 * not allocated, so every returned path must go back through Free. The fake core can make
 * AllocatePool fail, which exercises the NULL returns.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DxeSupportFixture.h"

namespace {

using Bytes = std::vector<UINT8>;

// The pointer is valid only while the vector lives and is not resized.
const EFI_DEVICE_PATH_PROTOCOL* Path(const Bytes& bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

// The caller passes the length because a returned path carries no size of its own.
Bytes Of(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN length) {
  const auto* p = reinterpret_cast<const UINT8*>(path);
  return Bytes(p, p + length);
}

// Nodes: a 6-byte PCI node, an 8-byte memory-mapped node, the end nodes.
const Bytes Pci = {0x01, 0x01, 0x06, 0x00, 0x00, 0x1F};
// Its length field is 8.
const Bytes MemMap = {0x01, 0x03, 0x08, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
const Bytes End = {0x7F, 0xFF, 0x04, 0x00};
// Type 0xFF with the end-of-entire-path subtype, accepted as an end.
const Bytes LegacyEnd = {0xFF, 0xFF, 0x04, 0x00};
// Subtype 0x01 ends only an instance, so the walk steps over it like any other node.
const Bytes EndOfInstance = {0x7F, 0x01, 0x04, 0x00};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DevicePathLength, WalksNodesUpToTheEndNode) {
  struct Case {
    const char* Name;
    Bytes Path;
    UINTN Length;
  };
  // 6 + 8 + 4 = 18, and 6 + 4 + 6 + 4 = 20. A Type 0 first node gives 0, and a Length 0 node stops
  // the walk at the 6 bytes before it.
  const Case cases[] = {
      {"lone end node", End, 4},
      {"end node's own length is not read", {0x7F, 0xFF, 0x00, 0x00}, 4},
      {"legacy end node", LegacyEnd, 4},
      {"two nodes", Cat({Pci, MemMap, End}), 18},
      {"two nodes, legacy end", Cat({Pci, MemMap, LegacyEnd}), 18},
      {"end-of-instance is walked over", Cat({Pci, EndOfInstance, Pci, End}), 20},
      {"Type 0 first node", Cat({{0x00, 0x01, 0x06, 0x00, 0, 0}, End}), 0},
      {"Length 0 node stops the walk", Cat({Pci, {0x01, 0x01, 0x00, 0x00}, End}), 6},
  };
  for (const Case& c : cases) EXPECT_EQ(DevicePathLength(Path(c.Path)), c.Length) << c.Name;
  EXPECT_EQ(DevicePathLength(nullptr), 0u);
}

class DevicePathTest : public DxeSupportTest {
 protected:
  void TearDown() override {
    // Every clone or join a test receives must be freed before it ends.
    EXPECT_EQ(core_.PoolBlocksInUse(), 0u) << "a device path was leaked";
    EXPECT_EQ(core_.BadFrees(), 0u);
  }
  // Freeing through the fake core's boot services keeps its pool accounting exact.
  void Free(VOID* p) { ASSERT_EQ(core_.BootServices()->FreePool(p), EFI_SUCCESS); }
};

TEST_F(DevicePathTest, CloneCopiesIntoNewPool) {
  const Bytes path = Cat({Pci, MemMap, End});
  EFI_DEVICE_PATH_PROTOCOL* copy = CloneDevicePath(Path(path));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, Path(path));
  EXPECT_EQ(Of(copy, path.size()), path);
  // The block holds exactly the walked length, 18 bytes, end node included.
  EXPECT_EQ(core_.PoolBytesInUse(), path.size());
  Free(copy);

  EXPECT_EQ(CloneDevicePath(nullptr), nullptr);
  // This clone's allocation fails, so it returns NULL and leaves nothing in pool.
  core_.FailService("AllocatePool", EFI_OUT_OF_RESOURCES, 1);
  EXPECT_EQ(CloneDevicePath(Path(path)), nullptr);
}

// A copy without an end node would send every later walk past its end (a path of Type 0 first
// would even be copied into a zero-byte block).
TEST_F(DevicePathTest, CloneRefusesPathsWithoutAnEndNode) {
  const Bytes unended[] = {Cat({{0x00, 0x01, 0x06, 0x00, 0, 0}, End}),
                           Cat({Pci, {0x01, 0x01, 0x00, 0x00}, End})};
  for (const Bytes& bad : unended) {
    EXPECT_EQ(CloneDevicePath(Path(bad)), nullptr);
    // The walk refuses the path before any allocation, so the count stays 0 across both cases.
    EXPECT_EQ(core_.CountCalls("AllocatePool"), 0u);
  }
}

TEST_F(DevicePathTest, JoinDropsTheFirstEndNode) {
  // 8 + 8 + 4 = 20 bytes, and 8 + 4 = 12. The join keeps 16 of the first and all 12 of the second,
  // 28 in all.
  const Bytes first = Cat({MemMap, MemMap, End});  // 20 bytes
  const Bytes second = Cat({MemMap, End});         // 12 bytes
  ASSERT_EQ(first.size(), 20u);
  ASSERT_EQ(second.size(), 12u);
  EFI_DEVICE_PATH_PROTOCOL* joined = JoinDevicePaths(Path(first), Path(second));
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(core_.PoolBytesInUse(), 28u);
  EXPECT_EQ(Of(joined, 28), Cat({MemMap, MemMap, MemMap, End}));
  EXPECT_EQ(DevicePathLength(joined), 28u);
  Free(joined);
}

TEST_F(DevicePathTest, JoinWithMissingPathsCopiesTheOther) {
  const Bytes path = Cat({Pci, End});
  struct Case {
    const char* Name;
    const EFI_DEVICE_PATH_PROTOCOL* First;
    const EFI_DEVICE_PATH_PROTOCOL* Second;
    Bytes Expected;
  };
  // Two NULLs yield a new block holding a lone end node, 4 bytes.
  const Case cases[] = {
      {"NULL, NULL", nullptr, nullptr, End},
      {"NULL, path", nullptr, Path(path), path},
      {"path, NULL", Path(path), nullptr, path},
  };
  for (const Case& c : cases) {
    EFI_DEVICE_PATH_PROTOCOL* joined = JoinDevicePaths(c.First, c.Second);
    ASSERT_NE(joined, nullptr) << c.Name;
    // A new block is returned even when one side is NULL, so it must be freed.
    EXPECT_NE(joined, c.First) << c.Name;
    EXPECT_NE(joined, c.Second) << c.Name;
    EXPECT_EQ(Of(joined, c.Expected.size()), c.Expected) << c.Name;
    EXPECT_EQ(core_.PoolBytesInUse(), c.Expected.size()) << c.Name;
    Free(joined);
  }
}

TEST_F(DevicePathTest, JoinRefusesPathsWithoutAnEndNode) {
  // Cutting "the end node" off these would cut real bytes, and the result would have no end
  // node for the next reader to stop at.
  const Bytes good = Cat({Pci, End});
  const Bytes typeZero = Cat({{0x00, 0x01, 0x06, 0x00, 0, 0}, End});
  // The node of type 0x04 has length 0, so the walk stops at 16 bytes without an end node.
  const Bytes lengthZero = Cat({Pci, MemMap, {0x04, 0x04, 0x00, 0x00}});
  // The log is cleared so that CountCalls below counts only these joins.
  core_.ClearLog();
  for (const Bytes* bad : {&typeZero, &lengthZero}) {
    EXPECT_EQ(JoinDevicePaths(Path(*bad), Path(good)), nullptr);
    EXPECT_EQ(JoinDevicePaths(Path(*bad), nullptr), nullptr);
    EXPECT_EQ(JoinDevicePaths(Path(good), Path(*bad)), nullptr);
    EXPECT_EQ(JoinDevicePaths(nullptr, Path(*bad)), nullptr);
  }
  EXPECT_EQ(core_.CountCalls("AllocatePool"), 0u);
}

TEST_F(DevicePathTest, JoinReportsAllocationFailure) {
  const Bytes path = Cat({Pci, End});
  core_.FailService("AllocatePool", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(JoinDevicePaths(Path(path), Path(path)), nullptr);
  // Joining two NULLs still allocates a copy of the end node, so it fails as well.
  EXPECT_EQ(JoinDevicePaths(nullptr, nullptr), nullptr);
}

}  // namespace
