/*
 * Tests for CheckImage, the rule checker for PEI and DXE images. Each test builds a PE image from
 * a PeSpec, parses it with ParsePeImage and checks the list of Findings that CheckImage returns.
 * Valid images of both kinds must give no findings. A table of cases breaks exactly one rule in a
 * valid spec and expects exactly one finding, matched on its field and on part of its message. Two
 * further tests check that an import table names its DLL and that several broken rules are all
 * reported, in order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ImageCheck.h"
#include "PeBuilder.h"

namespace formats::pe::test {
namespace {

// Builds the spec and parses it, then runs the checks with subsystem 11 (EFI boot service driver)
// as the expected one. A parse failure counts as a test failure and also comes back as a single
// "parse" finding, so the callers' count assertions print the parse error and never dereference an
// empty image.
std::vector<Finding> CheckSpec(const PeSpec& spec, ImageKind kind) {
  const ParseResult parsed = ParsePeImage(Build(spec));
  EXPECT_TRUE(parsed.Image.has_value()) << parsed.Error;
  if (!parsed.Image) return {{"parse", parsed.Error}};
  return CheckImage(*parsed.Image, {kind, IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER});
}

// Joins the findings as indented "Where: Message" lines for assertion output; no findings gives an
// empty string.
std::string Describe(const std::vector<Finding>& findings) {
  std::string text;
  for (const Finding& f : findings) text += "\n  " + f.Where + ": " + f.Message;
  return text;
}

TEST(ImageCheck, ValidImagesOfBothKindsPass) {
  for (ImageKind kind : {ImageKind::Pei, ImageKind::Dxe}) {
    const std::vector<Finding> findings = CheckSpec(ValidSpec(kind), kind);
    EXPECT_TRUE(findings.empty()) << Describe(findings);
  }
}

// Break is applied to a fresh ValidSpec of Kind. Where must equal the single finding's field
// exactly, while MessagePart only has to appear somewhere in its message.
struct RuleCase {
  const char* Name;
  ImageKind Kind;
  std::function<void(PeSpec&)> Break;
  const char* Where;        // the one finding expected
  const char* MessagePart;  // a part of its message
};

const RuleCase RuleCases[] = {
    {"PEI module built for x86-64", ImageKind::Pei,
     [](PeSpec& s) { s.Machine = IMAGE_FILE_MACHINE_AMD64; }, "Machine", "0x14C"},
    {"DXE driver built for i386", ImageKind::Dxe,
     [](PeSpec& s) { s.Machine = IMAGE_FILE_MACHINE_I386; }, "Machine", "0x8664"},
    {"PEI module with a PE32+ header", ImageKind::Pei, [](PeSpec& s) { s.Pe32Plus = true; },
     "Magic", "PE32"},
    {"EFI application", ImageKind::Dxe,
     [](PeSpec& s) { s.Subsystem = IMAGE_SUBSYSTEM_EFI_APPLICATION; }, "Subsystem",
     "10 (EFI application), expected 11"},
    {"Windows console subsystem", ImageKind::Pei, [](PeSpec& s) { s.Subsystem = 3; }, "Subsystem",
     "not an EFI subsystem"},
    {"no entry point", ImageKind::Pei, [](PeSpec& s) { s.AddressOfEntryPoint = 0; },
     "AddressOfEntryPoint", "no entry point"},
    {"entry point in read-only data", ImageKind::Pei,
     [](PeSpec& s) { s.AddressOfEntryPoint = FindSection(s, ".rdata")->VirtualAddress + 4; },
     "AddressOfEntryPoint", "section .rdata"},
    {"entry point past the code", ImageKind::Dxe, [](PeSpec& s) { s.AddressOfEntryPoint = 0x1010; },
     "AddressOfEntryPoint", "outside every section"},
    {"import directory", ImageKind::Dxe,
     [](PeSpec& s) {
       // A lone terminating descriptor: no DLL named, still an import table to process.
       s.Directories[IMAGE_DIRECTORY_ENTRY_IMPORT] = {0x2000, 20};
     },
     "DataDirectory[IMPORT]", "imports nothing"},
    {"import address table", ImageKind::Pei,
     [](PeSpec& s) {
       // An IAT directory at 0x220 (8 bytes, inside the PEI .rdata) is reported as an import even
       // though no import descriptor exists.
       s.Directories[IMAGE_DIRECTORY_ENTRY_IAT] = {0x220, 8};
     },
     "DataDirectory[IAT]", "imports nothing"},
    {"relocations stripped", ImageKind::Pei,
     [](PeSpec& s) { s.Characteristics |= IMAGE_FILE_RELOCS_STRIPPED; }, "Characteristics",
     "RELOCS_STRIPPED"},
    {"no relocation directory", ImageKind::Dxe,
     [](PeSpec& s) { s.Directories[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {}; },
     "DataDirectory[BASERELOC]", "no base relocations"},
    {"64-bit fix-up in a PE32 image", ImageKind::Pei,
     [](PeSpec& s) {
       // DIR64 is type 10. The entry 0xA220 targets 0x220, which is inside .rdata, so only its
       // type breaks the PE32 rule.
       FindSection(s, ".reloc")->Data =
           RelocBlock(0, {std::uint16_t(IMAGE_REL_BASED_DIR64 << 12 | 0x220)});
     },
     "DataDirectory[BASERELOC]", "type 10"},
    {"fix-up outside every section", ImageKind::Dxe,
     [](PeSpec& s) {
       // The target is 0x5000 + 0x10 = 0x5010, which lies beyond every DXE section; the last one,
       // .reloc, starts at 0x4000.
       FindSection(s, ".reloc")->Data =
           RelocBlock(0x5000, {std::uint16_t(IMAGE_REL_BASED_DIR64 << 12 | 0x10)});
     },
     "DataDirectory[BASERELOC]", "outside every section"},
    {"fix-up straddling the end of its section", ImageKind::Pei,
     [](PeSpec& s) {
       // The .rdata VirtualSize of 0x10 ends that section at 0x230. A HIGHLOW entry writes 4
       // bytes, so 0x22E..0x231 crosses the end, even though the raw size of 0x20 would still
       // cover it.
       FindSection(s, ".reloc")->Data =
           RelocBlock(0, {std::uint16_t(IMAGE_REL_BASED_HIGHLOW << 12 | 0x22E)});
     },
     "DataDirectory[BASERELOC]", "outside every section"},
    {"PEI module with writable initialized data", ImageKind::Pei,
     [](PeSpec& s) {
       // Placed at 0x260, right after .reloc (0x240 + 0x20), with its file offset equal to its
       // address, so that the writable flag is the only rule broken.
       s.Sections.push_back({".data", 0x260, 0x10, 0x260, 0x20, WritableData, {}});
     },
     "section .data", "writable, holds initialized data"},
    {"PEI module with zero-filled data", ImageKind::Pei,
     [](PeSpec& s) {
       // A zero-filled section has no raw data: both its file offset and its raw size are 0.
       s.Sections.push_back({".bss", 0x260, 0x10, 0, 0, ZeroFilledData, {}});
     },
     "section .bss", "writable, holds uninitialized data"},
    {"PEI module whose read-only data became writable", ImageKind::Pei,
     [](PeSpec& s) { FindSection(s, ".rdata")->Characteristics |= IMAGE_SCN_MEM_WRITE; },
     "section .rdata", "writable"},
    {"PEI module with page-aligned sections in memory", ImageKind::Pei,
     [](PeSpec& s) { s.SectionAlignment = 0x1000; }, "SectionAlignment", "FileAlignment 0x20"},
    {"PEI module whose section lies elsewhere in the file", ImageKind::Pei,
     [](PeSpec& s) {
       // The address stays at 0x200 while the raw data moves to 0x260, past .reloc. The file grows
       // to hold it, so the image still parses.
       SectionSpec* text = FindSection(s, ".text");
       text->PointerToRawData = 0x260;
     },
     "section .text", "file offset 0x260 differs from its address 0x200"},
    {"PEI module with a section longer in memory than in the file", ImageKind::Pei,
     [](PeSpec& s) { FindSection(s, ".reloc")->VirtualSize = 0x40; }, "section .reloc",
     "VirtualSize 0x40 exceeds SizeOfRawData 0x20"},
};

// Every case starts from a new ValidSpec, so no break carries over into the next case. If any case
// does not give exactly one finding, ASSERT_EQ leaves the test at that point.
TEST(ImageCheck, EachBrokenRuleIsNamed) {
  for (const RuleCase& c : RuleCases) {
    PeSpec spec = ValidSpec(c.Kind);
    c.Break(spec);
    const std::vector<Finding> findings = CheckSpec(spec, c.Kind);
    ASSERT_EQ(findings.size(), 1u) << c.Name << Describe(findings);
    EXPECT_EQ(findings[0].Where, c.Where) << c.Name;
    EXPECT_NE(findings[0].Message.find(c.MessagePart), std::string::npos)
        << c.Name << Describe(findings);
  }
}

// Builds a DXE .rdata holding one 20-byte import descriptor, a zeroed terminating descriptor and
// then the DLL name. Together they fill 40 + 13 = 53 bytes.
TEST(ImageCheck, ImportsNameTheirDlls) {
  PeSpec spec = ValidSpec(ImageKind::Dxe);
  // One descriptor whose Name points at "KERNEL32.dll", then the terminator.
  SectionSpec* rdata = FindSection(spec, ".rdata");
  rdata->Data.assign(0x20, 0);
  const char dll[] = "KERNEL32.dll";
  // Offset 12 of a descriptor is its Name RVA. 0x2000 + 40 is the address just past the two
  // descriptors, where the string starts.
  Put32(rdata->Data, 12, 0x2000 + 40);
  // Bytes 20..39 stay zero; they form the terminating descriptor.
  rdata->Data.resize(40);
  // sizeof includes the NUL, so the name adds 13 bytes.
  rdata->Data.insert(rdata->Data.end(), dll, dll + sizeof(dll));
  // Growing .rdata to 0x40 keeps the name inside both the raw data and VirtualSize. Its raw data
  // then ends at 0x260, which is why the later sections shift by 0x20.
  rdata->SizeOfRawData = 0x40;
  rdata->VirtualSize = 0x40;
  // The file grows by 0x20: the sections after .rdata move along.
  FindSection(spec, ".data")->PointerToRawData += 0x20;
  FindSection(spec, ".reloc")->PointerToRawData += 0x20;
  // Size 40 covers the descriptor and the terminator but not the name.
  spec.Directories[IMAGE_DIRECTORY_ENTRY_IMPORT] = {0x2000, 40};

  const std::vector<Finding> findings = CheckSpec(spec, ImageKind::Dxe);
  ASSERT_EQ(findings.size(), 1u) << Describe(findings);
  EXPECT_EQ(findings[0].Where, "DataDirectory[IMPORT]");
  EXPECT_NE(findings[0].Message.find("imports from KERNEL32.dll"), std::string::npos)
      << findings[0].Message;
}

// One PEI spec breaks three independent rules. .data sits at 0x260 and .bss at 0x280 so that they
// do not overlap. The findings are expected in header order first, then section-table order.
TEST(ImageCheck, EveryBrokenRuleIsReportedNotJustTheFirst) {
  PeSpec spec = ValidSpec(ImageKind::Pei);
  spec.Subsystem = IMAGE_SUBSYSTEM_EFI_APPLICATION;
  spec.Sections.push_back({".data", 0x260, 0x10, 0x260, 0x20, WritableData, {}});
  spec.Sections.push_back({".bss", 0x280, 0x10, 0, 0, ZeroFilledData, {}});
  const std::vector<Finding> findings = CheckSpec(spec, ImageKind::Pei);
  ASSERT_EQ(findings.size(), 3u) << Describe(findings);
  EXPECT_EQ(findings[0].Where, "Subsystem");
  EXPECT_EQ(findings[1].Where, "section .data");
  EXPECT_EQ(findings[2].Where, "section .bss");
}

}  // namespace
}  // namespace formats::pe::test
