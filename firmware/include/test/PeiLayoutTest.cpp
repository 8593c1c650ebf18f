// Layout of the PEI records as 32-bit PEI code lays them out in memory.
#include <gtest/gtest.h>

#include <cstring>

#include "Guids.h"
#include "PiPei.h"

namespace {

EFI_STATUS EFIAPI NoOpNotify(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  return EFI_SUCCESS;
}

TEST(PeiLayout, PointersAreFourBytes) {
  EXPECT_EQ(sizeof(void*), 4u);
  EXPECT_EQ(sizeof(UINTN), 4u);
  EXPECT_EQ(sizeof(EFI_STATUS), 4u);
  EXPECT_EQ(EFI_INVALID_PARAMETER, 0x80000002u);
}

// A two-entry descriptor list as 24 bytes of memory: flags, GUID pointer, interface.
TEST(PeiLayout, DescriptorListBytes) {
  static const UINT32 marker = 1;
  const EFI_PEI_PPI_DESCRIPTOR list[2] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &EFI_PEI_STALL_PPI_GUID, nullptr},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PchEarlyInitDonePpiGuid,
       const_cast<UINT32*>(&marker)},
  };
  UINT32 words[6];
  static_assert(sizeof(list) == sizeof(words));
  std::memcpy(words, list, sizeof(words));
  EXPECT_EQ(words[0], 0x00000010u);
  EXPECT_EQ(words[1], reinterpret_cast<UINTN>(&EFI_PEI_STALL_PPI_GUID));
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(words[3], 0x80000010u);
  EXPECT_EQ(words[5], reinterpret_cast<UINTN>(&marker));

  const EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, NoOpNotify};
  std::memcpy(words, &notify, sizeof(notify));
  EXPECT_EQ(words[0], 0x80000020u);
  EXPECT_EQ(words[2], reinterpret_cast<UINTN>(&NoOpNotify));
}

// Each service lands at the byte offset that 32-bit callers index.
TEST(PeiLayout, ServiceTableOffsets) {
  struct Member {
    size_t offset;
    size_t expected;
  };
  const Member members[] = {
      {offsetof(EFI_PEI_SERVICES, InstallPpi), 24},
      {offsetof(EFI_PEI_SERVICES, LocatePpi), 32},
      {offsetof(EFI_PEI_SERVICES, NotifyPpi), 36},
      {offsetof(EFI_PEI_SERVICES, GetBootMode), 40},
      {offsetof(EFI_PEI_SERVICES, SetBootMode), 44},
      {offsetof(EFI_PEI_SERVICES, CreateHob), 52},
      {offsetof(EFI_PEI_SERVICES, AllocatePool), 76},
      {offsetof(EFI_PEI_SERVICES, CopyMem), 80},
      {offsetof(EFI_PEI_SERVICES, SetMem), 84},
      {offsetof(EFI_PEI_SERVICES, ReportStatusCode), 88},
      {offsetof(EFI_PEI_SERVICES, CpuIo), 96},
      {offsetof(EFI_PEI_SERVICES, PciCfg), 100},
  };
  for (const Member& m : members) EXPECT_EQ(m.offset, m.expected);
}

TEST(PeiLayout, HobRecords) {
  // The CPU HOB as the system-agent module fills it: type 6, length 16, sizes at 8 and 9.
  EFI_HOB_CPU cpu = {};
  cpu.Header.HobType = EFI_HOB_TYPE_CPU;
  cpu.Header.HobLength = sizeof(EFI_HOB_CPU);
  cpu.SizeOfMemorySpace = 36;
  cpu.SizeOfIoSpace = 16;
  UINT8 bytes[16];
  std::memcpy(bytes, &cpu, sizeof(bytes));
  const UINT8 expected[16] = {0x06, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0x24, 0x10, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);

  // A GUID HOB's data starts at byte 24.
  EXPECT_EQ(sizeof(EFI_HOB_GUID_TYPE), 24u);
  EXPECT_EQ(EFI_HOB_TYPE_GUID_EXTENSION, 4);
  EXPECT_EQ(EFI_HOB_TYPE_END_OF_HOB_LIST, 0xFFFF);
  EXPECT_EQ(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) % 8, 0u);
}

TEST(PeiLayout, StatusCodesCompose) {
  struct Case {
    UINT32 composed;
    UINT32 expected;
  };
  const Case cases[] = {
      // Progress of the chipset modules: computing unit, chipset subclass, OEM operations.
      {EFI_COMPUTING_UNIT_CHIPSET | EFI_OEM_SPECIFIC, 0x00068000},
      {EFI_COMPUTING_UNIT_CHIPSET | (EFI_OEM_SPECIFIC + 2), 0x00068002},
      // Memory errors reported with major severity.
      {EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x80000002},
      {EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_SPD_FAIL, 0x00051004},
      {EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_NONE_USEFUL, 0x0005100A},
      {EFI_SOFTWARE_PEI_SERVICE | (EFI_OEM_SPECIFIC + 2), 0x030F8002},
  };
  for (const Case& c : cases) EXPECT_EQ(c.composed, c.expected);
}

TEST(PeiLayout, PciCfgPpiAddress) {
  EXPECT_EQ(EFI_PEI_PCI_CFG_ADDRESS(0, 31, 2, 0x40), 0x001F0240ull);
  EXPECT_EQ(EFI_PEI_PCI_CFG_ADDRESS(1, 0, 0, 0x100), 0x0000010001000000ull);
}

}  // namespace
