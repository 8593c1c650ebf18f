// DXE drivers as their PE32+ images, run by the X64 emulator on the DXE/SMM core.
//
// The core and the images share struct layouts (both x86-64), and guest memory is mapped at the
// same address here, so what the images see is a guest copy of each table and interface the
// core serves: the system table, boot and runtime services, the SMM base protocol, the SMM
// system table and the SMM runtime services. In each copy, every slot that holds a function of
// this program holds a trap stub instead; the stub calls the function that the core's own table
// holds at that moment (so the core can swap services, as it does for SMM) with the image's
// arguments, by the Microsoft x64 convention. Results that are the core's own memory are given
// back as guest copies: located or handled interfaces (the loaded-image protocol, device paths,
// the SMM base protocol, the board-information protocol), the SMM system table. Event
// notification functions of the images become host thunks that run them in the emulator.
//
// The core loads images through ImageRunner(): each load is a fresh copy; a copy the SMM base
// protocol registers goes to the SMRAM region of guest memory. Pool comes from guest memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Cpu.h"
#include "DxeCore.h"
#include "GuestMemory.h"
#include "PeLoader.h"

namespace host::emu {

class DxeImages {
 public:
  explicit DxeImages(GuestMemory& memory);
  ~DxeImages();
  DxeImages(const DxeImages&) = delete;
  DxeImages& operator=(const DxeImages&) = delete;

  bool Ok() const { return cpu_.Ok(); }
  const std::string& Error() const { return cpu_.Error(); }
  Cpu& Processor() { return cpu_; }

  // The core names each driver by its host image's file (so the device paths the drivers see
  // are those of the host road); the runner loads <folder>/<stem>.efi of that name instead.
  void SetImageFolder(const std::string& folder) { folder_ = folder; }
  std::string ImageFileFor(const std::string& file) const;

  // For CoreOptions::Runner. Attach the core before it starts an image.
  std::shared_ptr<host::dxe::ImageRunner> Runner();
  void Attach(host::dxe::DxeCore& core);

  // The guest's system table (built on first use).
  uint64_t GuestSystemTable();
  // What an image sees of an interface the core hands out (the interface itself when it is
  // guest memory already).
  uint64_t GuestInterface(const EFI_GUID& guid, const void* host);
  // Copies back into host memory what the images wrote into guest copies of host data (the
  // board configuration block).
  void SyncBack();

  // The copies loaded so far, SMRAM ones marked.
  struct Copy {
    LoadedImage Image;
    bool Smram;
  };
  const std::vector<Copy>& Copies() const { return copies_; }

 private:
  struct EventBox {
    uint64_t Function;
    uint64_t Context;
  };
  struct Shadow {
    void* Host;
    uint64_t Guest;
    size_t Size;
  };
  using After = std::function<void(Cpu&, uint64_t result)>;

  static void EFIAPI EventThunk(EFI_EVENT event, VOID* context);

  void Build();
  bool HostCode(uint64_t value) const;
  // A guest copy of size bytes of a host table whose function slots become trap stubs.
  uint64_t MirrorTable(const void* host, size_t size, const std::string& name,
                       const std::map<size_t, After>& after = {});
  uint64_t Forward(const void* host, size_t offset, const std::string& name, After after);
  uint64_t GuestString(const CHAR16* text);
  uint64_t GuestDevicePath(const void* path);
  void RefreshSmst();
  void TranslateInterfaceOut(Cpu& c, unsigned guidArg, unsigned outArg, uint64_t status);

  GuestMemory& memory_;
  Cpu cpu_;
  std::string folder_;
  host::dxe::DxeCore* core_ = nullptr;
  std::vector<Copy> copies_;
  std::vector<std::pair<uint64_t, uint64_t>> hostCode_;

  uint64_t systemTable_ = 0, bootServices_ = 0, runtimeServices_ = 0, smmBase_ = 0, smst_ = 0,
           smmRuntime_ = 0;
  std::map<const void*, uint64_t> interfaces_;
  std::vector<std::unique_ptr<EventBox>> events_;
  std::vector<Shadow> shadows_;

  static DxeImages* active_;
};

}  // namespace host::emu
