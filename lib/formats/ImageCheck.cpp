/*
 * Checks a parsed PE image against the firmware rules and collects every finding instead of
 * stopping at the first. CheckImage runs the header, entry-point, import and relocation checks on
 * each image, then the execute-in-place checks only for the PEI kind. Each helper appends to one
 * shared findings vector in that order, so the findings come out grouped by check. The kind picks
 * the expected machine, optional-header magic and fix-up type, the options give the expected
 * subsystem, and values found are shown in hex.
 */
#include "ImageCheck.h"

#include <cstdio>

namespace formats::pe {

namespace {

// Formats with a 0x prefix and uppercase digits, e.g. 267 becomes 0x10B; 32 bytes hold the longest
// 64-bit value with its prefix and terminator.
std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// The first flag that matches wins, so a section flagged as both code and initialized data reads
// "holds code".
std::string Contents(const SectionHeader& s) {
  if (s.Characteristics & IMAGE_SCN_CNT_CODE) return "holds code";
  if (s.Characteristics & IMAGE_SCN_CNT_INITIALIZED_DATA) return "holds initialized data";
  if (s.Characteristics & IMAGE_SCN_CNT_UNINITIALIZED_DATA) return "holds uninitialized data";
  return "holds nothing named";
}

// Each mismatch is its own finding: a DXE driver built as PE32 for i386 gives both a Machine and a
// Magic finding, not one.
void CheckHeaders(const PeImage& image, const CheckOptions& options, std::vector<Finding>& out) {
  const bool pei = options.Kind == ImageKind::Pei;
  const std::uint16_t machine = pei ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_AMD64;
  if (image.Machine != machine) {
    out.push_back(
        {"Machine", Hex(image.Machine) + ", expected " + Hex(machine) +
                        (pei ? " (i386) for a PEI module" : " (x86-64) for a DXE driver")});
  }
  const std::uint16_t magic = pei ? IMAGE_NT_OPTIONAL_HDR32_MAGIC : IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  if (image.Magic != magic) {
    out.push_back({"Magic", Hex(image.Magic) + ", expected " + Hex(magic) +
                                (pei ? " (PE32) for a PEI module" : " (PE32+) for a DXE driver")});
  }
  if (image.Subsystem != options.Subsystem) {
    out.push_back({"Subsystem", SubsystemName(image.Subsystem) + ", expected " +
                                    SubsystemName(options.Subsystem)});
  }
}

// An entry of 0 is reported as missing rather than as outside every section; the section lookup is
// used only for a nonzero entry.
void CheckEntryPoint(const PeImage& image, std::vector<Finding>& out) {
  const std::uint32_t entry = image.AddressOfEntryPoint;
  const SectionHeader* section = image.SectionAt(entry);
  if (entry == 0) {
    out.push_back({"AddressOfEntryPoint", "0: the image has no entry point"});
  } else if (section == nullptr) {
    out.push_back({"AddressOfEntryPoint", Hex(entry) + " lies outside every section"});
  } else if (!section->Has(IMAGE_SCN_CNT_CODE) || !section->Has(IMAGE_SCN_MEM_EXECUTE)) {
    out.push_back({"AddressOfEntryPoint", Hex(entry) + " lies in section " + section->Name +
                                              ", which is not executable code"});
  }
}

// Each of the three directories that is not Empty() gives its own finding; only the IMPORT one
// lists the DLL names gathered while parsing.
void CheckImports(const PeImage& image, std::vector<Finding>& out) {
  for (std::size_t index : {IMAGE_DIRECTORY_ENTRY_IMPORT, IMAGE_DIRECTORY_ENTRY_IAT,
                            IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT}) {
    const DataDirectory dir = image.Directory(index);
    if (dir.Empty()) continue;
    std::string message = "present at RVA " + Hex(dir.VirtualAddress) + ", " +
                          std::to_string(dir.Size) + " bytes: a firmware image imports nothing";
    if (index == IMAGE_DIRECTORY_ENTRY_IMPORT && !image.ImportedDlls.empty()) {
      message += " (imports from";
      for (const std::string& dll : image.ImportedDlls) message += " " + dll;
      message += ")";
    }
    out.push_back({std::string("DataDirectory[") + DataDirectoryName(index) + "]", message});
  }
}

void CheckRelocations(const PeImage& image, const CheckOptions& options,
                      std::vector<Finding>& out) {
  // The stripped flag and an empty BASERELOC directory are separate findings, so an image can get
  // both.
  if (image.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) {
    out.push_back({"Characteristics",
                   "IMAGE_FILE_RELOCS_STRIPPED is set: the image cannot be "
                   "loaded anywhere but its ImageBase"});
  }
  if (image.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size == 0) {
    out.push_back({"DataDirectory[BASERELOC]", "empty: the image has no base relocations"});
    return;
  }
  // Fix-ups of the kind's address width (a wrong Machine is reported on its own).
  const bool x64 = options.Kind == ImageKind::Dxe;
  const std::uint8_t fixupType = x64 ? IMAGE_REL_BASED_DIR64 : IMAGE_REL_BASED_HIGHLOW;
  const std::uint32_t fixupWidth = x64 ? 8 : 4;
  std::size_t bad = 0;
  std::string first;
  for (const RelocationBlock& block : image.Relocations) {
    for (std::uint16_t entry : block.Entries) {
      // Each 16-bit entry packs the type in its top 4 bits and the page offset in the low 12:
      // entry 0xA123 in a block with PageRva 0x2000 is type 10 at target 0x2123.
      const std::uint8_t type = entry >> 12;
      const std::uint64_t target = std::uint64_t(block.PageRva) + (entry & 0x0FFF);
      // ABSOLUTE entries are padding within a block and patch nothing.
      if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
      std::string problem;
      const SectionHeader* section = image.SectionAt(target);
      if (type != fixupType) {
        problem = "fix-up of type " + std::to_string(type) + " at RVA " + Hex(target) +
                  " (expected " + (x64 ? "DIR64" : "HIGHLOW") + ")";
      } else if (section == nullptr || !section->ContainsRva(target + fixupWidth - 1)) {
        problem = "fix-up at RVA " + Hex(target) + " lies outside every section";
      }
      // Only the first problem's text is kept while every bad entry is counted, so three bad
      // entries read "<first> and 2 more".
      if (!problem.empty() && bad++ == 0) first = problem;
    }
  }
  if (bad != 0) {
    out.push_back({"DataDirectory[BASERELOC]",
                   first + (bad > 1 ? " and " + std::to_string(bad - 1) + " more" : "")});
  }
}

// A PEI module executes in place: flash cannot be written, and the image is not copied, so
// every byte must sit in the file where it sits in memory.
void CheckExecuteInPlace(const PeImage& image, std::vector<Finding>& out) {
  for (const SectionHeader& s : image.Sections) {
    // Writable sections are reported here and skipped in the layout loop below, so no section gets
    // two findings for one cause.
    if (s.Characteristics & IMAGE_SCN_MEM_WRITE) {
      out.push_back({"section " + s.Name,
                     "writable, " + Contents(s) +
                         ": a PEI module executes in place from flash and keeps no writable data"});
    }
  }
  if (image.SectionAlignment != image.FileAlignment) {
    out.push_back(
        {"SectionAlignment", Hex(image.SectionAlignment) + " differs from FileAlignment " +
                                 Hex(image.FileAlignment) +
                                 ": a PEI module's file layout must be its memory layout"});
  }
  for (const SectionHeader& s : image.Sections) {
    if (s.Characteristics & IMAGE_SCN_MEM_WRITE) continue;  // reported above
    // A section with no raw data has no file offset to compare, so only sections with raw bytes
    // are held to offset equal to address.
    if (s.SizeOfRawData != 0 && s.PointerToRawData != s.VirtualAddress) {
      out.push_back({"section " + s.Name, "file offset " + Hex(s.PointerToRawData) +
                                              " differs from its address " + Hex(s.VirtualAddress) +
                                              ": the code would not find it in place"});
    }
    // Bytes beyond SizeOfRawData would be zero-filled by a loader, which an image run in place
    // never gets.
    if (s.VirtualSize > s.SizeOfRawData) {
      out.push_back({"section " + s.Name, "VirtualSize " + Hex(s.VirtualSize) +
                                              " exceeds SizeOfRawData " + Hex(s.SizeOfRawData) +
                                              ": the tail is not in the file, so not in flash"});
    }
  }
}

}  // namespace

// Gives the number and its name, e.g. "11 (EFI boot-service driver)"; any value outside the four
// EFI subsystems is named as not EFI.
std::string SubsystemName(std::uint16_t subsystem) {
  const char* name = nullptr;
  switch (subsystem) {
    case IMAGE_SUBSYSTEM_EFI_APPLICATION:
      name = "EFI application";
      break;
    case IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      name = "EFI boot-service driver";
      break;
    case IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
      name = "EFI runtime driver";
      break;
    case IMAGE_SUBSYSTEM_EFI_ROM:
      name = "EFI ROM";
      break;
    default:
      name = "not an EFI subsystem";
      break;
  }
  return std::to_string(subsystem) + " (" + name + ")";
}

std::vector<Finding> CheckImage(const PeImage& image, const CheckOptions& options) {
  std::vector<Finding> findings;
  CheckHeaders(image, options, findings);
  CheckEntryPoint(image, findings);
  CheckImports(image, findings);
  CheckRelocations(image, options, findings);
  // Only PEI images run from flash, so only they are held to the in-place layout rules.
  if (options.Kind == ImageKind::Pei) CheckExecuteInPlace(image, findings);
  return findings;
}

}  // namespace formats::pe
