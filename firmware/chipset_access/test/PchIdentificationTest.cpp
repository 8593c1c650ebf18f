// PCH generation and port counts from the LPC bridge's device id.
#include <gtest/gtest.h>

#include "BoardTestSupport.h"
#include "ChipsetAccess.h"

namespace {

using host::board::TraceFilter;

class PchIdentificationTest : public host::board::testing::BoardTest {
 protected:
  // This writes the 2-byte device id at offset 0x02 of bus 0, device 31, function 0, which is the
  // register GetPchGeneration reads.
  void SetDeviceId(UINT16 id) { board().SetConfig(0, 31, 0, 0x02, 2, id); }
};

// Each table entry and the ids next to it are checked, so a mistyped, missing or extra entry
// fails.
TEST_F(PchIdentificationTest, EveryListedIdAndItsNeighbours) {
  struct Case {
    UINT16 id;
    PchGeneration generation;
  };
  const Case cases[] = {
      {0x8C41, LptH},
      {0x8C42, LptH},
      {0x8C44, LptH},
      {0x8C46, LptH},
      {0x8C49, LptH},
      {0x8C4A, LptH},
      {0x8C4B, LptH},
      {0x8C4C, LptH},
      {0x8C4E, LptH},
      {0x8C4F, LptH},
      {0x8C50, LptH},
      {0x8C52, LptH},
      {0x8C54, LptH},
      {0x8C56, LptH},
      {0x8C58, LptH},
      {0x8C5C, LptH},
      {0x9C41, LptLp},
      {0x9C42, LptLp},
      {0x9C43, LptLp},
      {0x9C44, LptLp},
      {0x9C45, LptLp},
      {0x9C46, LptLp},
      {0x9C47, LptLp},
      // Ids next to the listed ones, gaps in the first row included.
      {0x8C40, OtherPch},
      {0x8C43, OtherPch},
      {0x8C45, OtherPch},
      {0x8C47, OtherPch},
      {0x8C4D, OtherPch},
      {0x8C51, OtherPch},
      {0x8C5A, OtherPch},
      {0x8C5D, OtherPch},
      {0x9C40, OtherPch},
      {0x9C48, OtherPch},
      {0x0000, OtherPch},
      {0xFFFF, OtherPch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id);
    // The id is changed before every check, which relies on GetPchGeneration reading it afresh
    // each time.
    SetDeviceId(c.id);
    EXPECT_EQ(GetPchGeneration(), c.generation);
  }
}

TEST_F(PchIdentificationTest, PortCountsFollowTheGeneration) {
  struct Case {
    UINT16 id;
    UINT8 pcie, usb2, usb3;
  };
  // One LptH id, one LptLp id, and one unlisted id, which must give the all-zero row.
  const Case cases[] = {{0x8C44, 8, 14, 6}, {0x9C43, 6, 8, 4}, {0x8C43, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id);
    SetDeviceId(c.id);
    EXPECT_EQ(PchPcieRootPortCount(), c.pcie);
    EXPECT_EQ(PchUsb2PortCount(), c.usb2);
    EXPECT_EQ(PchUsb3PortCount(), c.usb3);
  }
}

TEST_F(PchIdentificationTest, NothingIsCached) {
  // The trace is cleared first so that only reads made by the calls below are counted.
  board().GetTrace().Clear();
  SetDeviceId(0x8C44);
  EXPECT_EQ(PchUsb2PortCount(), 14);
  SetDeviceId(0x9C43);
  EXPECT_EQ(PchUsb2PortCount(), 8);
  EXPECT_EQ(GetPchGeneration(), LptLp);
  // The three calls make three device-id reads, one each, because no result is kept between calls.
  EXPECT_EQ(board().GetTrace().Select(TraceFilter::Config(0, 31, 0, 0x02)).size(), 3u);
}

}  // namespace
