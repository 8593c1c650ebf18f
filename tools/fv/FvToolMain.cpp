// fvtool: builds and lists our firmware volumes.
//   fvtool build --kind pei|dxe --base ADDR --size BYTES --block-size BYTES
//                --version TEXT --build-number N --output FILE Module=IMAGE...
//                [--other NAME:GUID[:NEEDS]=IMAGE ...]
//       one file per module (type, GUID and depex from the module table); PEI images are
//       rebased to their flash address at ADDR. --other adds a file that is no module of this
//       system (a PEIM or a driver of another vendor, after the modules): its name, file GUID
//       and the interfaces it needs, "+"-separated names of Guids.h or GUID text, all of them
//       (none: TRUE)
//   fvtool list [--base ADDR] VOLUME...
//       files, types, sizes, decoded depexes and checksums; exit 1 at the first damaged volume,
//       naming the field
#include <algorithm>
#include <CLI/CLI.hpp>
#include <cctype>
#include <optional>
#include <fstream>
#include <iostream>
#include <iterator>

#include "FfsFormat.h"
#include "FvBuilder.h"
#include "FvReader.h"
#include "Guids.h"

namespace {

using namespace formats::fv;

// Reads the whole file as raw bytes and returns false only when the file cannot be opened, so an
// empty file succeeds with an empty vector.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A GUID by its name in Guids.h, or as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX (braces allowed).
std::optional<EFI_GUID> GuidOf(std::string text) {
  // Exact, case-sensitive names from KnownGuidNames are tried first, so a matching name wins over
  // any reading of the text as digits.
  for (const GuidNameEntry& e : KnownGuidNames)
    if (text == e.Name) return *e.Guid;
  // The braced form is 38 characters; stripping the braces leaves the 36-character form checked
  // below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::vector<std::uint8_t> digits;
  // Dashes must stand at 8, 13, 18 and 23 and nowhere else, and every other character must be a
  // hex digit of either case, which leaves 32 four-bit values in digits.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return std::nullopt;
    if (dash) continue;
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    digits.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 1), nullptr, 16)));
  }
  // Folds count digits, most significant first, so the digits of "8D47" give 0x8D47.
  const auto number = [&](std::size_t from, std::size_t count) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < count; ++i) v = v << 4 | digits[from + i];
    return v;
  };
  EFI_GUID g{};
  // Data1, Data2 and Data3 take digits 0-7, 8-11 and 12-15, and Data4 takes the last 16 digits two
  // at a time in text order: "3A1F0C62-8D47-4E19-9B2E-64C17A05D388" gives 0x3A1F0C62, 0x8D47,
  // 0x4E19 and a Data4 starting 0x9B, 0x2E, 0x64.
  g.Data1 = static_cast<std::uint32_t>(number(0, 8));
  g.Data2 = static_cast<std::uint16_t>(number(8, 4));
  g.Data3 = static_cast<std::uint16_t>(number(12, 4));
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(number(16 + 2 * i, 2));
  return g;
}

// NAME:GUID[:NEEDS]=IMAGE as a file of the volume's kind.
std::optional<FileSpec> OtherFile(const std::string& arg, VolumeKind kind, std::string* error) {
  // The head before the first '=' is NAME:GUID or NAME:GUID:NEEDS. With no second colon, second is
  // npos and the GUID text runs to the end of head. A missing '=', a missing colon or an empty
  // NAME is refused.
  const std::size_t eq = arg.find('=');
  const std::string head = arg.substr(0, eq);
  const std::size_t first = head.find(':');
  const std::size_t second = first == std::string::npos ? first : head.find(':', first + 1);
  if (eq == std::string::npos || first == std::string::npos || first == 0) {
    *error = "'" + arg + "' is not NAME:GUID[:NEEDS]=IMAGE";
    return std::nullopt;
  }
  FileSpec spec;
  spec.UiName = head.substr(0, first);
  const std::optional<EFI_GUID> file = GuidOf(head.substr(first + 1, second - first - 1));
  if (!file) {
    *error = "'" + arg + "': the file GUID is not XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
    return std::nullopt;
  }
  // A file whose GUID or UI name is in the module table is refused here, so table modules always
  // get the table's type and depex through Module=IMAGE.
  if (FindFirmwareFile(*file) != nullptr || FindFirmwareFile(spec.UiName) != nullptr) {
    *error = "'" + arg + "': a module of this system goes in as Module=IMAGE";
    return std::nullopt;
  }
  spec.Name = *file;
  std::vector<DepexOp> ops;
  if (second != std::string::npos) {
    const std::string needs = head.substr(second + 1);
    // Splits NEEDS on '+', and each piece, even an empty one from a doubled or trailing '+', must
    // resolve through GuidOf. The <= test still reads the text after the last '+', and at = plus +
    // 1 then passes the end.
    for (std::size_t at = 0; at <= needs.size();) {
      const std::size_t plus = std::min(needs.find('+', at), needs.size());
      const std::optional<EFI_GUID> g = GuidOf(needs.substr(at, plus - at));
      if (!g) {
        *error = "'" + arg + "': \"" + needs.substr(at, plus - at) +
                 "\" is no GUID name of Guids.h nor GUID text";
        return std::nullopt;
      }
      // The depex is postfix, with an AND after each push but the first: "A+B+C" gives PUSH A,
      // PUSH B, AND, PUSH C, AND.
      ops.push_back({EFI_DEP_PUSH, *g});
      if (ops.size() > 1) ops.push_back({EFI_DEP_AND, {}});
      at = plus + 1;
    }
  }
  // No NEEDS means TRUE; END always closes the expression.
  if (ops.empty()) ops.push_back({EFI_DEP_TRUE, {}});
  ops.push_back({EFI_DEP_END, {}});
  spec.Depex = EncodeDepex(ops);
  // A PEI volume gets a PEIM with a PEI depex section, executed in place; a DXE volume gets a
  // driver with a DXE depex section.
  spec.Type = kind == VolumeKind::Pei ? EFI_FV_FILETYPE_PEIM : EFI_FV_FILETYPE_DRIVER;
  spec.DepexSectionType = kind == VolumeKind::Pei ? EFI_SECTION_PEI_DEPEX : EFI_SECTION_DXE_DEPEX;
  spec.ExecuteInPlace = kind == VolumeKind::Pei;
  if (!ReadFile(arg.substr(eq + 1), spec.Image)) {
    *error = "cannot read " + arg.substr(eq + 1);
    return std::nullopt;
  }
  return spec;
}

// Collects the Module=IMAGE files in table order, appends the --other files, builds the volume and
// reads it back before anything is written, so any failing step returns 1 without opening the
// output.
int Build(const std::string& kind, const VolumeSpec& volume, const std::string& output,
          const std::vector<std::string>& modules, const std::vector<std::string>& others) {
  // The command line lets only "pei" or "dxe" through, so anything but "pei" is DXE here.
  const VolumeKind wanted = kind == "pei" ? VolumeKind::Pei : VolumeKind::Dxe;
  std::vector<FileSpec> files;
  for (const std::string& arg : modules) {
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const FirmwareFile* module = FindFirmwareFile(name);
    if (eq == std::string::npos || module == nullptr) {
      std::cerr << "fvtool: '" << arg << "' is not Module=IMAGE for a module of the table\n";
      return 1;
    }
    // Each table module has one volume kind, and a module of the other kind is refused.
    if (module->Volume != wanted) {
      std::cerr << "fvtool: " << name << " does not belong in a " << kind << " volume\n";
      return 1;
    }
    std::vector<std::uint8_t> image;
    if (!ReadFile(arg.substr(eq + 1), image)) {
      std::cerr << "fvtool: cannot read " << arg.substr(eq + 1) << "\n";
      return 1;
    }
    files.push_back(ModuleFileSpec(*module, std::move(image)));
  }
  // In the module table's order, whatever the order of the arguments: the dispatchers run the
  // ready modules in volume order.
  const auto rank = [](const FileSpec& f) {
    // The rank is the module's index in FirmwareFiles, or the table size for a GUID that is not in
    // it. stable_sort keeps argument order among equal ranks, such as a module given twice.
    const auto all = FirmwareFiles();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].FileGuid == f.Name) return i;
    return all.size();
  };
  std::stable_sort(files.begin(), files.end(),
                   [&](const FileSpec& a, const FileSpec& b) { return rank(a) < rank(b); });
  // --other files go after the sorted modules, in argument order.
  for (const std::string& arg : others) {
    std::string error;
    std::optional<FileSpec> other = OtherFile(arg, wanted, &error);
    if (!other) {
      std::cerr << "fvtool: " << error << "\n";
      return 1;
    }
    files.push_back(std::move(*other));
  }
  const BuildResult built = BuildVolume(volume, files);
  if (!built.Ok()) {
    std::cerr << "fvtool: " << output << ": " << built.Error << "\n";
    return 1;
  }
  // What was built must read back clean, images at their addresses.
  const ReadResult check = ReadVolume(built.Bytes, volume.Base);
  // Only a volume that reads back, with its images checked at volume.Base, reaches the file.
  if (!check.Volume) {
    std::cerr << "fvtool: " << output << ": the built volume does not read back: " << check.Error
              << "\n";
    return 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(built.Bytes.data()), std::streamsize(built.Bytes.size()));
  // One check after the write covers both a failed open and a failed write.
  if (!out) {
    std::cerr << "fvtool: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

// Lists each volume in turn to standard output and stops with 1 at the first one that is
// unreadable or damaged; volumes listed before it stay printed. base goes unchanged to both
// ReadVolume and ListVolume.
int List(const std::vector<std::string>& paths, std::optional<std::uint64_t> base) {
  for (const std::string& path : paths) {
    std::vector<std::uint8_t> bytes;
    if (!ReadFile(path, bytes)) {
      std::cout << path << ": cannot read\n";
      return 1;
    }
    const ReadResult read = ReadVolume(bytes, base);
    if (!read.Volume) {
      std::cout << path << ": damaged volume: " << read.Error << "\n";
      return 1;
    }
    std::cout << path << "\n" << ListVolume(*read.Volume, base);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds and lists firmware volumes (FFS2)"};
  // Exactly one of build and list must be given, so when build was not parsed, list was.
  app.require_subcommand(1);

  std::string kind;
  VolumeSpec volume;
  std::string output;
  std::vector<std::string> modules;
  CLI::App* build = app.add_subcommand("build", "Build a volume from module images");
  build->add_option("--kind", kind, "pei (images executed in place) or dxe")
      ->required()
      ->check(CLI::IsMember({"pei", "dxe"}));
  build->add_option("--base", volume.Base, "Flash address of the volume")->required();
  build->add_option("--size", volume.Size, "Volume size in bytes")->required();
  // Block size, version and build number have defaults; kind, base, size and output are required.
  build->add_option("--block-size", volume.BlockSize, "Erase block size")->default_val(0x1000);
  build->add_option("--version", volume.Version, "Version section text")->default_val("1.0");
  build->add_option("--build-number", volume.BuildNumber, "Version section build number")
      ->default_val(1);
  build->add_option("--output", output, "Volume file")->required();
  build->add_option("modules", modules, "Module=IMAGE");
  std::vector<std::string> others;
  build->add_option("--other", others,
                    "NAME:GUID[:NEEDS]=IMAGE: a file that is no module of this system, needing "
                    "the interfaces NEEDS (names or GUID text, +-separated; none: TRUE)");

  std::vector<std::string> listPaths;
  std::uint64_t listBase = 0;
  CLI::App* list = app.add_subcommand("list", "List and check volumes");
  // The option is kept so that count() can tell an absent --base from --base 0, which listBase
  // alone cannot.
  CLI::Option* baseOption =
      list->add_option("--base", listBase, "Flash address: check images in place against it");
  list->add_option("volumes", listPaths, "Volume files")->required();

  CLI11_PARSE(app, argc, argv);
  if (build->parsed()) {
    // Modules and --other files are both optional, so an empty build is refused here.
    if (modules.empty() && others.empty()) {
      std::cerr << "fvtool: build: no file to put in the volume\n";
      return 1;
    }
    return Build(kind, volume, output, modules, others);
  }
  return List(listPaths,
              baseOption->count() > 0 ? std::optional<std::uint64_t>(listBase) : std::nullopt);
}
