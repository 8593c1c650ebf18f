#include <gtest/gtest.h>

#include "LinkDetail.h"

namespace {

using namespace tools::peimage;

// A piece of a mingw link map: long input-section names put the address on the next line,
// short ones keep it on the same line; the discarded sections before the memory map and the
// zero-sized pieces do not count.
const char* const kMap = R"(Discarded input sections

 .text$_Z6UnusedP  0x0000000000000000       0x40 /o/Dropped.cpp.o

Linker script and memory map

.text           0x0000000000001000      0x8c0
 *(.text)
 .text          0x0000000000000000        0x0 /o/A.cpp.o
 .text$_Z15FboDataSmmEntryPvP16EFI_SYSTEM_TABLE
                0x00000000000010d0       0x30 /o/obj/FboDataSmm.cpp.o
                0x00000000000010d0                FboDataSmmEntry(void*, EFI_SYSTEM_TABLE*)
 .text$HwCpuid  0x0000000000001100       0x20 /l/libimage_support.a(HwInstructions.cpp.o)
 .text$_ZN12_GLOBAL__N_113GetFboDevDataEjz
                0x0000000000001120       0xa0 /o/obj/FboDataSmm.cpp.o

.rdata          0x0000000000002000      0x180
 .rdata         0x0000000000002010       0x50 /o/obj/FboDataSmm.cpp.o
 .rdata$SetupVariableGuid
                0x00000000000020a0       0x10 /o/obj/FboDataSmm.cpp.o

.data           0x0000000000003000       0xe0
 .data$DriverGlobals
                0x0000000000003000       0x20 /l/libdxe_support.a(DriverGlobals.cpp.o)
)";

TEST(LinkDetail, MapPiecesByOutputSection) {
  const std::vector<MapPiece> pieces = ParseLinkMap(kMap);
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces[0].Output, ".text");
  EXPECT_EQ(pieces[0].Symbol, "_Z15FboDataSmmEntryPvP16EFI_SYSTEM_TABLE");
  EXPECT_EQ(pieces[0].Size, 0x30u);
  EXPECT_EQ(pieces[1].Symbol, "HwCpuid");
  EXPECT_EQ(pieces[1].Size, 0x20u);
  EXPECT_EQ(pieces[1].Object, "/l/libimage_support.a(HwInstructions.cpp.o)");
  EXPECT_EQ(pieces[2].Size, 0xA0u);
  EXPECT_EQ(pieces[3].Output, ".rdata");
  EXPECT_EQ(pieces[3].Symbol, "");
  EXPECT_EQ(pieces[3].Size, 0x50u);
  EXPECT_EQ(pieces[5].Output, ".data");
  EXPECT_EQ(pieces[5].Symbol, "DriverGlobals");
}

TEST(LinkDetail, ShortNames) {
  EXPECT_EQ(ShortName("_Z15FboDataSmmEntryPvP16EFI_SYSTEM_TABLE"), "FboDataSmmEntry");
  EXPECT_EQ(ShortName("_ZN12_GLOBAL__N_113GetFboDevDataEjz"), "GetFboDevData");
  EXPECT_EQ(ShortName("HwCpuid"), "HwCpuid");
}

// Call graphs as GCC writes them with -fcallgraph-info=su: a file-local function's title
// carries its file, calls through pointers go to a placeholder, and a function of another
// object appears without a figure until that object's graph is added.
const char* const kGraphA = R"ci(graph: { title: "a.cpp"
node: { title: "_Z5Entryv" label: "int Entry()\na.cpp:5:5\n40 bytes (static)" }
node: { title: "a.cpp:_ZL6Helperv" label: "Helper()\na.cpp:2:12\n120 bytes (static)" }
node: { title: "_Z4Leafv" label: "Leaf()\nb.cpp:1:1" shape : ellipse }
edge: { sourcename: "_Z5Entryv" targetname: "a.cpp:_ZL6Helperv" label: "a.cpp:5:20" }
edge: { sourcename: "_Z5Entryv" targetname: "_Z4Leafv" label: "a.cpp:5:30" }
edge: { sourcename: "a.cpp:_ZL6Helperv" targetname: "_Z4Leafv" label: "a.cpp:2:40" }
node: { title: "_Z8Callbackv" label: "Callback()\na.cpp:9:5\n300 bytes (dynamic,bounded)" }
node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }
edge: { sourcename: "_Z8Callbackv" targetname: "__indirect_call" label: "a.cpp:9:9" }
node: { title: "_Z4Loopv" label: "Loop()\na.cpp:12:5\n16 bytes (static)" }
edge: { sourcename: "_Z4Loopv" targetname: "_Z4Loopv" label: "a.cpp:12:9" }
node: { title: "_Z7Droppedv" label: "Dropped()\na.cpp:20:5\n999 bytes (static)" }
}
)ci";
const char* const kGraphB = R"ci(graph: { title: "b.cpp"
node: { title: "_Z4Leafv" label: "Leaf()\nb.cpp:1:1\n24 bytes (static)" }
}
)ci";

TEST(LinkDetail, WorstStackOfEveryRoot) {
  CallGraph graph;
  AddCallGraph(kGraphA, &graph);
  CallGraph partial = graph;
  AddCallGraph(kGraphB, &graph);
  const std::set<std::string> image = {"_Z5Entryv", "_ZL6Helperv", "_Z4Leafv", "_Z8Callbackv",
                                       "_Z4Loopv"};
  const std::vector<StackDepth> roots = RootStackDepths(graph, image);
  // Helper and Leaf are called directly; Dropped is not in the image.
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].Routine, "_Z8Callbackv");
  EXPECT_EQ(roots[0].Bytes, 300u);
  EXPECT_TRUE(roots[0].Indirect);
  EXPECT_EQ(roots[1].Routine, "_Z5Entryv");
  EXPECT_EQ(roots[1].Bytes, 40u + 120 + 24);
  EXPECT_EQ(roots[1].Path, (std::vector<std::string>{"_Z5Entryv", "_ZL6Helperv", "_Z4Leafv"}));
  EXPECT_FALSE(roots[1].Unknown);
  EXPECT_EQ(roots[2].Routine, "_Z4Loopv");
  EXPECT_TRUE(roots[2].Recursive);

  // Without b.cpp's graph Leaf has no figure: counted as 0 and said so.
  const std::vector<StackDepth> without = RootStackDepths(partial, image);
  EXPECT_EQ(without[1].Routine, "_Z5Entryv");
  EXPECT_EQ(without[1].Bytes, 40u + 120);
  EXPECT_TRUE(without[1].Unknown);
}

}  // namespace
