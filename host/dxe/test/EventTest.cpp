/*
 * Tests protocol-notify events through the boot services table: an event registered for a protocol
 * runs its function when an interface of that protocol is installed later, at the event's TPL.
 * Each call drains newly installed interfaces through LocateProtocol with its registration key.
 * Watcher is the context that WatchNotify fills in on each call. The fixture's Watch creates and
 * registers the event, and Install puts one interface on a fresh handle. The tests cover ordering
 * against the installation, all-or-nothing multiple installs, non-nesting at one TPL, raised TPL,
 * self-closing events and rejected arguments.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DxeCore.h"
#include "Guids.h"

namespace host::dxe {
namespace {

// Casts away const so constant GUID objects can be passed to the boot services' EFI_GUID*
// parameters.
EFI_GUID* G(const EFI_GUID& guid) {
  return const_cast<EFI_GUID*>(&guid);
}

// What a notification function saw, for one event.
struct Watcher {
  EFI_BOOT_SERVICES* Bs = nullptr;
  DxeCore* Core = nullptr;
  VOID* Registration = nullptr;
  std::vector<VOID*> Located;  // LocateProtocol(registration) inside each call
  // The TPL seen at each call, so its size is the number of calls.
  std::vector<EFI_TPL> Tpls;
  bool CloseSelf = false;
  // Installs this protocol from inside the first call.
  const EFI_GUID* InstallInside = nullptr;
  // Its address is the interface installed through InstallInside.
  int Marker = 0;
  // A log shared by watchers: each call appends Id on entry, and -Id after its nested install has
  // returned.
  std::vector<int>* Order = nullptr;
  int Id = 0;
};

// The loop keeps calling LocateProtocol until it fails, so a single call collects every interface
// installed since the previous call for this registration. That can be more than one, as the
// raised-TPL test shows.
VOID EFIAPI WatchNotify(EFI_EVENT Event, VOID* Context) {
  auto* w = static_cast<Watcher*>(Context);
  w->Tpls.push_back(w->Core->CurrentTpl());
  if (w->Order != nullptr) w->Order->push_back(w->Id);
  VOID* interface = nullptr;
  while (w->Bs->LocateProtocol(G(UsbStackProtocolGuid), w->Registration, &interface) == EFI_SUCCESS)
    w->Located.push_back(interface);
  if (w->InstallInside != nullptr) {
    const EFI_GUID* guid = w->InstallInside;
    // Cleared before installing, so a repeated or nested call does not install again.
    w->InstallInside = nullptr;
    EFI_HANDLE h = nullptr;
    w->Bs->InstallProtocolInterface(&h, G(*guid), EFI_NATIVE_INTERFACE, &w->Marker);
    if (w->Order != nullptr) w->Order->push_back(-w->Id);  // after the nested install returned
  }
  // Closing comes last, after everything for this call has been recorded.
  if (w->CloseSelf) w->Bs->CloseEvent(Event);
}

class EventTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a
  // value.
  EFI_EVENT Watch(Watcher& w, const EFI_GUID& protocol) {
    w.Bs = bs_;
    w.Core = &core_;
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatchNotify, &w, &event),
              EFI_SUCCESS);
    EXPECT_EQ(bs_->RegisterProtocolNotify(G(protocol), event, &w.Registration), EFI_SUCCESS);
    return event;
  }
  void Install(const EFI_GUID& protocol, VOID* interface) {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(bs_->InstallProtocolInterface(&h, G(protocol), EFI_NATIVE_INTERFACE, interface),
              EFI_SUCCESS);
  }

  host::nvram::VariableStore store_;
  DxeCore core_{store_};
  EFI_BOOT_SERVICES* bs_ = core_.BootServices();
  // Distinct objects whose addresses serve as interfaces. Located is compared against these
  // addresses.
  int usb1_ = 1, usb2_ = 2, usb3_ = 3, other_ = 4;
};

TEST_F(EventTest, OnlyLaterInstallationsNotifyAndCloseEventStopsThem) {
  // This interface is never reported: Located later holds only usb2_.
  Install(UsbStackProtocolGuid, &usb1_);  // before the registration
  Watcher w;
  EFI_EVENT event = Watch(w, UsbStackProtocolGuid);
  EXPECT_TRUE(w.Tpls.empty());

  Install(BoardInfoProtocolGuid, &other_);  // another protocol
  EXPECT_TRUE(w.Tpls.empty());

  Install(UsbStackProtocolGuid, &usb2_);
  ASSERT_EQ(w.Tpls.size(), 1u);  // ran before the installation returned
  EXPECT_EQ(w.Tpls[0], TPL_CALLBACK);
  EXPECT_EQ(w.Located, (std::vector<VOID*>{&usb2_}));
  // The TPL is back at the application level once the callback has returned.
  EXPECT_EQ(core_.CurrentTpl(), TPL_APPLICATION);

  ASSERT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
  Install(UsbStackProtocolGuid, &usb3_);
  EXPECT_EQ(w.Tpls.size(), 1u);
  // A closed event is no longer accepted as a handle.
  EXPECT_EQ(bs_->CloseEvent(event), EFI_INVALID_PARAMETER);  // already closed
}

TEST_F(EventTest, InstallMultipleNotifiesOnceItsWholeSetIsInstalled) {
  Watcher w;
  Watch(w, UsbStackProtocolGuid);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&h, G(UsbStackProtocolGuid), &usb1_,
                                                   G(BoardInfoProtocolGuid), &other_, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(w.Located, (std::vector<VOID*>{&usb1_}));

  // A failed set notifies nobody.
  EFI_HANDLE fresh = nullptr;
  // The same protocol twice on one new handle fails the whole call, so no notification runs.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&fresh, G(UsbStackProtocolGuid), &usb2_,
                                                   G(UsbStackProtocolGuid), &usb3_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(w.Tpls.size(), 1u);
}

TEST_F(EventTest, NotificationsDoNotNestAtTheSamePriority) {
  std::vector<int> order;
  Watcher first, second;
  first.Order = second.Order = &order;
  first.Id = 1;
  second.Id = 2;
  first.InstallInside = &BoardInfoProtocolGuid;
  Watch(first, UsbStackProtocolGuid);
  Watch(second, BoardInfoProtocolGuid);

  Install(UsbStackProtocolGuid, &usb1_);
  // The second callback, signalled from inside the first, runs after the first returns.
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2}));
  EXPECT_EQ(second.Tpls, (std::vector<EFI_TPL>{TPL_CALLBACK}));
}

TEST_F(EventTest, RaisedPriorityHoldsNotificationsUntilRestored) {
  Watcher w;
  Watch(w, UsbStackProtocolGuid);
  // TPL_NOTIFY is above the event's TPL_CALLBACK, so the signals are held instead of running the
  // function.
  const EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(old, TPL_APPLICATION);
  Install(UsbStackProtocolGuid, &usb1_);
  Install(UsbStackProtocolGuid, &usb2_);
  EXPECT_TRUE(w.Tpls.empty());
  bs_->RestoreTPL(old);
  // One signal of a queued event runs it once; both installations wait for the registration.
  EXPECT_EQ(w.Tpls.size(), 1u);
  EXPECT_EQ(w.Located, (std::vector<VOID*>{&usb1_, &usb2_}));
}

TEST_F(EventTest, CallbackMayCloseItsOwnEvent) {
  Watcher w;
  w.CloseSelf = true;
  Watch(w, UsbStackProtocolGuid);
  // Taken after Watch, so the expected drop of one is the event that closes itself.
  const size_t events = core_.EventCount();
  Install(UsbStackProtocolGuid, &usb1_);
  Install(UsbStackProtocolGuid, &usb2_);
  EXPECT_EQ(w.Tpls.size(), 1u);
  EXPECT_EQ(core_.EventCount(), events - 1);
}

TEST_F(EventTest, CreateEventRefusesBadArguments) {
  EFI_EVENT event = nullptr;
  int context = 0;
  struct Case {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Notify;
    EFI_EVENT* Out;
  };
  const Case bad[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, &event},         // no function
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, WatchNotify, &event},  // priority too low
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, WatchNotify, &event},   // priority too high
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, WatchNotify, &event},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatchNotify, nullptr},  // nowhere to put it
  };
  for (const Case& c : bad)
    EXPECT_EQ(bs_->CreateEvent(c.Type, c.Tpl, c.Notify, &context, c.Out), EFI_INVALID_PARAMETER);
  // No refused call left an event behind.
  EXPECT_EQ(core_.EventCount(), 0u);
  VOID* registration = nullptr;
  // The address of a plain int is passed where an event is expected.
  EXPECT_EQ(bs_->RegisterProtocolNotify(G(UsbStackProtocolGuid), &context, &registration),
            EFI_INVALID_PARAMETER);  // not an event
}

}  // namespace
}  // namespace host::dxe
