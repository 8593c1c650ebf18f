// imagecheck: reads firmware images with our PE/COFF reader.
//   imagecheck check --kind pei|dxe [--subsystem N] IMAGE...   the image rules; exit 1 if broken
//   imagecheck sizes [--output FILE] [--toolchain TEXT] IMAGE... the size report (Markdown)
//   imagecheck dump IMAGE...                                     headers, sections, directories
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "ImageCheck.h"
#include "LinkDetail.h"
#include "PeImage.h"
#include "SizeReport.h"

namespace {

using namespace formats::pe;
using namespace tools::peimage;

// Only '/' separates folders; the result is the key used to match --link details.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uppercase hex with a 0x prefix, so 255 gives "0xFF".
std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Checks every image even after a failure. An unreadable image and an image with findings each
// count as failed, and any failure makes the exit status 1.
int Check(const std::vector<std::string>& paths, const CheckOptions& options) {
  int failed = 0;
  const char* kind = options.Kind == ImageKind::Pei ? "PEI module" : "DXE driver";
  for (const std::string& path : paths) {
    const ParseResult parsed = ReadPeImageFile(path);
    if (!parsed.Image) {
      std::cout << path << ": FAIL, not a readable PE image: " << parsed.Error << "\n";
      ++failed;
      continue;
    }
    const std::vector<Finding> findings = CheckImage(*parsed.Image, options);
    if (findings.empty()) {
      std::cout << path << ": ok (" << kind << ")\n";
      continue;
    }
    ++failed;
    // "problem" takes an s unless there is exactly one finding.
    std::cout << path << ": FAIL as a " << kind << ", " << findings.size() << " problem"
              << (findings.size() == 1 ? "" : "s") << "\n";
    for (const Finding& f : findings) std::cout << "  " << f.Where << ": " << f.Message << "\n";
  }
  return failed == 0 ? 0 : 1;
}

// An unreadable file gives an empty string, which LinkDetail takes as a map it cannot read.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Adjacent separators give an empty part, a trailing separator adds none, and empty text gives no
// parts.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// "<Name>.efi@<map>@<entry>@<folder>,<folder>": the link's detail for the image of that name.
bool LinkDetail(const std::string& spec, std::string* name, std::string* detail) {
  // Exactly four '@' fields are needed, so a path that contains '@' is refused.
  const std::vector<std::string> parts = Split(spec, '@');
  if (parts.size() != 4) {
    std::cerr << "--link " << spec << ": expected <image>@<map>@<entry>@<folders>\n";
    return false;
  }
  *name = parts[0];
  const std::string map = ReadText(parts[1]);
  if (map.empty()) {
    std::cerr << parts[1] << ": cannot read the link map\n";
    return false;
  }
  CallGraph graph;
  std::error_code ec;
  // Each comma-separated folder is walked recursively for .ci files. The files are sorted so the
  // call graph is merged in the same order on every run.
  for (const std::string& dir : Split(parts[3], ',')) {
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".ci") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) AddCallGraph(ReadText(f.string()), &graph);
  }
  *detail = LinkDetailMarkdown(ParseLinkMap(map), graph, parts[2], 12);
  return true;
}

// Builds every link detail first, keyed by image name, so a bad --link fails before any image is
// read; a later --link for the same name replaces an earlier one.
int Sizes(const std::vector<std::string>& paths, const std::string& output,
          const std::string& toolchain, const std::vector<std::string>& links) {
  std::map<std::string, std::string> details;
  for (const std::string& spec : links) {
    std::string name, detail;
    if (!LinkDetail(spec, &name, &detail)) return 1;
    details[name] = detail;
  }
  std::vector<NamedImage> images;
  for (const std::string& path : paths) {
    ParseResult parsed = ReadPeImageFile(path);
    if (!parsed.Image) {
      std::cerr << path << ": " << parsed.Error << "\n";
      return 1;
    }
    // An image with no --link gets an empty detail, inserted by operator[]. The key is the base
    // name, so the image field of --link must be "<Name>.efi" without folders.
    images.push_back({BaseName(path), std::move(*parsed.Image), details[BaseName(path)]});
  }
  const std::string report = SizeReportMarkdown(images, toolchain);
  // Without --output the report goes to standard output.
  if (output.empty()) {
    std::cout << report;
    return 0;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << report;
  if (!out) {
    std::cerr << output << ": cannot write\n";
    return 1;
  }
  return 0;
}

// Prints each image's header fields, non-empty data directories, sections, relocation counts and
// imported DLLs. Unreadable images are reported and counted, and any of them makes the exit status
// 1.
int Dump(const std::vector<std::string>& paths) {
  int failed = 0;
  for (const std::string& path : paths) {
    const ParseResult parsed = ReadPeImageFile(path);
    if (!parsed.Image) {
      std::cout << path << ": " << parsed.Error << "\n";
      ++failed;
      continue;
    }
    const PeImage& image = *parsed.Image;
    std::cout << path << "\n"
              << "  Machine " << Hex(image.Machine) << "  Magic " << Hex(image.Magic)
              << "  Characteristics " << Hex(image.Characteristics) << "\n"
              << "  AddressOfEntryPoint " << Hex(image.AddressOfEntryPoint) << "  ImageBase "
              << Hex(image.ImageBase) << "  SizeOfImage " << Hex(image.SizeOfImage)
              << "  SizeOfHeaders " << Hex(image.SizeOfHeaders) << "\n"
              << "  SectionAlignment " << Hex(image.SectionAlignment) << "  FileAlignment "
              << Hex(image.FileAlignment) << "  Subsystem " << SubsystemName(image.Subsystem)
              << "  DllCharacteristics " << Hex(image.DllCharacteristics) << "\n";
    for (std::size_t i = 0; i < image.DataDirectories.size(); ++i) {
      const DataDirectory& d = image.DataDirectories[i];
      if (d.Empty()) continue;
      std::cout << "  DataDirectory[" << DataDirectoryName(i) << "] RVA " << Hex(d.VirtualAddress)
                << " size " << Hex(d.Size) << "\n";
    }
    for (const SectionHeader& s : image.Sections) {
      std::cout << "  section " << s.Name << "  address " << Hex(s.VirtualAddress) << " size "
                << Hex(s.VirtualSize) << "  file " << Hex(s.PointerToRawData) << " size "
                << Hex(s.SizeOfRawData) << "  flags " << Hex(s.Characteristics) << "\n";
    }
    std::size_t fixups = 0;
    for (const RelocationBlock& b : image.Relocations) {
      // The top four bits of an entry are its type; ABSOLUTE entries are padding, so fixups counts
      // only real fix-ups.
      for (std::uint16_t e : b.Entries) fixups += (e >> 12) != IMAGE_REL_BASED_ABSOLUTE;
    }
    std::cout << "  base relocations: " << image.Relocations.size() << " blocks, " << fixups
              << " fix-ups\n";
    for (const std::string& dll : image.ImportedDlls) std::cout << "  imports " << dll << "\n";
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reads and checks firmware images (PE32 / PE32+)"};
  app.require_subcommand(1);

  std::vector<std::string> checkPaths;
  std::string kind;
  // 11 is the EFI boot service driver subsystem, used when --subsystem is not given.
  std::uint16_t subsystem = IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  CLI::App* check = app.add_subcommand("check", "Check images against the firmware image rules");
  check->add_option("--kind", kind, "pei (PE32 IA32, executes in place) or dxe (PE32+ X64)")
      ->required()
      ->check(CLI::IsMember({"pei", "dxe"}));
  check->add_option("--subsystem", subsystem, "Expected Subsystem (default 11)");
  check->add_option("images", checkPaths, "Image files")->required();

  std::vector<std::string> sizePaths;
  std::string output;
  std::string toolchain;
  CLI::App* sizes = app.add_subcommand("sizes", "Write the size report of images (Markdown)");
  sizes->add_option("--output", output, "Report file (default: standard output)");
  sizes->add_option("--toolchain", toolchain, "What built the images, for the report");
  sizes->add_option("images", sizePaths, "Image files");
  std::vector<std::string> links;
  sizes
      ->add_option("--link", links,
                   "<image>@<map>@<entry>@<folders of .ci files>: what the image is made of and "
                   "the stack depth of its routines")
      ->allow_extra_args(false);

  std::vector<std::string> dumpPaths;
  CLI::App* dump = app.add_subcommand("dump", "Print headers, sections and directories");
  dump->add_option("images", dumpPaths, "Image files")->required();

  CLI11_PARSE(app, argc, argv);
  if (check->parsed()) {
    return Check(checkPaths, {kind == "pei" ? ImageKind::Pei : ImageKind::Dxe, subsystem});
  }
  if (sizes->parsed()) return Sizes(sizePaths, output, toolchain, links);
  // With exactly one subcommand required, neither check nor sizes means dump.
  return Dump(dumpPaths);
}
