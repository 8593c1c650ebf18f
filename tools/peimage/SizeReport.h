// The size report of the firmware images: bytes per image and per section, as Markdown, so
// that a change in size shows in review.
#pragma once

#include <string>
#include <vector>

#include "PeImage.h"

namespace tools::peimage {

using formats::pe::PeImage;

struct NamedImage {
  std::string Name;  // the file name, e.g. PchEarlyInit.efi
  PeImage Image;
  std::string Detail;  // Markdown added under the image's section table (LinkDetailMarkdown)
};

// toolchain: a line saying what built the images (sizes depend on it).
std::string SizeReportMarkdown(const std::vector<NamedImage>& images, const std::string& toolchain);

}  // namespace tools::peimage
