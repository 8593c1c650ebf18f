// PEI modules as their PE32 images, run by the IA32 emulator on the PEI foundation.
//
// The foundation is the same code as in the i386 host world, built for this 64-bit process;
// the images see a 32-bit world laid out in guest memory: a services table of 4-byte pointers
// whose entries are trap stubs, the CPU I/O and PCI configuration PPIs, and guest copies of
// every PPI that host code installed (the variable PPI, the watchdog, the notification
// points). A trap takes the cdecl arguments of the call, widens them (UINTN, pointers, status
// codes with their error bit at bit 31), calls the foundation through its own table, and narrows
// what comes back (out-pointers, located descriptors and interfaces).
//
// Descriptors that images install or register are mirrored for the foundation, which keeps them
// by pointer: a PPI descriptor's GUID and interface stay guest addresses (guest memory is
// mapped at the same address in this process); a notification's function becomes a host thunk
// that runs the image's callback in the emulator. The reset PPI is the one image interface the
// foundation calls itself: it gets a host proxy.
//
// PEI memory (HOBs and pool) is GuestMemory::PeiMemoryBase: give it to the foundation with
// PeiFoundationOptions::Memory = PeiImages::PeiMemory(), before constructing this.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Cpu.h"
#include "GuestMemory.h"
#include "PeLoader.h"
#include "PeiFoundation.h"
#include "PeiHarness.h"

namespace host::emu {

class PeiImages {
 public:
  // The block of guest memory that the foundation must use as PEI memory.
  static UINT8* PeiMemory(GuestMemory& memory) { return memory.At(GuestMemory::PeiMemoryBase); }

  PeiImages(GuestMemory& memory, host::pei::PeiFoundation& foundation);
  ~PeiImages();
  PeiImages(const PeiImages&) = delete;
  PeiImages& operator=(const PeiImages&) = delete;

  bool Ok() const { return cpu_.Ok(); }
  const std::string& Error() const { return cpu_.Error(); }
  Cpu& Processor() { return cpu_; }

  // Loads the PEIM image; false with *error when it cannot be loaded.
  bool Load(const std::string& name, const std::string& file, std::string* error);
  const LoadedImage* Find(const std::string& name) const;

  // Runs the loaded module's entry point as the PEI dispatcher does (then the dispatch
  // notifications), on the board.
  host::pei::PhaseOutcome RunPeim(host::board::Board& board, const std::string& name);

  // The guest's services pointer (the EFI_PEI_SERVICES** the images receive).
  uint32_t GuestServices() const { return servicesCell_; }
  GuestMemory& Memory() { return memory_; }

  // What the images see of an interface the foundation hands out (an image's own interface, a
  // guest copy of a host one, or the image's reset PPI behind its host proxy).
  uint32_t GuestInterface(const EFI_GUID& guid, const void* ppi);

  // An image's 32-bit EFI_STATUS as the host's (error bit moved from bit 31 to bit 63).
  static EFI_STATUS WidenStatus(uint32_t status);

 private:
  struct PpiShadow {
    std::vector<EFI_PEI_PPI_DESCRIPTOR> Host;
    uint32_t Guest;
  };
  struct NotifyShadow {
    std::vector<EFI_PEI_NOTIFY_DESCRIPTOR> Host;
    uint32_t Guest;
  };
  struct ResetProxy {
    EFI_PEI_RESET_PPI Ppi;  // first: the foundation passes its address
    uint32_t GuestPpi;
  };

  static EFI_STATUS EFIAPI NotifyThunk(const EFI_PEI_SERVICES** services,
                                       EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi);
  static EFI_STATUS EFIAPI ResetThunk(const EFI_PEI_SERVICES** services);

  void BuildTables();
  uint32_t Trap(const std::string& name, Cpu::TrapHandler handler);
  const EFI_PEI_SERVICES** Host() { return foundation_.Services(); }

  // Guest list -> host descriptors (kept for the whole phase: the foundation holds them).
  const EFI_PEI_PPI_DESCRIPTOR* ShadowPpiList(uint32_t guest);
  const EFI_PEI_NOTIFY_DESCRIPTOR* ShadowNotifyList(uint32_t guest);
  // Host descriptor or interface -> what the images see.
  uint32_t GuestDescriptor(const EFI_PEI_PPI_DESCRIPTOR* descriptor);

  GuestMemory& memory_;
  host::pei::PeiFoundation& foundation_;
  Cpu cpu_;
  std::map<std::string, LoadedImage> images_;

  uint32_t services_ = 0;      // the guest services table
  uint32_t servicesCell_ = 0;  // a pointer to it
  uint32_t cpuIo_ = 0, pciCfg_ = 0;

  std::vector<std::unique_ptr<PpiShadow>> ppiShadows_;
  std::vector<std::unique_ptr<NotifyShadow>> notifyShadows_;
  std::vector<std::unique_ptr<ResetProxy>> resetProxies_;
  std::map<const void*, uint32_t> guestDescriptors_;  // host descriptor -> guest descriptor
  std::map<const void*, uint32_t> guestInterfaces_;   // host interface -> guest interface

  static PeiImages* active_;
};

}  // namespace host::emu
