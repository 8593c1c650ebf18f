/*
 * Loads PE images into guest memory. LoadPeImage reads the file, takes SizeOfImage bytes from the
 * image or SMRAM region and passes them to LoadPeImageAt, which copies headers and sections,
 * applies base relocations and fills a LoadedImage. It then adds the function names read from the
 * link map beside the file, which FunctionAt and ModuleOf use to name an address or an image.
 */
#include "PeLoader.h"

#include "Routines.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace host::emu {

namespace peformat = formats::pe;

bool LoadPeImageAt(const std::string& name, const std::vector<uint8_t>& bytes, uint16_t machine,
                   uint8_t* memory, uint64_t address, uint64_t room, LoadedImage* out,
                   std::string* error) {
  const peformat::ParseResult parsed = peformat::ParsePeImage(bytes);
  if (!parsed.Image) {
    *error = name + ": " + parsed.Error;
    return false;
  }
  const peformat::PeImage& pe = *parsed.Image;
  if (pe.Machine != machine) {
    char text[96];
    std::snprintf(text, sizeof text, ": Machine 0x%X, this road runs 0x%X images", pe.Machine,
                  machine);
    *error = name + text;
    return false;
  }
  // room is the caller's block; the size is checked before memset writes SizeOfImage bytes into
  // it.
  if (pe.SizeOfImage == 0 || pe.SizeOfImage > room) {
    *error = name + ": SizeOfImage " + std::to_string(pe.SizeOfImage) + " does not fit";
    return false;
  }
  std::memset(memory, 0, pe.SizeOfImage);
  if (pe.SizeOfHeaders > pe.SizeOfImage || pe.SizeOfHeaders > bytes.size()) {
    *error = name + ": SizeOfHeaders outside the image";
    return false;
  }
  std::memcpy(memory, bytes.data(), pe.SizeOfHeaders);
  out->CodeBegin = out->CodeEnd = 0;
  for (const peformat::SectionHeader& s : pe.Sections) {
    // At most the section's memory size is copied; when SizeOfRawData is smaller, the rest stays
    // zero from the memset.
    const uint64_t copy = std::min<uint64_t>(s.SizeOfRawData, s.MemorySize());
    if (uint64_t(s.VirtualAddress) + s.MemorySize() > pe.SizeOfImage ||
        uint64_t(s.PointerToRawData) + copy > bytes.size()) {
      *error = name + ": section " + s.Name + " outside the image or the file";
      return false;
    }
    std::memcpy(memory + s.VirtualAddress, bytes.data() + s.PointerToRawData, copy);
    // CodeBegin and CodeEnd are guest addresses spanning all executable sections; CodeBegin 0
    // means none seen yet.
    if (s.Characteristics & peformat::IMAGE_SCN_MEM_EXECUTE) {
      const uint64_t b = address + s.VirtualAddress, e = b + s.MemorySize();
      out->CodeBegin = out->CodeBegin ? std::min(out->CodeBegin, b) : b;
      out->CodeEnd = std::max(out->CodeEnd, e);
    }
  }
  // Every fix-up adds the distance between the load address and the linked ImageBase.
  const uint64_t delta = address - pe.ImageBase;
  unsigned fixups = 0;
  for (const peformat::RelocationBlock& block : pe.Relocations) {
    for (uint16_t entry : block.Entries) {
      // Each entry holds its type in the top 4 bits and the page offset in the low 12: entry
      // 0xA123 is type 10 (DIR64) at PageRva + 0x123.
      const uint8_t type = entry >> 12;
      const uint64_t rva = uint64_t(block.PageRva) + (entry & 0xFFF);
      if (type == peformat::IMAGE_REL_BASED_ABSOLUTE) continue;
      const unsigned width = type == peformat::IMAGE_REL_BASED_HIGHLOW ? 4
                             : type == peformat::IMAGE_REL_BASED_DIR64 ? 8
                                                                 : 0;
      // HIGHLOW is accepted only on PE32 and DIR64 only on PE32+; any other type fails the load.
      if (width == 0 || (width == 8) != pe.IsPe32Plus()) {
        *error = name + ": relocation type " + std::to_string(type) + " at RVA " +
                 std::to_string(rva) + " is not one this image kind uses";
        return false;
      }
      if (rva + width > pe.SizeOfImage) {
        *error = name + ": relocation at RVA " + std::to_string(rva) + " outside the image";
        return false;
      }
      // The unsigned sum wraps, so a delta below zero still works: truncated to 32 bits it
      // relocates HIGHLOW slots modulo 2^32.
      if (width == 4) {
        uint32_t v;
        std::memcpy(&v, memory + rva, 4);
        v = uint32_t(v + delta);
        std::memcpy(memory + rva, &v, 4);
      } else {
        uint64_t v;
        std::memcpy(&v, memory + rva, 8);
        v += delta;
        std::memcpy(memory + rva, &v, 8);
      }
      ++fixups;
    }
  }
  // Entry 0 is rejected as well as one past the image.
  if (pe.AddressOfEntryPoint == 0 || pe.AddressOfEntryPoint >= pe.SizeOfImage) {
    *error = name + ": entry point outside the image";
    return false;
  }
  // The rest of out is written only on success; CodeBegin and CodeEnd are set during the section
  // copy.
  out->File = name;
  out->Base = address;
  out->Size = pe.SizeOfImage;
  out->Entry = address + pe.AddressOfEntryPoint;
  out->Pe32Plus = pe.IsPe32Plus();
  out->Fixups = fixups;
  return true;
}

namespace {

// The functions of a link map by address (the images are linked at 0, so addresses are
// offsets): its symbol lines ("  0x<address>  Name(parameters)" or "  0x<address>  Name"), and
// the functions that have a section of their own (".text$<symbol>" followed by the line
// "  0x<address>  0x<size>  <object>"), which names the local ones too.
std::map<uint64_t, std::string> ReadLinkMap(const std::string& file) {
  std::map<uint64_t, std::string> functions;
  // A missing map file fails the stream at the first getline and yields an empty map.
  std::ifstream in(file);
  std::string line, section;
  bool text = false;
  while (std::getline(in, line)) {
    // A line starting with " ." opens a section; text records whether the lines after it are in a
    // .text section, and section keeps the symbol after ".text$" for the next address line.
    if (line.rfind(" .", 0) == 0) {
      const size_t end = line.find(' ', 1);
      const std::string name = line.substr(1, end == std::string::npos ? end : end - 1);
      text = name.rfind(".text", 0) == 0;
      section = name.rfind(".text$", 0) == 0 ? name.substr(6) : "";
      continue;
    }
    const size_t at = line.find_first_not_of(' ');
    if (!text || at == std::string::npos || line.compare(at, 2, "0x") != 0) continue;
    const size_t end = line.find(' ', at);
    if (end == std::string::npos) continue;
    const uint64_t address = std::stoull(line.substr(at, end - at), nullptr, 16);
    const size_t name = line.find_first_not_of(' ', end);
    if (name == std::string::npos) continue;
    // The section's line gives the address of its symbol; emplace keeps a name already there, and
    // clearing section lets only the first such line use it.
    if (line.compare(name, 2, "0x") == 0) {  // the section's own line
      if (!section.empty()) functions.emplace(address, host::stack::PlainName(section));
      section.clear();
      continue;
    }
    if (line.find('=', name) != std::string::npos) continue;
    // A symbol line replaces any name at that address, including one put there by a section line.
    functions[address] = host::stack::PlainName(line.substr(name));
  }
  return functions;
}

}  // namespace

// The stem drops the folder and the last extension: "drivers/Foo.efi" gives "Foo".
std::string ModuleOf(const LoadedImage& image) {
  return std::filesystem::path(image.File).stem().string();
}

std::string FunctionAt(const LoadedImage& image, uint64_t address) {
  // Only an exact start matches; an address inside a function falls through to the offset form.
  const auto found = image.Functions.find(address - image.Base);
  if (found != image.Functions.end()) return found->second;
  // The entry point may be a shim of the image around the module's entry function
  // (<Module>Entry by the build's convention): named after the function.
  if (address == image.Entry)
    for (const auto& [at, name] : image.Functions)
      if (name == ModuleOf(image) + "Entry") return name;
  // For example, Base 0x11000000 and address 0x11000340 in Foo.efi give "Foo+0x340".
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%llx",
                static_cast<unsigned long long>(address - image.Base));
  return ModuleOf(image) + offset;
}

bool LoadPeImage(const std::string& file, uint16_t machine, GuestMemory& guest, LoadedImage* out,
                 std::string* error, bool smram) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = file + ": cannot be read";
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  const peformat::ParseResult parsed = peformat::ParsePeImage(bytes);
  if (!parsed.Image) {
    *error = file + ": " + parsed.Error;
    return false;
  }
  // The allocators align each image to 64 KiB; 0 from them means the region is full.
  const uint64_t at = smram ? guest.AllocSmram(parsed.Image->SizeOfImage)
                            : guest.AllocImage(parsed.Image->SizeOfImage);
  if (at == 0) {
    *error = file + ": no room left for the image in guest memory";
    return false;
  }
  // room equals SizeOfImage here, so the fit check in LoadPeImageAt only rejects a zero size.
  if (!LoadPeImageAt(file, bytes, machine, guest.At(at), at, parsed.Image->SizeOfImage, out,
                     error))
    return false;
  // The map is looked for beside the image with its extension replaced: Foo.efi gives Foo.map.
  std::filesystem::path map(file);
  out->Functions = ReadLinkMap(map.replace_extension(".map").string());
  return true;
}

}  // namespace host::emu
