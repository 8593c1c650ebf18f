// Loads a PE32 or PE32+ firmware image into guest memory, as a PEI core shadowing a PEIM or a
// DXE core loading a driver does: headers and sections at their RVAs in a zero-filled block,
// then the base relocations applied for the load address (HIGHLOW on PE32, DIR64 on PE32+).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "GuestMemory.h"
#include "PeImage.h"

namespace host::emu {

struct LoadedImage {
  std::string File;
  uint64_t Base = 0;   // load address
  uint64_t Size = 0;   // SizeOfImage
  uint64_t Entry = 0;  // address of the entry point
  bool Pe32Plus = false;
  unsigned Fixups = 0;                  // relocations applied
  uint64_t CodeBegin = 0, CodeEnd = 0;  // the executable sections' extent
  // The functions of the image by offset from Base, from the link map beside the file
  // (<Module>.map, the build's); empty without one.
  std::map<uint64_t, std::string> Functions;
};

// The name of the function that starts at address in the image: from its link map, without
// the parameter list (the entry point: the module's entry function); else
// "<File stem>+0x<offset>".
std::string FunctionAt(const LoadedImage& image, uint64_t address);
// The module of an image: its file name without folder and extension.
std::string ModuleOf(const LoadedImage& image);

// Loads the file into memory taken from guest's image region (smram: its SMRAM region).
// machine is the COFF Machine the image must have (0x14C or 0x8664). False with *error when the
// file is unreadable, of the wrong machine, or its sections or relocations fall outside it.
bool LoadPeImage(const std::string& file, uint16_t machine, GuestMemory& guest, LoadedImage* out,
                 std::string* error, bool smram = false);

// The same, from bytes already read, at a given address (tests).
bool LoadPeImageAt(const std::string& name, const std::vector<uint8_t>& bytes, uint16_t machine,
                   uint8_t* memory, uint64_t address, uint64_t room, LoadedImage* out,
                   std::string* error);

}  // namespace host::emu
