// PortExclusionList loaded by the host DXE core, with a stand-in for the USB driver whose
// protocol installation runs the driver's callback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "DxeCore.h"
#include "Guids.h"
#include "UsbStackStandIn.h"

namespace {

using host::components::UsbStackStandIn;
using host::dxe::DxeCore;
using Bytes = std::vector<UINT8>;
using Sequence = std::vector<std::string>;

constexpr UINT32 NvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// What the USB driver must receive: entry 0 = 01 00 FF 00 and zeros, entry 1 all zero.
const Bytes ExpectedSkipTable = {0x01, 0x00, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// A "UsbSupport" record of the given size, byte 1 set to the given value, filler elsewhere.
Bytes UsbSupport(UINT8 byte1, size_t size = 32) {
  Bytes record(size, 0xA5);
  if (size > 1) record[1] = byte1;
  return record;
}

// The DXE core with the driver's variables, and the USB driver stand-in. One at a time: the
// core and the stand-in are each unique while they exist.
struct Rig {
  host::nvram::VariableStore store;
  DxeCore core{store};
  UsbStackStandIn usb;
  const std::string image = std::filesystem::absolute(PORT_EXCLUSION_LIST_IMAGE).string();

  void PutUsbSupport(Bytes record) {
    store.Put(u"UsbSupport", SetupVariableGuid, NvBsRt, std::move(record));
  }

  // Runs the driver as the DXE dispatcher does; the log then starts after its entry point.
  void Load() {
    ASSERT_EQ(core.RunDriver(image), EFI_SUCCESS) << core.LastImageError();
    core.ClearLog();
  }

  // The USB driver starts: its protocol is installed on a new handle.
  void StartUsbDriver() { ASSERT_NE(usb.Install(core), nullptr); }

  size_t Handovers() const { return usb.SkipTableCalls().size(); }
};

TEST(PortExclusionListTest, EntryRegistersForTheUsbStackProtocolAndWaits) {
  Rig rig;
  rig.PutUsbSupport(UsbSupport(1));
  const size_t events = rig.core.EventCount();
  ASSERT_EQ(rig.core.RunDriver(rig.image), EFI_SUCCESS) << rig.core.LastImageError();
  EXPECT_EQ(rig.core.CallSequence(), (Sequence{"Dispatcher.LoadImage", "Dispatcher.StartImage",
                                               "CreateEvent", "RegisterProtocolNotify"}));
  EXPECT_NE(rig.core.CallsOf("RegisterProtocolNotify")[0].Arguments.find("UsbStackProtocolGuid"),
            std::string::npos);
  EXPECT_EQ(rig.core.EventCount(), events + 1);
  EXPECT_EQ(rig.Handovers(), 0u);
}

TEST(PortExclusionListTest, EntryFailsWithTheErrorOfItsRegistration) {
  Rig rig;
  for (const char* service : {"CreateEvent", "RegisterProtocolNotify"}) {
    SCOPED_TRACE(service);
    rig.core.FailService(service, EFI_OUT_OF_RESOURCES, 1);
    EXPECT_EQ(rig.core.RunDriver(rig.image), EFI_OUT_OF_RESOURCES);
  }
}

TEST(PortExclusionListTest, SkipTableIsHandedOverOnlyWhenByteOneIsOneAndTheEventIsClosed) {
  struct Case {
    UINT8 Byte1;
    bool HandsOver;
  };
  const Case cases[] = {{1, true}, {0, false}, {2, false}, {0xFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte 1 = " << int{c.Byte1});
    Rig rig;
    rig.PutUsbSupport(UsbSupport(c.Byte1));
    rig.Load();

    rig.StartUsbDriver();
    EXPECT_EQ(rig.core.CallSequence(),
              (Sequence{"Notify", "LocateProtocol", "GetVariable", "CloseEvent"}));
    EXPECT_EQ(rig.core.Log()[0].Arguments, "TPL " + std::to_string(TPL_CALLBACK));
    const auto get = rig.core.CallsOf("GetVariable");
    EXPECT_NE(get[0].Arguments.find("\"UsbSupport\""), std::string::npos);
    EXPECT_NE(get[0].Arguments.find("SetupVariableGuid"), std::string::npos);
    EXPECT_EQ(rig.core.CallsOf("CloseEvent")[0].Status, EFI_SUCCESS);

    const auto& calls = rig.usb.SkipTableCalls();
    ASSERT_EQ(calls.size(), c.HandsOver ? 1u : 0u);
    if (c.HandsOver) {
      EXPECT_EQ(calls[0].EntryCount, 2);
      EXPECT_EQ(calls[0].Bytes, ExpectedSkipTable);
      // The table is constant data of the driver image, there for as long as it is loaded.
      const auto image = rig.core.Images()[0];
      const auto* base = static_cast<const UINT8*>(image.ImageBase);
      const auto* table = static_cast<const UINT8*>(calls[0].Table);
      EXPECT_TRUE(table >= base && table + 32 <= base + image.ImageSize);
      EXPECT_EQ(Bytes(table, table + 32), ExpectedSkipTable);
    }
    EXPECT_EQ(rig.usb.OtherCalls(), 0u);

    // Closed: a later installation of the protocol runs nothing of the driver.
    rig.core.ClearLog();
    rig.StartUsbDriver();
    EXPECT_TRUE(rig.core.Log().empty()) << host::dxe::FormatLog(rig.core.Log());
    EXPECT_EQ(rig.Handovers(), c.HandsOver ? 1u : 0u);
  }
}

TEST(PortExclusionListTest, UnreadableSettingsLeaveTheCallbackForTheNextInstallation) {
  struct Case {
    const char* What;
    bool Present;
    size_t Size;
  };
  const Case cases[] = {{"absent", false, 0}, {"longer than 32 bytes", true, 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Rig rig;
    if (c.Present) rig.PutUsbSupport(UsbSupport(1, c.Size));
    rig.Load();

    rig.StartUsbDriver();
    EXPECT_EQ(rig.core.CountCalls("GetVariable"), 1u);
    EXPECT_EQ(rig.core.CountCalls("CloseEvent"), 0u);
    EXPECT_EQ(rig.Handovers(), 0u);

    // The next installation tries again, and now finds the settings.
    rig.PutUsbSupport(UsbSupport(1));
    rig.StartUsbDriver();
    EXPECT_EQ(rig.core.CountCalls("GetVariable"), 2u);
    EXPECT_EQ(rig.core.CountCalls("CloseEvent"), 1u);
    ASSERT_EQ(rig.Handovers(), 1u);
    EXPECT_EQ(rig.usb.SkipTableCalls()[0].Bytes, ExpectedSkipTable);
  }
}

TEST(PortExclusionListTest, FailedLocateLeavesTheCallbackForTheNextInstallation) {
  Rig rig;
  rig.PutUsbSupport(UsbSupport(1));
  rig.Load();
  rig.core.FailService("LocateProtocol", EFI_NOT_FOUND, 1);
  rig.StartUsbDriver();
  EXPECT_EQ(rig.core.CountCalls("GetVariable"), 0u);
  EXPECT_EQ(rig.core.CountCalls("CloseEvent"), 0u);

  rig.StartUsbDriver();
  EXPECT_EQ(rig.Handovers(), 1u);
  EXPECT_EQ(rig.core.CountCalls("CloseEvent"), 1u);
}

TEST(PortExclusionListTest, ShortSettingsRecordsAreReadAsFarAsTheyGo) {
  struct Case {
    size_t Size;
    UINT8 Byte1;
    bool HandsOver;
  };
  // A record without byte 1 does not ask for the table: what lies past its end is not read
  // as settings.
  const Case cases[] = {{1, 1, false}, {2, 1, true}, {2, 0, false}, {31, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Size << " bytes, byte 1 = " << int{c.Byte1});
    Rig rig;
    Bytes record(c.Size, 1);
    if (c.Size > 1) record[1] = c.Byte1;
    rig.PutUsbSupport(record);
    rig.Load();

    rig.StartUsbDriver();
    EXPECT_EQ(rig.Handovers(), c.HandsOver ? 1u : 0u);
    EXPECT_EQ(rig.core.CountCalls("CloseEvent"), 1u);
  }
}

TEST(PortExclusionListTest, ProtocolInstalledBeforeTheDriverLoadsDoesNothing) {
  Rig rig;
  rig.PutUsbSupport(UsbSupport(1));
  rig.StartUsbDriver();
  rig.Load();
  EXPECT_EQ(rig.core.CountCalls("LocateProtocol"), 0u);
  EXPECT_EQ(rig.core.CountCalls("GetVariable"), 0u);
  EXPECT_EQ(rig.Handovers(), 0u);

  // Only a later installation runs the callback.
  rig.StartUsbDriver();
  EXPECT_EQ(rig.Handovers(), 1u);
  EXPECT_EQ(rig.core.CountCalls("CloseEvent"), 1u);
}

}  // namespace
