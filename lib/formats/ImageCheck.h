// The rules every firmware image must keep, checked on a parsed image. A finding names the
// header field or the section that breaks a rule, so a failing build says where to look.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PeImage.h"

namespace formats::pe {

enum class ImageKind {
  Pei,  // PE32 for IA32, executes in place from flash
  Dxe,  // PE32+ for X64, loaded into memory
};

struct CheckOptions {
  ImageKind Kind = ImageKind::Pei;
  std::uint16_t Subsystem = IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
};

struct Finding {
  std::string Where;    // "Machine", "DataDirectory[IMPORT]", "section .data", ...
  std::string Message;  // what is wrong, with the values found
};

// Every image: machine and optional-header magic of its kind, the expected EFI subsystem, an
// entry point inside an executable code section, no imports, base relocations present and
// well-formed. PEI modules also: no writable section (every descriptor, interface and table is
// read-only data of the image), and a file layout that is the memory layout, so the image
// runs where it lies in flash.
std::vector<Finding> CheckImage(const PeImage& image, const CheckOptions& options);

std::string SubsystemName(std::uint16_t subsystem);

}  // namespace formats::pe
