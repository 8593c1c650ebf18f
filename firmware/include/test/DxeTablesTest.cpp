// The DXE definitions in the x86-64 world: the headers carry the member offsets as
// static_asserts, so compiling this file checks them; the tests here check what a layout
// assertion cannot see.
#include <gtest/gtest.h>

#include <cstring>

#include "DevicePath.h"
#include "Guids.h"
#include "SmmBase.h"
#include "UefiLoadedImage.h"
#include "UefiSystemTable.h"

// The offset checks in the headers are active only in the x86-64 world; built anywhere else,
// this file would check nothing.
static_assert(sizeof(VOID*) == 8 && sizeof(UINTN) == 8, "DXE layouts are checked in x86-64 only");

namespace {

TEST(DxeTables, SignaturesSpellTheirNamesInMemoryOrder) {
  struct Case {
    UINT64 Signature;
    const char* Text;
  };
  const Case cases[] = {{EFI_SYSTEM_TABLE_SIGNATURE, "IBI SYST"},
                        {EFI_BOOT_SERVICES_SIGNATURE, "BOOTSERV"},
                        {EFI_RUNTIME_SERVICES_SIGNATURE, "RUNTSERV"},
                        {SMM_SMST_SIGNATURE, "SMST\0\0\0\0"}};
  for (const Case& c : cases) {
    char bytes[8];
    std::memcpy(bytes, &c.Signature, 8);
    EXPECT_EQ(std::memcmp(bytes, c.Text, 8), 0) << c.Text;
  }
}

// InstallMultipleProtocolInterfaces is variadic under the Microsoft x64 convention; a caller and
// a callee that disagree on the va_list lose the pairs after the handle.
EFI_GUID* SeenGuids[4];
VOID* SeenInterfaces[4];
int SeenPairs;

EFI_STATUS EFIAPI RecordPairs(EFI_HANDLE* Handle, ...) {
  EFI_VA_LIST args;
  EFI_VA_START(args, Handle);
  SeenPairs = 0;
  for (;;) {
    EFI_GUID* guid = EFI_VA_ARG(args, EFI_GUID*);
    if (guid == nullptr) break;
    SeenGuids[SeenPairs] = guid;
    SeenInterfaces[SeenPairs] = EFI_VA_ARG(args, VOID*);
    ++SeenPairs;
  }
  EFI_VA_END(args);
  *Handle = reinterpret_cast<EFI_HANDLE>(0x1234);
  return EFI_SUCCESS;
}

TEST(DxeTables, VariadicServiceReceivesEveryPairThroughTheTable) {
  EFI_BOOT_SERVICES bs{};
  bs.InstallMultipleProtocolInterfaces = RecordPairs;
  EFI_GUID a = SetupVariableGuid;
  EFI_GUID b = UsbStackProtocolGuid;
  int ia = 1, ib = 2;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bs.InstallMultipleProtocolInterfaces(&handle, &a, &ia, &b, &ib, nullptr), EFI_SUCCESS);
  ASSERT_EQ(SeenPairs, 2);
  EXPECT_EQ(SeenGuids[0], &a);
  EXPECT_EQ(SeenInterfaces[0], &ia);
  EXPECT_EQ(SeenGuids[1], &b);
  EXPECT_EQ(SeenInterfaces[1], &ib);
  EXPECT_EQ(handle, reinterpret_cast<EFI_HANDLE>(0x1234));
}

TEST(DxeTables, DevicePathNodeLengthIsLittleEndianAndUnaligned) {
  UINT8 bytes[7] = {0xAA, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0, 0xBB, 0xCC};
  auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes + 1);  // odd address
  SetDevicePathNodeLength(*node, 0x0134);
  EXPECT_EQ(bytes[3], 0x34);
  EXPECT_EQ(bytes[4], 0x01);
  EXPECT_EQ(DevicePathNodeLength(*node), 0x0134);
  EXPECT_EQ(bytes[5], 0xBB);  // neighbours untouched
}

}  // namespace
