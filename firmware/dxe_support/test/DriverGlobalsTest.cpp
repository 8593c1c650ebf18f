/*
 * Tests three support routines against the driver globals and a host DXE core:
 * CaptureDriverGlobals keeps the first system table it sees, GetSmmConfigTable searches the SMM
 * system table recorded in SmmRegistration, and RegisterProtocolCallback creates a notify event
 * and ties it to a protocol. The first two tests set the globals by hand and clear them at both
 * ends. The callback tests use the fixture, whose core logs each boot service call, so the order
 * of CreateEvent, RegisterProtocolNotify and CloseEvent can be checked. Arrivals records each
 * notification together with the TPL the core reports at that moment.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DxeSupportFixture.h"
#include "Guids.h"

namespace {

TEST(CaptureDriverGlobals, FirstCaptureWins) {
  // Clearing first matters: with globals left over from an earlier test, the capture below would
  // not be the first one.
  DriverGlobals = {};
  EFI_BOOT_SERVICES bs1{}, bs2{};
  EFI_RUNTIME_SERVICES rt1{}, rt2{};
  EFI_SYSTEM_TABLE st1{}, st2{};
  st1.BootServices = &bs1;
  st1.RuntimeServices = &rt1;
  st2.BootServices = &bs2;
  st2.RuntimeServices = &rt2;
  int image1 = 0, image2 = 0;

  CaptureDriverGlobals(&image1, &st1);
  // The second capture uses a different table, so every field checked below must still hold what
  // the first capture stored.
  CaptureDriverGlobals(&image2, &st2);
  EXPECT_EQ(DriverGlobals.SystemTable, &st1);
  EXPECT_EQ(DriverGlobals.BootServices, &bs1);
  EXPECT_EQ(DriverGlobals.RuntimeServices, &rt1);
  EXPECT_EQ(DriverGlobals.ImageHandle, &image1);
  DriverGlobals = {};
}

TEST(GetSmmConfigTable, ReturnsTheFirstMatchWithinTheCount) {
  // With no Smst recorded, the lookup must return nullptr rather than read a table.
  SmmRegistration = {};
  EXPECT_EQ(GetSmmConfigTable(&SmmRuntimeTableGuid), nullptr);  // no SMM system table known

  int tableA = 0, tableB = 0, tableC = 0, beyond = 0;
  // Two entries share SmmRuntimeTableGuid, so the test shows that the earlier one wins. The fourth
  // entry sits in the array but beyond the count, so finding it would mean the count was ignored.
  EFI_CONFIGURATION_TABLE entries[] = {
      {UsbStackProtocolGuid, &tableA},
      {SmmRuntimeTableGuid, &tableB},
      {SmmRuntimeTableGuid, &tableC},
      {SetupVariableGuid, &beyond},  // past NumberOfTableEntries
  };
  EFI_SMM_SYSTEM_TABLE smst{};
  // A count of 3 covers entries 0 to 2 only.
  smst.NumberOfTableEntries = 3;
  smst.SmmConfigurationTable = entries;
  SmmRegistration.Smst = &smst;

  EXPECT_EQ(GetSmmConfigTable(&UsbStackProtocolGuid), &tableA);
  EXPECT_EQ(GetSmmConfigTable(&SmmRuntimeTableGuid), &tableB);
  // SetupVariableGuid appears only at index 3, outside the count of 3, so nothing is found.
  EXPECT_EQ(GetSmmConfigTable(&SetupVariableGuid), nullptr);
  EFI_GUID almost = SmmRuntimeTableGuid;
  // Flipping the top bit of the last byte gives a GUID that differs only in its final byte, so a
  // match must compare the whole GUID.
  almost.Data4[7] ^= 0x80;
  EXPECT_EQ(GetSmmConfigTable(&almost), nullptr);
  // With a count of zero no entry is examined, even though entry 0 would match.
  smst.NumberOfTableEntries = 0;
  EXPECT_EQ(GetSmmConfigTable(&UsbStackProtocolGuid), nullptr);
  SmmRegistration = {};
}

// ---- RegisterProtocolCallback ----

struct Arrivals {
  // Events and Tpls are appended together, so index i of each describes the same notification.
  std::vector<EFI_EVENT> Events;
  std::vector<EFI_TPL> Tpls;
  // Lets the callback ask the core for its TPL at the moment of notification.
  host::dxe::DxeCore* Core;
};

// The notification function handed to RegisterProtocolCallback; Context is the Arrivals object
// passed as the callback context.
VOID EFIAPI CountArrival(EFI_EVENT Event, VOID* Context) {
  auto* a = static_cast<Arrivals*>(Context);
  a->Events.push_back(Event);
  a->Tpls.push_back(a->Core->CurrentTpl());
}

class RegisterProtocolCallbackTest : public DxeSupportTest {
 protected:
  // A null handle asks InstallProtocolInterface for a new handle, so each call adds a separate
  // installation of the protocol.
  void Install(VOID* interface) {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(
        core_.BootServices()->InstallProtocolInterface(
            &h, const_cast<EFI_GUID*>(&UsbStackProtocolGuid), EFI_NATIVE_INTERFACE, interface),
        EFI_SUCCESS);
  }
  // Points at core_, a base-class member, which is constructed before this member.
  Arrivals arrivals_{{}, {}, &core_};
  // Three distinct interface addresses, so the test can tell which installation LocateProtocol
  // returns.
  int usb_[3] = {};
};

TEST_F(RegisterProtocolCallbackTest, LaterInstallationsRunTheCallbackAtTplCallback) {
  // Installed before registering, to show that an existing installation does not trigger the
  // callback.
  Install(&usb_[0]);
  EFI_EVENT event = nullptr;
  VOID* registration = nullptr;
  // Clearing the log leaves only the calls made by RegisterProtocolCallback in CallSequence.
  core_.ClearLog();
  ASSERT_EQ(RegisterProtocolCallback(&UsbStackProtocolGuid, CountArrival, &arrivals_, &event,
                                     &registration),
            EFI_SUCCESS);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(registration, nullptr);
  // A plain signal event (EVT_NOTIFY_SIGNAL 0x200, no timer or other kind) at TPL_CALLBACK (8),
  // registered for the protocol and not signalled.
  EXPECT_EQ(core_.CallSequence(),
            (std::vector<std::string>{"CreateEvent", "RegisterProtocolNotify"}));
  EXPECT_EQ(core_.Log()[0].Arguments, "type 512, TPL 8");
  EXPECT_EQ(core_.Log()[1].Arguments, "UsbStackProtocolGuid");
  EXPECT_TRUE(arrivals_.Events.empty());  // the earlier installation does not count

  Install(&usb_[1]);
  Install(&usb_[2]);
  // Each later installation signals the same event once, so both recorded events equal the one
  // returned by the registration.
  EXPECT_EQ(arrivals_.Events, (std::vector<EFI_EVENT>{event, event}));
  EXPECT_EQ(arrivals_.Tpls, (std::vector<EFI_TPL>{TPL_CALLBACK, TPL_CALLBACK}));

  // The registration hands out the installations one by one.
  VOID* interface = nullptr;
  // With the registration key, LocateProtocol returns the next installation reported since
  // registering: usb_[1], not usb_[0], which was installed earlier.
  EXPECT_EQ(core_.BootServices()->LocateProtocol(const_cast<EFI_GUID*>(&UsbStackProtocolGuid),
                                                 registration, &interface),
            EFI_SUCCESS);
  EXPECT_EQ(interface, &usb_[1]);

  // Closing the event ends the notifications, so the installation after it must not add a third
  // arrival.
  ASSERT_EQ(core_.BootServices()->CloseEvent(event), EFI_SUCCESS);
  int late = 0;
  Install(&late);
  EXPECT_EQ(arrivals_.Events.size(), 2u);
}

TEST_F(RegisterProtocolCallbackTest, ServiceErrorsComeBackUnchanged) {
  EFI_EVENT event = nullptr;
  VOID* registration = nullptr;
  // The first CreateEvent fails, and RegisterProtocolNotify must then never be called.
  core_.FailService("CreateEvent", EFI_OUT_OF_RESOURCES, 1);
  EXPECT_EQ(RegisterProtocolCallback(&UsbStackProtocolGuid, CountArrival, &arrivals_, &event,
                                     &registration),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core_.CountCalls("RegisterProtocolNotify"), 0u);

  // A failed registration closes the event it created: nothing is left that could call into a
  // driver whose entry fails and that is then unloaded.
  const size_t eventsBefore = core_.EventCount();
  core_.FailService("RegisterProtocolNotify", EFI_INVALID_PARAMETER, 1);
  EXPECT_EQ(RegisterProtocolCallback(&UsbStackProtocolGuid, CountArrival, &arrivals_, &event,
                                     &registration),
            EFI_INVALID_PARAMETER);
  const std::vector<std::string> calls = core_.CallSequence();
  // Only the last three calls are compared, because the log still holds the CreateEvent of the
  // first failed attempt.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"CreateEvent", "RegisterProtocolNotify", "CloseEvent"}));
  EXPECT_EQ(core_.CallsOf("CloseEvent").back().Status, EFI_SUCCESS);
  EXPECT_EQ(core_.EventCount(), eventsBefore);
  // The event output is reset on failure, so the caller holds no handle to the closed event.
  EXPECT_EQ(event, nullptr);
  // If the failed registration had left anything behind, this installation would reach
  // CountArrival.
  Install(&usb_[0]);
  EXPECT_TRUE(arrivals_.Events.empty());
}

}  // namespace
