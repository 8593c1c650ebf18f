// The platform's PEI components outside the modules (the PCH silicon code, the storage driver,
// the memory-initialisation code) as they serve the modules' PE32 images under the emulator.
//
// They do what the host-build stand-ins do (host/components, the runner's storage driver) and
// report it in the same form, but the records they read are the images' own: 32-bit records
// in guest memory, read by their i386 offsets, and the PPI functions they call are image code,
// run in the emulator. A record pointer outside guest memory reads as absent.
#pragma once

#include <cstdint>
#include <vector>

#include "Base.h"
#include "MemoryInit.h"
#include "PchSilicon.h"
#include "PeiImages.h"
#include "PiPei.h"

namespace boardsim {

class ImagePchSilicon {
 public:
  explicit ImagePchSilicon(host::emu::PeiImages*& images) : images_(images) {}
  EFI_STATUS Run(const EFI_PEI_SERVICES** PeiServices);
  const host::components::PchSilicon::Result& Outcome() const { return result_; }

 private:
  host::emu::PeiImages*& images_;
  host::components::PchSilicon::Result result_;
};

class ImageMemoryInit {
 public:
  ImageMemoryInit(host::emu::PeiImages*& images, std::vector<uint32_t> memoryErrors,
                  uint64_t dramTop);
  ImageMemoryInit(const ImageMemoryInit&) = delete;
  ImageMemoryInit& operator=(const ImageMemoryInit&) = delete;
  // Reads the policy, asks the graphics memory, builds the memory-type information, hands on
  // the errors met while training, programs the memory map, and installs EFI_PEI_MEMORY_DISCOVERED_PPI.
  EFI_STATUS Run(const EFI_PEI_SERVICES** PeiServices);
  const host::components::MemoryInitView& View() const { return view_; }
  const host::components::MemoryInit::Result& Outcome() const { return result_; }

 private:
  void ReadPolicy(uint32_t policy);

  host::emu::PeiImages*& images_;
  std::vector<uint32_t> errors_;
  uint64_t dramTop_;
  host::components::MemoryInitView view_;
  host::components::MemoryInit::Result result_;
  const UINT32 marker_ = 0;
  EFI_PEI_PPI_DESCRIPTOR memoryDiscovered_;
};

// The storage driver: opens the channels in ChannelMask through the image's
// IdeChannelEnablePpi. EFI_NOT_FOUND when no module installed it (*ran stays false).
EFI_STATUS RunImageStorageDriver(host::emu::PeiImages& images, const EFI_PEI_SERVICES** PeiServices,
                                 UINT8 ChannelMask, bool* ran);

}  // namespace boardsim
