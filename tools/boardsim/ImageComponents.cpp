/*
 * Runs the platform's PCH silicon, memory-initialisation and storage steps against modules built
 * as 32-bit images. Each step locates a PPI through the PEI services and takes its interface
 * pointer as a guest address. It reads the image's record fields at fixed byte offsets through
 * Record, and calls the image's functions on the emulated processor with out-parameters in guest
 * memory. The classes hold a reference to the PeiImages pointer rather than the object, so the
 * images may be set up after construction but must exist whenever Run is called.
 */
#include "ImageComponents.h"

#include <cstring>
#include <utility>

#include "Guids.h"
#include "MemoryMap.h"

namespace boardsim {

namespace {

using host::emu::GuestMemory;

// The interface a PPI of the images leads to: a guest address (0 when there is none).
uint32_t Locate(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID& guid) {
  // Only instance 0 of the PPI is asked for, and any failure, such as no module having installed
  // it, reads as no interface.
  void* ppi = nullptr;
  if (EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &guid, 0, nullptr, &ppi))) return 0;
  // The interface lives in guest memory, so the pointer value is taken as its 32-bit guest
  // address.
  return uint32_t(reinterpret_cast<uintptr_t>(ppi));
}

// Fields of the images' records, by their offsets in the 32-bit layout; nothing is read
// outside guest memory (the field reads as 0 there).
class Record {
 public:
  // All size bytes must lie in guest memory, or the record counts as absent. Callers keep each Get
  // offset plus its field size within size: the 12-byte PchPlatformInfo record's last read is the
  // UINT16 at +10.
  Record(const GuestMemory& memory, uint32_t address, uint32_t size)
      : memory_(memory), address_(memory.Contains(address, size) ? address : 0) {}
  // Address 0 doubles as absent, so a record at guest address 0 also reads as absent.
  bool Present() const { return address_ != 0; }
  template <typename T>
  T Get(uint32_t offset) const {
    T value{};
    // Copied byte-wise because packed offsets such as +21 are unaligned; an absent record yields
    // the value-initialised 0.
    if (address_ != 0) std::memcpy(&value, memory_.At(address_ + offset), sizeof value);
    return value;
  }

 private:
  const GuestMemory& memory_;
  uint32_t address_;
};

}  // namespace

EFI_STATUS ImagePchSilicon::Run(const EFI_PEI_SERVICES** PeiServices) {
  // Reset so that a second Run reports only what this run found.
  result_ = {};
  const GuestMemory& memory = images_->Memory();
  // PchSmbusPolicy: SmbusIoBase +0, SmbusPciAddress +4, ReservedAddressCount +8, pointer +12.
  const Record smbus(memory, Locate(PeiServices, PchSmbusPolicyPpiGuid), 16);
  // Only SmbusIoBase and ReservedAddressCount are kept; the fields at +4 and +12 are not read.
  if (smbus.Present()) {
    result_.SmbusPolicyFound = true;
    result_.SmbusIoBase = smbus.Get<UINT32>(0);
    result_.ReservedAddressCount = smbus.Get<UINT32>(8);
  }
  // PchPlatformInfo: Revision +0, Rcba +4, PmBase +8, GpioBase +10.
  const uint32_t infoAddress = Locate(PeiServices, PchPlatformInfoPpiGuid);
  const Record info(memory, infoAddress, 12);
  if (info.Present()) {
    result_.PlatformInfoFound = true;
    result_.Revision = info.Get<UINT8>(0);
    result_.Rcba = info.Get<UINT32>(4);
    result_.PmBase = info.Get<UINT16>(8);
    result_.GpioBase = info.Get<UINT16>(10);
  }
  // The alternative PPI's record is not read. SameRecord compares raw addresses, so it is true
  // only when both PPIs lead to one record.
  const uint32_t alt = Locate(PeiServices, PchPlatformInfoAltPpiGuid);
  if (alt != 0) {
    result_.AltPlatformInfoFound = true;
    result_.SameRecord = alt == infoAddress;
  }
  // Success needs all three PPIs; the fields that were found stay in result_ either way.
  return result_.SmbusPolicyFound && result_.PlatformInfoFound && result_.AltPlatformInfoFound
             ? EFI_SUCCESS
             : EFI_NOT_FOUND;
}

// The descriptor is a one-entry list whose interface is this object's marker_, so the object must
// stay alive and in place while PEI holds the installed PPI.
ImageMemoryInit::ImageMemoryInit(host::emu::PeiImages*& images, std::vector<uint32_t> memoryErrors,
                                 uint64_t dramTop)
    : images_(images),
      errors_(std::move(memoryErrors)),
      dramTop_(dramTop),
      memoryDiscovered_{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                        &EFI_PEI_MEMORY_DISCOVERED_PPI_GUID, const_cast<UINT32*>(&marker_)} {}

// SaMemoryInitPolicy (packed): Revision +0, then the pointers PlatformData +1,
// GraphicsConfig +5, MemoryConfig +9, PegConfig +13, AuxConfig +17, S3ResumeData +21,
// Settings25 +25, GpuSignalConfig +26.
void ImageMemoryInit::ReadPolicy(uint32_t address) {
  const GuestMemory& memory = images_->Memory();
  const Record policy(memory, address, 30);
  // Without a policy, PolicyFound stays false, and that also stops Run from asking for the
  // graphics memory.
  if (!policy.Present()) return;
  view_.PolicyFound = true;
  view_.Revision = policy.Get<UINT8>(0);
  // Only whether the pointer is non-null is recorded; the data it leads to is not read.
  view_.S3ResumeData = policy.Get<UINT32>(21) != 0;
  // Each sub-record is a guest pointer held in the policy and is checked on its own, so one bad
  // pointer leaves only its own fields at their reset values.
  const Record memoryConfig(memory, policy.Get<UINT32>(9), 85);
  if (memoryConfig.Present()) {
    view_.MemoryControllerOption = memoryConfig.Get<UINT8>(0);
    view_.DdrFrequency = memoryConfig.Get<UINT16>(1);
    view_.MemoryCeilingCode = memoryConfig.Get<UINT8>(3);
    view_.MemoryProfile = memoryConfig.Get<UINT32>(4);
    view_.MemoryClockRatio = memoryConfig.Get<UINT8>(84);
  }
  const Record graphics(memory, policy.Get<UINT32>(5), 7);
  if (graphics.Present()) {
    view_.MmioSizeMb = graphics.Get<UINT16>(0);
    view_.GraphicsChoice = graphics.Get<UINT8>(5);
    view_.DisplayMode = graphics.Get<UINT8>(6);
  }
  const Record platform(memory, policy.Get<UINT32>(1), 33);
  if (platform.Present()) view_.HostBridgeType = platform.Get<UINT8>(32);
  const Record peg(memory, policy.Get<UINT32>(13), 72);
  if (peg.Present()) {
    view_.PegPortMode = peg.Get<UINT8>(4);
    view_.PresetSearchData = peg.Get<UINT32>(68) != 0;
  }
  const Record gpu(memory, policy.Get<UINT32>(26), 1);
  if (gpu.Present()) view_.DualGraphics = gpu.Get<UINT8>(0) != 0;
}

EFI_STATUS ImageMemoryInit::Run(const EFI_PEI_SERVICES** PeiServices) {
  view_ = {};
  result_ = {};
  host::emu::PeiImages& images = *images_;
  GuestMemory& memory = images.Memory();
  host::emu::Cpu& cpu = images.Processor();
  const uint32_t services = images.GuestServices();
  // The out-parameters of the images' functions live in guest memory.
  const uint32_t out = uint32_t(memory.AllocTable(16));

  // The policy must be read first, because its PolicyFound gates the graphics-memory request.
  ReadPolicy(Locate(PeiServices, SaMemoryInitPolicyPpiGuid));
  // SaGraphicsMemoryInfoPpi: GetGraphicsMemoryInfo +0.
  const uint32_t graphicsMemoryAddress =
      view_.PolicyFound ? Locate(PeiServices, SaGraphicsMemoryInfoPpiGuid) : 0;
  const Record graphicsMemory(memory, graphicsMemoryAddress, 4);
  if (graphicsMemory.Present()) {
    // One 16-byte table serves as the out area for each call in turn. It is cleared before each
    // use, so an out-parameter the function leaves untouched reads as 0.
    std::memset(memory.At(out), 0, 16);
    // The arguments are the services, the PPI itself, and four UINT32 out-pointers 4 bytes apart;
    // the return value is not kept.
    cpu.Call(graphicsMemory.Get<UINT32>(0),
             {services, graphicsMemoryAddress, out, out + 4, out + 8, out + 12});
    std::memcpy(view_.GraphicsMemory, memory.At(out), 16);
    view_.GraphicsMemoryAsked = true;
  }

  // SaMemoryTypeInfoPpi: BuildMemoryTypeInfo +0.
  const uint32_t memoryTypeAddress = Locate(PeiServices, SaMemoryTypeInfoPpiGuid);
  const Record memoryType(memory, memoryTypeAddress, 4);
  if (memoryType.Present()) {
    result_.MemoryTypeFound = true;
    std::memset(memory.At(out), 0, 8);
    result_.MemoryTypeStatus = host::emu::PeiImages::WidenStatus(
        uint32_t(cpu.Call(memoryType.Get<UINT32>(0), {services, memoryTypeAddress, out})));
    // The eight bytes are copied whatever the status.
    std::memcpy(&result_.MemoryTypeBytes, memory.At(out), 8);
  }

  // MemoryErrorReportPpi: ReportMemoryError +4; the errors met while training, in turn.
  const uint32_t reportAddress =
      errors_.empty() ? 0 : Locate(PeiServices, MemoryErrorReportPpiGuid);
  // The PPI is looked up only when there are errors, so ErrorReportFound stays false for an empty
  // list even if the PPI is installed.
  const Record report(memory, reportAddress, 12);
  if (report.Present()) {
    result_.ErrorReportFound = true;
    // There is one call per code, in list order. Each return value is ignored, and each code is
    // logged after its call.
    for (const uint32_t code : errors_) {
      cpu.Call(report.Get<UINT32>(4), {services, reportAddress, code});
      result_.ErrorsReported.push_back(code);
    }
  }

  // The low memory map is programmed first, so it is in place before any notification that the
  // install triggers.
  host::components::ProgramLowMemoryMap(dramTop_);
  // The install status is both recorded and returned; the earlier PPI calls do not affect it.
  result_.MemoryDiscoveredStatus = (*PeiServices)->InstallPpi(PeiServices, &memoryDiscovered_);
  return result_.MemoryDiscoveredStatus;
}

EFI_STATUS RunImageStorageDriver(host::emu::PeiImages& images, const EFI_PEI_SERVICES** PeiServices,
                                 UINT8 ChannelMask, bool* ran) {
  // IdeChannelEnablePpi: EnableChannels +0.
  const uint32_t address = Locate(PeiServices, IdeChannelEnablePpiGuid);
  const Record ide(images.Memory(), address, 4);
  if (!ide.Present()) return EFI_NOT_FOUND;
  *ran = true;
  // ChannelMask is the third word, after the services and the PPI, and the image's 32-bit status
  // is converted with WidenStatus.
  return host::emu::PeiImages::WidenStatus(uint32_t(
      images.Processor().Call(ide.Get<UINT32>(0), {images.GuestServices(), address, ChannelMask})));
}

}  // namespace boardsim
