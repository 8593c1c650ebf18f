/*
 * Tests the pool allocator behind AllocatePool and FreePool. The core counts live blocks and their
 * bytes, refuses frees of pointers it did not hand out or already freed and counts them, and
 * refuses memory types it does not pool from and null out pointers. FailService makes a chosen
 * AllocatePool call return an injected status without touching the out pointer.
 */
#include <gtest/gtest.h>

#include "DxeCore.h"

namespace host::dxe {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  host::nvram::VariableStore store_;
  DxeCore core_{store_};
  EFI_BOOT_SERVICES* bs_ = core_.BootServices();
};

TEST_F(PoolTest, AccountsForEveryLiveBlockAndCatchesBadFrees) {
  VOID* a = nullptr;
  VOID* b = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 24, &a), EFI_SUCCESS);
  // A zero-size request still returns a distinct, non-null block. It counts as a block but adds no
  // bytes, so the totals are 2 blocks and 24 bytes.
  ASSERT_EQ(bs_->AllocatePool(EfiRuntimeServicesData, 0, &b), EFI_SUCCESS);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);  // an empty block is still a block to free
  EXPECT_EQ(core_.PoolBlocksInUse(), 2u);
  EXPECT_EQ(core_.PoolBytesInUse(), 24u);

  EXPECT_EQ(bs_->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(a), EFI_INVALID_PARAMETER);  // twice
  int local = 0;
  EXPECT_EQ(bs_->FreePool(&local), EFI_INVALID_PARAMETER);  // never allocated
  // The two refused frees are the double free and the stack address.
  EXPECT_EQ(core_.BadFrees(), 2u);
  EXPECT_EQ(bs_->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);
}

TEST_F(PoolTest, RefusesBadTypesAndMissingOutPointer) {
  VOID* p = nullptr;
  // Each type is refused even though the size and out pointer are valid.
  for (EFI_MEMORY_TYPE type : {EfiConventionalMemory, EfiPersistentMemory, EfiMaxMemoryType})
    EXPECT_EQ(bs_->AllocatePool(type, 8, &p), EFI_INVALID_PARAMETER) << type;
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);
}

TEST_F(PoolTest, InjectedFailureHitsTheChosenAllocationAndLeavesTheOutPointer) {
  // The third argument picks which call fails: here the second AllocatePool call.
  core_.FailService("AllocatePool", EFI_OUT_OF_RESOURCES, 2);
  VOID* first = nullptr;
  VOID* second = nullptr;
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &first), EFI_SUCCESS);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &second), EFI_OUT_OF_RESOURCES);
  // The failing call leaves the out pointer as it was.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(core_.PoolBlocksInUse(), 1u);
  bs_->FreePool(first);
}

}  // namespace
}  // namespace host::dxe
