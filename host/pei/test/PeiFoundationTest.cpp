/*
 * Exercises the host PEI foundation through its services table and its direct methods. It covers
 * PPI installation and notification order, refusal of bad descriptor lists, locating and
 * reinstalling, the HOB list and pool layout, fault injection, dispatch over dependency
 * expressions and the read-only variable PPI. Notification callbacks are plain function pointers
 * with no context, so they report what they see through the global g_seen, which each
 * FoundationTest clears in SetUp. Most checks pass Services() exactly as a module would; some set
 * up state through the foundation's own InstallPpi and NotifyPpi.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FfsFormat.h"
#include "Guids.h"
#include "PeiFoundation.h"

namespace host::pei {
namespace {

// Descriptor flags: kPpi marks a PPI entry and kCallback a notification entry, and kEnd is ORed
// into the last entry of each list.
constexpr UINTN kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr UINTN kEnd = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr UINTN kCallback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;

// Two test GUIDs with no registered name, so dispatch reports show them in numeric form.
constexpr EFI_GUID GuidX = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID GuidY = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

// What the notification callbacks saw, in order.
struct Seen {
  std::string Callback;
  void* Ppi;
};
// One entry per callback run, in run order, holding the callback's label and the PPI pointer it
// was handed.
std::vector<Seen> g_seen;

// Each letter makes a distinct function, so every registration can be told apart and Order()
// spells out which ran and in what sequence.
template <char Name>
EFI_STATUS EFIAPI Record(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
  g_seen.push_back({std::string(1, Name), ppi});
  return EFI_SUCCESS;
}

class FoundationTest : public ::testing::Test {
 protected:
  void SetUp() override { g_seen.clear(); }
  std::string Order() const {
    std::string s;
    for (const Seen& e : g_seen) s += e.Callback;
    return s;
  }
  // Services() is the EFI_PEI_SERVICES** a module receives; Table() dereferences it once to reach
  // the service function pointers.
  const EFI_PEI_SERVICES** Services() { return pei.Services(); }
  const EFI_PEI_SERVICES* Table() { return *pei.Services(); }
  PeiFoundation pei;
  // Distinct ints whose addresses serve as PPI interfaces, so a test can tell which instance a
  // callback or LocatePpi was given.
  int ifaceX1 = 1, ifaceX2 = 2, ifaceY = 3;
};

// ---- Notifications ----

TEST_F(FoundationTest, CallbacksRunInRegistrationOrderForEachInstalledPpi) {
  static const EFI_PEI_NOTIFY_DESCRIPTOR first[] = {{kCallback, &GuidX, Record<'A'>},
                                                    {kCallback | kEnd, &GuidY, Record<'C'>}};
  static const EFI_PEI_NOTIFY_DESCRIPTOR second[] = {{kCallback | kEnd, &GuidX, Record<'B'>}};
  // Registering for PPIs that are not yet installed runs nothing.
  ASSERT_EQ(Table()->NotifyPpi(Services(), first), EFI_SUCCESS);
  ASSERT_EQ(Table()->NotifyPpi(Services(), second), EFI_SUCCESS);
  EXPECT_EQ(Order(), "");

  const EFI_PEI_PPI_DESCRIPTOR x[] = {{kPpi | kEnd, &GuidX, &ifaceX1}};
  ASSERT_EQ(Table()->InstallPpi(Services(), x), EFI_SUCCESS);
  // A comes from the first NotifyPpi call and B from the second, so callbacks for one GUID run in
  // registration order across calls.
  EXPECT_EQ(Order(), "AB");
  EXPECT_EQ(g_seen[0].Ppi, &ifaceX1);

  // A list: each PPI in list order, each with its callbacks in registration order.
  g_seen.clear();
  const EFI_PEI_PPI_DESCRIPTOR yx[] = {{kPpi, &GuidY, &ifaceY}, {kPpi | kEnd, &GuidX, &ifaceX2}};
  ASSERT_EQ(Table()->InstallPpi(Services(), yx), EFI_SUCCESS);
  // Y comes first in the list, so its callback C runs before X's A and B.
  EXPECT_EQ(Order(), "CAB");
  // g_seen[1] is A's run for the second X, so it carries ifaceX2 rather than ifaceX1.
  EXPECT_EQ(g_seen[1].Ppi, &ifaceX2);
}

TEST_F(FoundationTest, RegistrationAfterInstallationRunsAtOnceForEveryInstance) {
  const EFI_PEI_PPI_DESCRIPTOR x1[] = {{kPpi | kEnd, &GuidX, &ifaceX1}};
  const EFI_PEI_PPI_DESCRIPTOR x2[] = {{kPpi | kEnd, &GuidX, &ifaceX2}};
  ASSERT_EQ(pei.InstallPpi(x1), EFI_SUCCESS);
  ASSERT_EQ(pei.InstallPpi(x2), EFI_SUCCESS);
  static const EFI_PEI_NOTIFY_DESCRIPTOR n[] = {{kCallback | kEnd, &GuidX, Record<'A'>}};
  // Registration after two X instances exist runs A once per instance, oldest first.
  ASSERT_EQ(Table()->NotifyPpi(Services(), n), EFI_SUCCESS);
  ASSERT_EQ(Order(), "AA");
  EXPECT_EQ(g_seen[0].Ppi, &ifaceX1);
  EXPECT_EQ(g_seen[1].Ppi, &ifaceX2);
}

// Callbacks that use the services: the first PPI's callback finds the rest of its list
// installed; a PPI installed from a callback notifies at once, nested; a notification
// registered from a callback for the PPI being dispatched runs exactly once.
int g_locatedSecond;
// Runs for X. It finds Y only if the whole list was installed before any of the list's callbacks
// ran.
EFI_STATUS EFIAPI LocateY(const EFI_PEI_SERVICES** s, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  void* ppi = nullptr;
  g_locatedSecond = (*s)->LocatePpi(s, &GuidY, 0, nullptr, &ppi) == EFI_SUCCESS;
  g_seen.push_back({"L", ppi});
  return EFI_SUCCESS;
}
int g_nestedIface = 9;
// Installs Y from inside a callback. The "I(" and ")" markers bracket whatever notifications that
// nested install runs.
EFI_STATUS EFIAPI InstallYFromCallback(const EFI_PEI_SERVICES** s, EFI_PEI_NOTIFY_DESCRIPTOR*,
                                       void*) {
  static const EFI_PEI_PPI_DESCRIPTOR y[] = {{kPpi | kEnd, &GuidY, &g_nestedIface}};
  g_seen.push_back({"I(", nullptr});
  (*s)->InstallPpi(s, y);
  g_seen.push_back({")", nullptr});
  return EFI_SUCCESS;
}
// Registers Z for X while X's own notifications are still being dispatched.
EFI_STATUS EFIAPI RegisterLateForX(const EFI_PEI_SERVICES** s, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  static const EFI_PEI_NOTIFY_DESCRIPTOR late[] = {{kCallback | kEnd, &GuidX, Record<'Z'>}};
  g_seen.push_back({"R", nullptr});
  (*s)->NotifyPpi(s, late);
  return EFI_SUCCESS;
}

TEST_F(FoundationTest, CallbacksSeeTheWholeListAndNestInstallations) {
  static const EFI_PEI_NOTIFY_DESCRIPTOR n[] = {{kCallback, &GuidX, LocateY},
                                                {kCallback, &GuidX, RegisterLateForX},
                                                {kCallback | kEnd, &GuidY, Record<'C'>}};
  // Nothing is installed yet, so registration runs no callback.
  ASSERT_EQ(pei.NotifyPpi(n), EFI_SUCCESS);
  const EFI_PEI_PPI_DESCRIPTOR xy[] = {{kPpi, &GuidX, &ifaceX1}, {kPpi | kEnd, &GuidY, &ifaceY}};
  ASSERT_EQ(pei.InstallPpi(xy), EFI_SUCCESS);
  // Y was found from X's callback, which shows that the list is installed whole before notifying.
  EXPECT_EQ(g_locatedSecond, 1);
  // X: L, R (which runs the late Z at once), then Y: C. Z is not run a second time for X.
  EXPECT_EQ(Order(), "LRZC");

  g_seen.clear();
  static const EFI_PEI_NOTIFY_DESCRIPTOR w[] = {{kCallback | kEnd, &GuidX, InstallYFromCallback}};
  ASSERT_EQ(pei.NotifyPpi(w), EFI_SUCCESS);  // runs for the installed X at once
  // W's callback runs for the installed X. Its nested Y install runs C between the two markers.
  EXPECT_EQ(Order(), "I(C)");
  EXPECT_EQ(g_seen[1].Ppi, &g_nestedIface);

  // The log shows the nesting.
  const std::vector<ServiceCall>& log = pei.Log();
  // The chain is NotifyPpi, then its NotifyCallback, then the InstallPpi inside it, then that
  // install's NotifyCallback for C. Each level adds one to Depth, so the last two entries sit at
  // depths 2 and 3.
  ASSERT_GE(log.size(), 4u);
  const ServiceCall& inner = log[log.size() - 2];
  EXPECT_EQ(inner.Service, "InstallPpi");
  EXPECT_EQ(inner.Depth, 2u);
  EXPECT_EQ(log.back().Service, "NotifyCallback");
  EXPECT_EQ(log.back().Depth, 3u);
}

// ---- Descriptor validation ----

TEST_F(FoundationTest, InstallRefusesBadListsWhole) {
  static const EFI_PEI_NOTIFY_DESCRIPTOR n[] = {{kCallback | kEnd, &GuidX, Record<'A'>}};
  // X gets a notification first, so any entry installed by a refused list would show up in
  // Order().
  ASSERT_EQ(pei.NotifyPpi(n), EFI_SUCCESS);
  // 300 entries and none carries kEnd; the list is refused for having no end.
  std::vector<EFI_PEI_PPI_DESCRIPTOR> unterminated(300, {kPpi, &GuidX, &ifaceX1});
  struct Case {
    const char* what;
    std::vector<EFI_PEI_PPI_DESCRIPTOR> list;
  };
  const Case cases[] = {
      {"no flags on the last entry", {{kPpi, &GuidX, &ifaceX1}, {kEnd, &GuidY, &ifaceY}}},
      {"notify flag instead of PPI", {{kCallback | kEnd, &GuidX, &ifaceX1}}},
      {"no flags at all in the middle",
       {{kPpi, &GuidX, &ifaceX1}, {0, &GuidX, &ifaceX1}, {kPpi | kEnd, &GuidY, &ifaceY}}},
      {"null GUID", {{kPpi | kEnd, nullptr, &ifaceX1}}},
      {"no end of list", unterminated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Table()->InstallPpi(Services(), c.list.data()), EFI_INVALID_PARAMETER);
  }
  // A null list pointer is refused too.
  EXPECT_EQ(Table()->InstallPpi(Services(), nullptr), EFI_INVALID_PARAMETER);
  // No case installed even its valid leading entries, such as the first entry of the first case.
  EXPECT_TRUE(pei.InstalledPpis().empty());
  EXPECT_EQ(Order(), "");
  // A PPI without an interface is fine: it marks an event.
  const EFI_PEI_PPI_DESCRIPTOR marker[] = {{kPpi | kEnd, &GuidX, nullptr}};
  EXPECT_EQ(Table()->InstallPpi(Services(), marker), EFI_SUCCESS);
  EXPECT_EQ(Order(), "A");
}

TEST_F(FoundationTest, NotifyRefusesBadListsWhole) {
  const EFI_PEI_PPI_DESCRIPTOR x[] = {{kPpi | kEnd, &GuidX, &ifaceX1}};
  // X is already installed, so a notification accepted even in part would run at once and show in
  // Order().
  ASSERT_EQ(pei.InstallPpi(x), EFI_SUCCESS);
  struct Case {
    const char* what;
    std::vector<EFI_PEI_NOTIFY_DESCRIPTOR> list;
  };
  const Case cases[] = {
      {"PPI flag instead of notify",
       {{kCallback, &GuidX, Record<'A'>}, {kPpi | kEnd, &GuidX, Record<'B'>}}},
      {"no callback", {{kCallback | kEnd, &GuidX, nullptr}}},
      {"null GUID", {{kCallback | kEnd, nullptr, Record<'A'>}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Table()->NotifyPpi(Services(), c.list.data()), EFI_INVALID_PARAMETER);
  }
  // The first case's valid leading entry was not kept either.
  EXPECT_TRUE(pei.Notifications().empty());
  EXPECT_EQ(Order(), "");
}

// ---- Locate and reinstall ----

TEST_F(FoundationTest, LocateByInstanceAndReinstall) {
  const EFI_PEI_PPI_DESCRIPTOR x1[] = {{kPpi | kEnd, &GuidX, &ifaceX1}};
  const EFI_PEI_PPI_DESCRIPTOR y[] = {{kPpi | kEnd, &GuidY, &ifaceY}};
  const EFI_PEI_PPI_DESCRIPTOR x2[] = {{kPpi | kEnd, &GuidX, &ifaceX2}};
  pei.InstallPpi(x1);
  pei.InstallPpi(y);
  pei.InstallPpi(x2);
  void* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  // Instances are counted per GUID in installation order and skip other GUIDs. Instance 1 of X is
  // x2, even though y was installed between them.
  ASSERT_EQ(Table()->LocatePpi(Services(), &GuidX, 1, &descriptor, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &ifaceX2);
  // LocatePpi hands back the caller's own descriptor array, compared here by address.
  EXPECT_EQ(descriptor, x2);
  EXPECT_EQ(Table()->LocatePpi(Services(), &GuidX, 2, nullptr, &ppi), EFI_NOT_FOUND);
  // A null GUID or a null output pointer is refused.
  EXPECT_EQ(Table()->LocatePpi(Services(), nullptr, 0, nullptr, &ppi), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Table()->LocatePpi(Services(), &GuidX, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);

  static const EFI_PEI_NOTIFY_DESCRIPTOR n[] = {{kCallback | kEnd, &GuidX, Record<'A'>}};
  pei.NotifyPpi(n);
  g_seen.clear();
  int replacement = 5;
  const EFI_PEI_PPI_DESCRIPTOR newX[] = {{kPpi | kEnd, &GuidX, &replacement}};
  // ReInstallPpi puts newX where x1 was, so instance 0 of X now yields the replacement.
  ASSERT_EQ(Table()->ReInstallPpi(Services(), x1, newX), EFI_SUCCESS);
  ASSERT_EQ(Table()->LocatePpi(Services(), &GuidX, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &replacement);
  EXPECT_EQ(Order(), "A");  // reinstallation notifies
  // After the swap, x1 is no longer installed.
  EXPECT_EQ(Table()->ReInstallPpi(Services(), x1, newX), EFI_NOT_FOUND);
  // The replacement must carry the same GUID as the descriptor it replaces.
  EXPECT_EQ(Table()->ReInstallPpi(Services(), newX, y), EFI_INVALID_PARAMETER);  // other GUID
}

// ---- Boot mode, HOBs, pool ----

TEST_F(FoundationTest, BootModeLivesInTheHandoffHob) {
  // The configuration is given with designated initializers, and only BootMode is set here.
  PeiFoundation recovery(nullptr, {.BootMode = BOOT_IN_RECOVERY_MODE});
  EFI_BOOT_MODE mode = 0;
  ASSERT_EQ((*recovery.Services())->GetBootMode(recovery.Services(), &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, BOOT_IN_RECOVERY_MODE);
  ASSERT_EQ((*recovery.Services())->SetBootMode(recovery.Services(), BOOT_ON_S3_RESUME),
            EFI_SUCCESS);
  // SetBootMode writes through to the hand-off HOB.
  EXPECT_EQ(recovery.HandoffHob()->BootMode, BOOT_ON_S3_RESUME);
  EXPECT_EQ((*recovery.Services())->GetBootMode(recovery.Services(), nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(FoundationTest, HobListHandoffFirstEndLastLengthsRounded) {
  void* list = nullptr;
  ASSERT_EQ(Table()->GetHobList(Services(), &list), EFI_SUCCESS);
  EXPECT_EQ(list, pei.HandoffHob());
  EXPECT_EQ(pei.HandoffHob()->Header.HobType, EFI_HOB_TYPE_HANDOFF);

  struct Case {
    UINT16 type, length, stored;
  };
  // Lengths round up to a multiple of 8. For example, 28 is stored as 32 and 81 (24 + 57) as 88,
  // while 16 and 8 stay as they are.
  const Case cases[] = {{EFI_HOB_TYPE_GUID_EXTENSION, 28, 32},
                        {EFI_HOB_TYPE_CPU, 16, 16},
                        {EFI_HOB_TYPE_GUID_EXTENSION, 24 + 57, 88},
                        {EFI_HOB_TYPE_GUID_EXTENSION, 8, 8}};
  std::vector<EFI_HOB_GENERIC_HEADER*> created;
  for (const Case& c : cases) {
    void* hob = nullptr;
    ASSERT_EQ(Table()->CreateHob(Services(), c.type, c.length, &hob), EFI_SUCCESS);
    auto* h = static_cast<EFI_HOB_GENERIC_HEADER*>(hob);
    EXPECT_EQ(h->HobType, c.type);
    EXPECT_EQ(h->HobLength, c.stored);
    EXPECT_EQ(h->Reserved, 0u);
    // Rounded lengths keep every HOB 8-byte aligned.
    EXPECT_EQ(reinterpret_cast<UINTN>(hob) % 8, 0u);
    created.push_back(h);
  }
  const std::vector<EFI_HOB_GENERIC_HEADER*> hobs = pei.Hobs();
  // The order is the hand-off HOB, then the created HOBs in creation order, then the end HOB.
  // EfiEndOfHobList follows the end HOB as HOBs are added in front of it.
  ASSERT_EQ(hobs.size(), 2 + std::size(cases));
  EXPECT_EQ(hobs.front(), &pei.HandoffHob()->Header);
  for (size_t i = 0; i < created.size(); ++i) EXPECT_EQ(hobs[i + 1], created[i]);
  EXPECT_EQ(hobs.back()->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(pei.HandoffHob()->EfiEndOfHobList, reinterpret_cast<UINTN>(hobs.back()));

  void* hob = nullptr;
  // 7 is shorter than the 8-byte generic header, so it is refused.
  EXPECT_EQ(Table()->CreateHob(Services(), EFI_HOB_TYPE_CPU, 7, &hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Table()->CreateHob(Services(), EFI_HOB_TYPE_CPU, 0xFFF9, &hob),
            EFI_INVALID_PARAMETER);  // rounds beyond what HobLength holds
  EXPECT_EQ(Table()->CreateHob(Services(), EFI_HOB_TYPE_CPU, 16, nullptr), EFI_INVALID_PARAMETER);
  // Refused requests add no HOB.
  EXPECT_EQ(pei.Hobs().size(), hobs.size());
}

TEST_F(FoundationTest, PoolIsBoundedAlignedAndNotZeroed) {
  PeiFoundation small(nullptr, {.MemoryBytes = 4096});
  const EFI_PEI_SERVICES** s = small.Services();
  std::vector<UINT8*> blocks;
  void* buffer = nullptr;
  EFI_STATUS status;
  // Allocates 100-byte pools until memory runs out. The size check stops the loop at 100 blocks in
  // case allocation never fails.
  while ((status = (*s)->AllocatePool(s, 100, &buffer)) == EFI_SUCCESS) {
    auto* b = static_cast<UINT8*>(buffer);
    EXPECT_EQ(reinterpret_cast<UINTN>(b) % 8, 0u);
    EXPECT_EQ(b[0], 0xAF);  // callers must clear what they build records in
    EXPECT_EQ(b[99], 0xAF);
    std::memset(b, 0x11, 100);
    blocks.push_back(b);
    ASSERT_LT(blocks.size(), 100u);
  }
  // The 112 is the 100 bytes rounded up to 104 plus the 8-byte HOB header.
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  // 4096 bytes less the hand-off and end HOBs hold 36 pools of 112 bytes (header included).
  EXPECT_EQ(blocks.size(), (4096u - 56 - 8) / 112);
  // Each block starts at least 100 bytes after the previous one, so blocks never overlap.
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_GE(blocks[i] - blocks[i - 1], 100);
  // 36 pools of 112 bytes fill the 4032 bytes exactly, leaving nothing.
  EXPECT_EQ(small.FreeBytes(), 0u);
  // Memory is shared with the HOB list, which stays whole when it is full.
  void* hob = nullptr;
  // With no room left, CreateHob fails and the end HOB stays last.
  EXPECT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_CPU, 16, &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(small.Hobs().size(), 2 + blocks.size());
  EXPECT_EQ(small.Hobs().back()->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);

  // One pool is bounded by what a memory-pool HOB describes.
  EXPECT_EQ(Table()->AllocatePool(Services(), 0xFFF1, &buffer), EFI_OUT_OF_RESOURCES);
  // 0xFFF0 plus the 8-byte header is 0xFFF8, which HobLength can hold. 0xFFF1 rounds to 0xFFF8,
  // and with the header it reaches 0x10000, past UINT16.
  EXPECT_EQ(Table()->AllocatePool(Services(), 0xFFF0, &buffer), EFI_SUCCESS);
  EXPECT_EQ(Table()->AllocatePool(Services(), 16, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FoundationTest, PagesComeFromTheTopAndAreRecorded) {
  EFI_PHYSICAL_ADDRESS memory = 0;
  const UINT64 top = pei.HandoffHob()->EfiFreeMemoryTop;
  // Pages come off the top of free memory, and EfiFreeMemoryTop drops to the start of the
  // allocation.
  ASSERT_EQ(Table()->AllocatePages(Services(), EfiBootServicesData, 2, &memory), EFI_SUCCESS);
  EXPECT_EQ(memory % 4096, 0u);
  EXPECT_LE(memory + 2 * 4096, top);
  EXPECT_EQ(pei.HandoffHob()->EfiFreeMemoryTop, memory);
  // The page allocation is recorded as the first HOB after the hand-off HOB.
  auto* hob = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(pei.Hobs()[1]);
  EXPECT_EQ(hob->Header.HobType, EFI_HOB_TYPE_MEMORY_ALLOCATION);
  EXPECT_EQ(hob->AllocDescriptor.MemoryBaseAddress, memory);
  EXPECT_EQ(hob->AllocDescriptor.MemoryLength, 2u * 4096);
  // 1000 pages is about 4 MB, beyond what the default foundation's memory holds.
  EXPECT_EQ(Table()->AllocatePages(Services(), EfiBootServicesData, 1000, &memory),
            EFI_OUT_OF_RESOURCES);
  // This memory type is refused for page allocation.
  EXPECT_EQ(Table()->AllocatePages(Services(), EfiConventionalMemory, 1, &memory),
            EFI_INVALID_PARAMETER);
}

TEST_F(FoundationTest, CopyMemHandlesOverlapAndSetMemFills) {
  UINT8 b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The overlapping copy moves forward by two and matches memmove, reading the source before
  // overwriting it.
  Table()->CopyMem(b + 2, b, 5);
  EXPECT_EQ(std::vector<UINT8>(b, b + 8), (std::vector<UINT8>{1, 2, 1, 2, 3, 4, 5, 8}));
  Table()->SetMem(b, 3, 0xEE);
  EXPECT_EQ(std::vector<UINT8>(b, b + 4), (std::vector<UINT8>{0xEE, 0xEE, 0xEE, 2}));
  Table()->CopyMem(nullptr, b, 4);  // refused, logged, no crash
  EXPECT_EQ(pei.Log().back().Service, "CopyMem");
  EXPECT_EQ(pei.Log().back().Status, EFI_INVALID_PARAMETER);
}

TEST_F(FoundationTest, StatusCodesAreRecorded) {
  // A status code data header followed by its payload. HeaderSize is the 20-byte header, Size
  // counts the 4 payload bytes, and the type GUID is GuidY.
  struct {
    EFI_STATUS_CODE_DATA Header;
    UINT32 Payload;
  } data = {{sizeof(EFI_STATUS_CODE_DATA), 4, GuidY}, 0xCAFE};
  ASSERT_EQ(
      Table()->ReportStatusCode(Services(), EFI_PROGRESS_CODE, 0x00068000, 0, nullptr, nullptr),
      EFI_SUCCESS);
  ASSERT_EQ(Table()->ReportStatusCode(Services(), EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x00051004, 2,
                                      &GuidX, &data.Header),
            EFI_SUCCESS);
  ASSERT_EQ(pei.StatusCodes().size(), 2u);
  EXPECT_EQ(pei.StatusCodes()[0].Value, 0x00068000u);
  // A call with no caller ID and no data records neither.
  EXPECT_FALSE(pei.StatusCodes()[0].HasCallerId);
  EXPECT_TRUE(pei.StatusCodes()[0].Data.empty());
  const StatusCodeRecord& e = pei.StatusCodes()[1];
  // EFI_ERROR_CODE (0x2) ORed with EFI_ERROR_MAJOR (0x80000000).
  EXPECT_EQ(e.Type, 0x80000002u);
  EXPECT_EQ(e.Instance, 2u);
  EXPECT_EQ(e.CallerId, GuidX);
  // The data is kept as the whole 24-byte block, header included.
  ASSERT_EQ(e.Data.size(), sizeof(data));
  // Offset 20 is the first payload byte after the header, which is the low byte of the
  // little-endian UINT32.
  EXPECT_EQ(e.Data[20], 0xFE);
  // Type and value are logged in hexadecimal without leading zeros, and the caller ID is left out
  // of the line.
  EXPECT_EQ(pei.Log().back().Arguments, "Type=0x80000002 Value=0x51004 Instance=2");
}

TEST_F(FoundationTest, ServicesWithoutAHostCounterpartSaySo) {
  EFI_PEI_FV_HANDLE volume = nullptr;
  // The host has no firmware volumes, so volume search finds none and file search is unsupported.
  EXPECT_EQ(Table()->FfsFindNextVolume(Services(), 0, &volume), EFI_NOT_FOUND);
  EFI_PEI_FILE_HANDLE file = nullptr;
  EXPECT_EQ(Table()->FfsFindNextFile(Services(), 0, volume, &file), EFI_UNSUPPORTED);
  EXPECT_EQ(Table()->ResetSystem(Services()), EFI_NOT_READY);  // no reset PPI yet
  EXPECT_EQ(Table()->Hdr.Signature, PEI_SERVICES_SIGNATURE);
  // The table still carries CPU I/O and PCI configuration PPIs for modules to use.
  EXPECT_NE(Table()->CpuIo, nullptr);
  EXPECT_NE(Table()->PciCfg, nullptr);
}

// ---- Fault injection ----

TEST_F(FoundationTest, NthCallAndEveryCallFail) {
  // With a count, only that numbered call fails (the third here); with no count, every call fails.
  pei.FailService("AllocatePool", EFI_OUT_OF_RESOURCES, 3);
  pei.FailService("CreateHob", EFI_DEVICE_ERROR);
  void* buffer = nullptr;
  std::vector<EFI_STATUS> pools;
  for (int i = 0; i < 4; ++i) pools.push_back(Table()->AllocatePool(Services(), 8, &buffer));
  EXPECT_EQ(pools,
            (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}));
  void* hob = nullptr;
  for (int i = 0; i < 3; ++i) {
    hob = nullptr;
    EXPECT_EQ(Table()->CreateHob(Services(), EFI_HOB_TYPE_CPU, 16, &hob), EFI_DEVICE_ERROR);
    // An injected failure leaves the output pointer unfilled.
    EXPECT_EQ(hob, nullptr);
  }
  // Each successful AllocatePool adds a HOB, and each failed CreateHob adds none.
  EXPECT_EQ(pei.Hobs().size(), 2u + 3u);  // hand-off, three pools, end
  const std::vector<ServiceCall> calls = pei.CallsOf("AllocatePool");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[2].Injected);
  EXPECT_FALSE(calls[3].Injected);
  // The requested size is logged, and an injected status is marked as such.
  EXPECT_EQ(FormatCall(calls[2]), "  AllocatePool(Size=8) -> EFI_OUT_OF_RESOURCES (injected)");

  pei.ClearFaults();
  // ClearFaults also removes the every-call failure.
  EXPECT_EQ(Table()->CreateHob(Services(), EFI_HOB_TYPE_CPU, 16, &hob), EFI_SUCCESS);
}

// The dispatcher over the PPI database: a module waits for what another installs, a hidden PPI
// does not satisfy an expression, and a DXE-only opcode is refused in PEI.
TEST_F(FoundationTest, DispatchFollowsThePpiDatabase) {
  namespace fv = formats::fv;
  // Builds a dependency expression's bytes from a list of opcodes.
  const auto depex = [](std::initializer_list<fv::DepexOp> ops) {
    return fv::EncodeDepex(std::vector<fv::DepexOp>(ops));
  };
  const fv::DepexOp end{fv::EFI_DEP_END, {}};
  const EFI_PEI_PPI_DESCRIPTOR x[] = {{kPpi | kEnd, &GuidX, &ifaceX1}};
  const EFI_PEI_PPI_DESCRIPTOR y[] = {{kPpi | kEnd, &GuidY, &ifaceY}};
  ASSERT_EQ(pei.InstallPpi(y), EFI_SUCCESS);
  // Y is in the database but hidden, so it cannot satisfy NeedsHiddenY.
  pei.HidePpi(GuidY);
  const std::vector<fv::DispatchEntry> entries = {
      {"NeedsX", {}, depex({{fv::EFI_DEP_PUSH, GuidX}, end})},
      {"InstallsX", {}, depex({{fv::EFI_DEP_TRUE, {}}, end})},
      {"NeedsHiddenY", {}, depex({{fv::EFI_DEP_PUSH, GuidY}, end})},
      {"After", {}, depex({{fv::EFI_DEP_AFTER, GuidX}, end})},
  };
  std::vector<std::string> ran;
  // The callback reports each module as run. InstallsX adds X to the database during dispatch,
  // which is what lets NeedsX run afterwards.
  const fv::DispatchReport report = pei.Dispatch(entries, [&](size_t i, const fv::DispatchReason&) {
    ran.push_back(entries[i].Name);
    if (entries[i].Name == "InstallsX") pei.InstallPpi(x);
    return true;
  });
  // NeedsX is first in the list but runs only once InstallsX has installed X.
  EXPECT_EQ(ran, (std::vector<std::string>{"InstallsX", "NeedsX"}));
  ASSERT_EQ(report.Left.size(), 2u);
  // Left keeps list order: the hidden-Y module first, then After, which is refused because AFTER
  // is a DXE-only opcode.
  EXPECT_EQ(report.Left[0].Why, "lacks 22222222-2222-2222-0202-020202020202");
  EXPECT_EQ(report.Left[1].Why, "refused: AFTER at byte 0 is DXE-only");
}

TEST_F(FoundationTest, HiddenPpiIsNotLocatedButStillNotifies) {
  static const EFI_PEI_NOTIFY_DESCRIPTOR n[] = {
      {kCallback | kEnd, &WatchdogTimerPpiGuid, Record<'W'>}};
  pei.NotifyPpi(n);
  // Hiding happens after registration and before installation.
  pei.HidePpi(WatchdogTimerPpiGuid);
  const EFI_PEI_PPI_DESCRIPTOR w[] = {{kPpi | kEnd, &WatchdogTimerPpiGuid, &ifaceX1}};
  ASSERT_EQ(pei.InstallPpi(w), EFI_SUCCESS);
  // Installing a hidden PPI still runs its notifications.
  EXPECT_EQ(Order(), "W");
  void* ppi = nullptr;
  EXPECT_EQ(Table()->LocatePpi(Services(), &WatchdogTimerPpiGuid, 0, nullptr, &ppi), EFI_NOT_FOUND);
  // FindPpis sees hidden entries that LocatePpi skips.
  EXPECT_EQ(pei.FindPpis(WatchdogTimerPpiGuid).size(), 1u);
  EXPECT_EQ(FormatCall(pei.Log().back()),
            "  LocatePpi(Guid=WatchdogTimerPpi Instance=0) -> EFI_NOT_FOUND");
}

// ---- The variable PPI ----

class VariablePpiTest : public ::testing::Test {
 protected:
  // store is declared before pei, so it is built first and its address is valid for the
  // foundation. The variable is added afterwards and is still found through the PPI.
  VariablePpiTest() : pei(&store) {
    store.Put(u"SbWarmResetVar", SbWarmResetVarGuid, 7, {0x52, 0x57, 0x73, 0x49});
  }
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Locate() {
    void* ppi = nullptr;
    const EFI_PEI_SERVICES** s = pei.Services();
    EXPECT_EQ((*s)->LocatePpi(s, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, nullptr, &ppi),
              EFI_SUCCESS);
    return static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
  }
  nvram::VariableStore store;
  PeiFoundation pei;
};

TEST_F(VariablePpiTest, SizeRulesThroughThePpi) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* v = Locate();
  ASSERT_NE(v, nullptr);
  struct Case {
    const char* what;
    const CHAR16* name;
    const EFI_GUID* guid;
    UINTN sizeIn;
    bool buffer;
    EFI_STATUS status;
    UINTN sizeOut;
  };
  // sizeOut is 4 in every case. A success or a too-small call sets it to the variable's 4 bytes
  // (from 1126, 3 or 0), and the other cases were passed 4 to begin with.
  const Case cases[] = {
      {"fits", u"SbWarmResetVar", &SbWarmResetVarGuid, 4, true, EFI_SUCCESS, 4},
      {"bigger buffer", u"SbWarmResetVar", &SbWarmResetVarGuid, 1126, true, EFI_SUCCESS, 4},
      {"too small", u"SbWarmResetVar", &SbWarmResetVarGuid, 3, true, EFI_BUFFER_TOO_SMALL, 4},
      {"size query", u"SbWarmResetVar", &SbWarmResetVarGuid, 0, false, EFI_BUFFER_TOO_SMALL, 4},
      {"other GUID", u"SbWarmResetVar", &SetupVariableGuid, 4, true, EFI_NOT_FOUND, 4},
      {"null GUID", u"SbWarmResetVar", nullptr, 4, true, EFI_INVALID_PARAMETER, 4},
      {"null name", nullptr, &SbWarmResetVarGuid, 4, true, EFI_INVALID_PARAMETER, 4},
      {"null buffer with a size", u"SbWarmResetVar", &SbWarmResetVarGuid, 4, false,
       EFI_INVALID_PARAMETER, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroed each time, so data[0] shows whether the call wrote anything.
    UINT8 data[1126] = {};
    UINTN size = c.sizeIn;
    EXPECT_EQ(v->GetVariable(v, c.name, c.guid, nullptr, &size, c.buffer ? data : nullptr),
              c.status);
    EXPECT_EQ(size, c.sizeOut);
    EXPECT_EQ(data[0], c.status == EFI_SUCCESS ? 0x52 : 0);
  }
  // Entry 2 is the too-small case. The log shows the DataSize passed in (3), not the 4 set on
  // return.
  EXPECT_EQ(FormatCall(pei.CallsOf("GetVariable")[2]),
            "  GetVariable(Name=SbWarmResetVar Guid=SbWarmResetVarGuid DataSize=3) -> "
            "EFI_BUFFER_TOO_SMALL");
}

TEST_F(VariablePpiTest, FaultsAndNames) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* v = Locate();
  // Only the first GetVariable fails.
  pei.FailService("GetVariable", EFI_DEVICE_ERROR, 1);
  UINT32 value = 0;
  UINTN size = 4;
  EXPECT_EQ(v->GetVariable(v, u"SbWarmResetVar", &SbWarmResetVarGuid, nullptr, &size, &value),
            EFI_DEVICE_ERROR);
  // The failed call wrote nothing into value.
  EXPECT_EQ(value, 0u);
  UINT32 attributes = 0;
  EXPECT_EQ(v->GetVariable(v, u"SbWarmResetVar", &SbWarmResetVarGuid, &attributes, &size, &value),
            EFI_SUCCESS);
  // The four stored bytes, read as a little-endian UINT32.
  EXPECT_EQ(value, 0x49735752u);
  EXPECT_EQ(attributes, 7u);

  CHAR16 name[32] = {0};
  EFI_GUID guid = {};
  UINTN nameSize = sizeof(name);
  // Starting from an empty name yields the first variable. nameSize is the buffer size in bytes.
  ASSERT_EQ(v->NextVariableName(v, &nameSize, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"SbWarmResetVar");
  EXPECT_EQ(guid, SbWarmResetVarGuid);
  nameSize = sizeof(name);
  // Continuing from the only variable finds no more.
  EXPECT_EQ(v->NextVariableName(v, &nameSize, name, &guid), EFI_NOT_FOUND);

  // Without a store there is no variable PPI.
  PeiFoundation bare;
  // A foundation built without a store has no variable PPI and installs none.
  EXPECT_EQ(bare.VariablePpi(), nullptr);
  EXPECT_TRUE(bare.FindPpis(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID).empty());
}

}  // namespace
}  // namespace host::pei
