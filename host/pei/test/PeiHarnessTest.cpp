// The foundation on a virtual board: phases that return or end in a reset, and the CPU I/O
// and PCI configuration PPIs of the services table.
#include <gtest/gtest.h>

#include <memory>

#include "BoardTestSupport.h"
#include "Guids.h"
#include "HwPrimitives.h"
#include "PeiHarness.h"

namespace host::pei {
namespace {

constexpr UINTN kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr UINTN kEnd = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr UINTN kCallback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;

// Reset control register: system reset (bit 1) then reset CPU (bit 2) for a cold reset.
constexpr UINT16 kResetControlPort = 0xCF9;

EFI_STATUS EFIAPI ColdReset(const EFI_PEI_SERVICES**) {
  HwIoWrite8(kResetControlPort, 0x02);
  HwIoWrite8(kResetControlPort, 0x06);
  HwDeadLoop();
}
const EFI_PEI_RESET_PPI kResetPpi = {ColdReset};

EFI_STATUS EFIAPI ReturnsUnsupported(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** s) {
  EFI_BOOT_MODE mode;
  (*s)->GetBootMode(s, &mode);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ResetsThroughTheService(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** s) {
  static const EFI_PEI_PPI_DESCRIPTOR reset[] = {
      {kPpi | kEnd, &EFI_PEI_RESET_PPI_GUID, const_cast<EFI_PEI_RESET_PPI*>(&kResetPpi)}};
  (*s)->InstallPpi(s, reset);
  (*s)->ResetSystem(s);
  return EFI_SUCCESS;  // not reached
}

EFI_STATUS EFIAPI ResetOnEndOfPei(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  ColdReset(nullptr);
  return EFI_SUCCESS;
}

int g_dispatched;
EFI_STATUS EFIAPI CountDispatch(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  ++g_dispatched;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallsEndOfPei(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** s) {
  static const EFI_PEI_NOTIFY_DESCRIPTOR dispatch[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | kEnd, &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID,
       CountDispatch}};
  static const EFI_PEI_PPI_DESCRIPTOR end[] = {
      {kPpi | kEnd, &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, nullptr}};
  (*s)->NotifyPpi(s, dispatch);
  (*s)->InstallPpi(s, end);
  g_dispatched += 100 * (g_dispatched == 0);  // not yet: dispatch waits for the PEIM to return
  return EFI_SUCCESS;
}

class HarnessTest : public board::testing::BoardTest {
 protected:
  PeiFoundation pei;
};

TEST_F(HarnessTest, PhaseReturnsWithItsStatus) {
  const PhaseOutcome o = RunPeim(board(), pei, ReturnsUnsupported);
  EXPECT_TRUE(o.Returned());
  EXPECT_EQ(o.Status, EFI_UNSUPPORTED);
  EXPECT_EQ(ToString(o), "returned EFI_UNSUPPORTED");
  EXPECT_EQ(pei.Log().back().Service, "GetBootMode");
  EXPECT_EQ(board::AttachedBoard(), &board());  // the fixture's attachment is restored
}

TEST_F(HarnessTest, ResetServiceEndsThePhaseThroughTheResetPpi) {
  const PhaseOutcome o = RunPeim(board(), pei, ResetsThroughTheService);
  EXPECT_EQ(o.End, board::PhaseEnd::ColdReset);
  EXPECT_FALSE(o.Returned());
  EXPECT_EQ(pei.Log().back().Service, "ResetSystem");
  EXPECT_FALSE(pei.Log().back().Returned);
  EXPECT_EQ(board().PendingEnd(), board::PhaseEnd::ColdReset);
}

// What the phase built on its way down to the reset is released when the phase ends: a
// foundation made inside the phase (its 256 KiB of memory) and the body's own locals.
TEST_F(HarnessTest, PhaseEndReleasesWhatThePhaseBuilt) {
  struct Counted {
    int* live;
    explicit Counted(int* l) : live(l) { ++*live; }
    ~Counted() { --*live; }
  };
  int live = 0;
  const PhaseOutcome o = RunInPhase(board(), pei, [&] {
    Counted local(&live);
    auto inner = std::make_unique<PeiFoundation>();
    Counted again(&live);
    // Resets through the inner foundation's service: the unwinding passes its frames.
    return ResetsThroughTheService(nullptr, inner->Services());
  });
  EXPECT_EQ(o.End, board::PhaseEnd::ColdReset);
  EXPECT_EQ(live, 0) << "locals of the ended phase were not destroyed";
}

TEST_F(HarnessTest, ResetInsideANotificationLeavesTheInstallUnfinished) {
  static const EFI_PEI_NOTIFY_DESCRIPTOR n[] = {
      {kCallback | kEnd, &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, ResetOnEndOfPei}};
  ASSERT_EQ(pei.NotifyPpi(n), EFI_SUCCESS);
  static const EFI_PEI_PPI_DESCRIPTOR end[] = {
      {kPpi | kEnd, &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, nullptr}};
  PhaseOutcome o = RunInPhase(board(), pei, [&] { return pei.InstallPpi(end); });
  EXPECT_EQ(o.End, board::PhaseEnd::ColdReset);
  const std::string log = FormatLog(pei.Log());
  EXPECT_NE(log.find("  InstallPpi(EFI_PEI_END_OF_PEI_PHASE_PPI) -> did not return\n"
                     "    NotifyCallback(Guid=EFI_PEI_END_OF_PEI_PHASE_PPI) -> did not return"),
            std::string::npos)
      << log;

  // The next phase starts clean: depth back at the top.
  board().Reset();
  o = RunPeim(board(), pei, ReturnsUnsupported);
  EXPECT_TRUE(o.Returned());
  EXPECT_EQ(pei.Log().back().Depth, 0u);  // a call of the entry itself, nested in nothing
}

TEST_F(HarnessTest, DispatchNotificationsRunWhenThePeimReturns) {
  g_dispatched = 0;
  ASSERT_TRUE(RunPeim(board(), pei, InstallsEndOfPei).Returned());
  EXPECT_EQ(g_dispatched, 101);
}

TEST_F(HarnessTest, PciCfgPpiReachesBothConfigurationRoads) {
  const EFI_PEI_SERVICES** s = pei.Services();
  const EFI_PEI_PCI_CFG2_PPI* cfg = (*s)->PciCfg;
  UINT16 id = 0;
  ASSERT_EQ(cfg->Read(s, cfg, EfiPeiPciCfgWidthUint16, EFI_PEI_PCI_CFG_ADDRESS(0, 31, 0, 2), &id),
            EFI_SUCCESS);
  EXPECT_EQ(id, board().PeekConfig(0, 31, 0, 2, 2));
  EXPECT_EQ(id, board().Machine().pchDeviceId);

  // Host bridge scratch-free register 0x88 through Modify: set bit 3, clear nothing.
  const UINT32 before = board().PeekConfig(0, 0, 0, 0x88, 1);
  UINT8 set = 0x08, clear = 0;
  ASSERT_EQ(cfg->Modify(s, cfg, EfiPeiPciCfgWidthUint8, EFI_PEI_PCI_CFG_ADDRESS(0, 0, 0, 0x88),
                        &set, &clear),
            EFI_SUCCESS);
  EXPECT_EQ(board().PeekConfig(0, 0, 0, 0x88, 1), before | 0x08);

  // Offsets from 0x100 go through the window; both roads reach the same registers.
  board().GetTrace().Clear();
  UINT32 extended = 0;
  ASSERT_EQ(cfg->Read(s, cfg, EfiPeiPciCfgWidthUint32, EFI_PEI_PCI_CFG_ADDRESS(0, 31, 0, 0x100),
                      &extended),
            EFI_SUCCESS);
  ASSERT_FALSE(board().GetTrace().Records().empty());
  EXPECT_EQ(board().GetTrace().Records().back().path, board::CfgPath::Window);

  EXPECT_EQ(cfg->Read(s, cfg, EfiPeiPciCfgWidthUint32, EFI_PEI_PCI_CFG_ADDRESS(0, 31, 0, 2), &id),
            EFI_INVALID_PARAMETER);  // misaligned
  EXPECT_EQ(pei.CallsOf("PciCfg.Read").size(), 3u);
}

TEST_F(HarnessTest, CpuIoPpiReachesPortsAndMemory) {
  const EFI_PEI_SERVICES** s = pei.Services();
  const EFI_PEI_CPU_IO_PPI* io = (*s)->CpuIo;
  io->IoWrite8(s, io, 0x80, 0x5A);  // POST code port
  ASSERT_FALSE(board().PostCodes().empty());
  EXPECT_EQ(board().PostCodes().back(), 0x5A);

  UINT8* ram = board().AddRam(0x100000, 0x1000);
  io->MemWrite32(s, io, 0x100000, 0x11223344);
  EXPECT_EQ(ram[0], 0x44);
  EXPECT_EQ(io->MemRead16(s, io, 0x100002), 0x1122);
  // Fill width: one value to four consecutive bytes.
  UINT8 value = 0xEE;
  ASSERT_EQ(io->Mem.Write(s, io, EfiPeiCpuIoWidthFillUint8, 0x100010, 4, &value), EFI_SUCCESS);
  EXPECT_EQ(ram[0x13], 0xEE);
  UINT8 back[4] = {};
  ASSERT_EQ(io->Mem.Read(s, io, EfiPeiCpuIoWidthUint8, 0x100010, 4, back), EFI_SUCCESS);
  EXPECT_EQ(back[3], 0xEE);
  EXPECT_EQ(io->Io.Read(s, io, EfiPeiCpuIoWidthUint8, 0xFFFF, 2, back), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Mem.Read(s, io, EfiPeiCpuIoWidthMaximum, 0x100010, 1, back), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace host::pei
