// fvtool: builds and lists our firmware volumes.
//   fvtool build --kind pei|dxe --base ADDR --size BYTES --block-size BYTES
//                --version TEXT --build-number N --output FILE Module=IMAGE...
//       one file per module (type, GUID and depex from the module table); PEI images are
//       rebased to their flash address at ADDR
//   fvtool list [--base ADDR] VOLUME...
//       files, types, sizes, decoded depexes and checksums; exit 1 at the first damaged volume,
//       naming the field
#include <algorithm>
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <iterator>

#include "FvBuilder.h"
#include "FvReader.h"

namespace {

using namespace formats::fv;

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Build(const std::string& kind, const VolumeSpec& volume, const std::string& output,
          const std::vector<std::string>& modules) {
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
    const auto all = FirmwareFiles();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].FileGuid == f.Name) return i;
    return all.size();
  };
  std::stable_sort(files.begin(), files.end(),
                   [&](const FileSpec& a, const FileSpec& b) { return rank(a) < rank(b); });
  const BuildResult built = BuildVolume(volume, files);
  if (!built.Ok()) {
    std::cerr << "fvtool: " << output << ": " << built.Error << "\n";
    return 1;
  }
  // What was built must read back clean, images at their addresses.
  const ReadResult check = ReadVolume(built.Bytes, volume.Base);
  if (!check.Volume) {
    std::cerr << "fvtool: " << output << ": the built volume does not read back: " << check.Error
              << "\n";
    return 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(built.Bytes.data()), std::streamsize(built.Bytes.size()));
  if (!out) {
    std::cerr << "fvtool: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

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
  build->add_option("--block-size", volume.BlockSize, "Erase block size")->default_val(0x1000);
  build->add_option("--version", volume.Version, "Version section text")->default_val("1.0");
  build->add_option("--build-number", volume.BuildNumber, "Version section build number")
      ->default_val(1);
  build->add_option("--output", output, "Volume file")->required();
  build->add_option("modules", modules, "Module=IMAGE")->required();

  std::vector<std::string> listPaths;
  std::uint64_t listBase = 0;
  CLI::App* list = app.add_subcommand("list", "List and check volumes");
  CLI::Option* baseOption =
      list->add_option("--base", listBase, "Flash address: check images in place against it");
  list->add_option("volumes", listPaths, "Volume files")->required();

  CLI11_PARSE(app, argc, argv);
  if (build->parsed()) return Build(kind, volume, output, modules);
  return List(listPaths,
              baseOption->count() > 0 ? std::optional<std::uint64_t>(listBase) : std::nullopt);
}
