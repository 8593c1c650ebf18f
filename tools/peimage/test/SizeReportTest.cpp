/*
 * Builds one valid PEI image and one valid DXE image with the test builder, parses them back, and
 * checks the Markdown size report's image rows, section rows, toolchain line and image order, and
 * the text it gives for an empty list.
 */
#include <gtest/gtest.h>

#include "PeBuilder.h"
#include "SizeReport.h"

namespace tools::peimage::test {
namespace {

using namespace formats::pe;
using namespace formats::pe::test;

TEST(SizeReport, ListsBytesPerImageAndPerSection) {
  std::vector<NamedImage> images;
  for (ImageKind kind : {ImageKind::Pei, ImageKind::Dxe}) {
    ParseResult parsed = ParsePeImage(Build(ValidSpec(kind)));
    ASSERT_TRUE(parsed.Image) << parsed.Error;
    // An empty Detail leaves nothing to add under the image's section table.
    images.push_back({kind == ImageKind::Pei ? "Peim.efi" : "Driver.efi", *parsed.Image, ""});
  }
  const std::string report = SizeReportMarkdown(images, "test compilers");
  // Image rows: file bytes (end of the last raw data) and memory bytes (SizeOfImage).
  EXPECT_NE(report.find("| Peim.efi | PE32 IA32 | 608 | 608 |"), std::string::npos) << report;
  EXPECT_NE(report.find("| Driver.efi | PE32+ X64 | 640 | 20480 |"), std::string::npos) << report;
  // Section rows: file bytes, memory bytes, access.
  EXPECT_NE(report.find("| .text | 32 | 16 | r-x |"), std::string::npos) << report;
  EXPECT_NE(report.find("| .data | 32 | 16 | rw- |"), std::string::npos) << report;
  EXPECT_NE(report.find("Built with test compilers."), std::string::npos);
  // Images are reported in the vector's order, PEI first.
  EXPECT_LT(report.find("## Peim.efi"), report.find("## Driver.efi"));

  EXPECT_NE(SizeReportMarkdown({}, "").find("No module images yet."), std::string::npos);
}

}  // namespace
}  // namespace tools::peimage::test
