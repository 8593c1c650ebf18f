// Driver images: each load gets a private copy of the image file (a shared object of the x86-64
// host world), so every load has its own globals; its entry point is the address that the
// file's header names. The SMM base protocol loads images "into SMRAM" the same way. Copies are
// kept mapped once their core is gone and serve later loads of the same file with their
// writable data put back as it was right after mapping.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "DxeCore.h"
#include "FirmwareStack.h"
#include "Guids.h"

namespace host::dxe {

namespace {

// Where the image file says its entry point and its loadable segments are, relative to the
// address it is loaded at.
struct ImageLayout {
  UINT64 Entry = 0;
  UINT64 Low = 0;
  UINT64 High = 0;
  // Writable bytes of the loaded image (data, bss), without the part made read-only after
  // relocation: [first, second) relative to the load address.
  std::vector<std::pair<UINT64, UINT64>> Writable;
};

bool ReadImageLayout(const std::string& file, ImageLayout* layout, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot open " + file;
    return false;
  }
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_type != ET_DYN || header.e_machine != EM_X86_64) {
    *error = file + " is not an x86-64 image";
    return false;
  }
  if (header.e_entry == 0) {
    *error = file + " names no entry point";
    return false;
  }
  layout->Entry = header.e_entry;
  layout->Low = UINT64(-1);
  UINT64 relroLow = 0, relroHigh = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + UINT64(i) * header.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) {
      *error = file + ": truncated program headers";
      return false;
    }
    if (segment.p_type == PT_GNU_RELRO) {
      relroLow = segment.p_vaddr;
      relroHigh = segment.p_vaddr + segment.p_memsz;
    }
    if (segment.p_type != PT_LOAD) continue;
    layout->Low = std::min<UINT64>(layout->Low, segment.p_vaddr);
    layout->High = std::max<UINT64>(layout->High, segment.p_vaddr + segment.p_memsz);
    if (segment.p_flags & PF_W)
      layout->Writable.push_back({segment.p_vaddr, segment.p_vaddr + segment.p_memsz});
  }
  if (layout->Low > layout->High) {
    *error = file + " has no loadable segment";
    return false;
  }
  // The relocated part that the loader write-protects never changes afterwards.
  for (auto& [low, high] : layout->Writable) {
    if (relroHigh <= low || relroLow >= high) continue;
    if (relroLow <= low)
      low = std::min(relroHigh, high);
    else
      high = relroLow;  // a protected part in the middle of a segment: ld.so puts none there
  }
  return true;
}

// The functions of the image file by address (from its symbol table; an image keeps its names
// there even though it exports none), for naming firmware routines in stack figures.
std::map<UINT64, std::string> ReadFunctionNames(const std::string& file) {
  std::map<UINT64, std::string> names;
  std::ifstream in(file, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || header.e_shoff == 0 ||
      header.e_shentsize != sizeof(Elf64_Shdr))
    return names;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  in.seekg(static_cast<std::streamoff>(header.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sections.data()),
               static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
    return names;
  const auto readSection = [&](const Elf64_Shdr& section) {
    std::vector<char> bytes(section.sh_size);
    in.seekg(static_cast<std::streamoff>(section.sh_offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) bytes.clear();
    return bytes;
  };
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_SYMTAB || section.sh_link >= sections.size()) continue;
    const std::vector<char> symbols = readSection(section);
    const std::vector<char> strings = readSection(sections[section.sh_link]);
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.size(); at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, symbols.data() + at, sizeof symbol);
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 ||
          symbol.st_name >= strings.size())
        continue;
      const char* name = strings.data() + symbol.st_name;
      names.emplace(symbol.st_value,
                    host::stack::PlainName(std::string(name, strnlen(name, strings.size() - symbol.st_name))));
    }
  }
  return names;
}

// A copy of the file under a fresh name: the dynamic loader maps a file once per name and
// identity, so a new copy is a new image with its own data.
std::string CopyToFreshFile(const std::string& file, std::string* error) {
  std::string name = (std::filesystem::temp_directory_path() / "dxe-image-XXXXXX.so").string();
  int fd = mkstemps(name.data(), 3);
  if (fd < 0) {
    *error = "cannot create a temporary file for " + file;
    return "";
  }
  close(fd);
  std::error_code ec;
  std::filesystem::copy_file(file, name, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::filesystem::remove(name, ec);
    *error = "cannot copy " + file + ": " + ec.message();
    return "";
  }
  return name;
}

// Copies bytes of a mapped image. Its writable segments hold the red zones that
// AddressSanitizer puts around the globals of an instrumented image: plain bytes here, copied
// without the checks (and byte by byte through a volatile pointer, so that no compiler turns the
// loop into a library call that would check them).
#if defined(__SANITIZE_ADDRESS__) || defined(__clang__)
__attribute__((no_sanitize_address))
#endif
void CopyImageBytes(UINT8* to, const UINT8* from, size_t size) {
  volatile UINT8* const out = to;
  for (size_t i = 0; i < size; ++i) out[i] = from[i];
}

// Mapped copies of image files, kept for the life of the process. Mapping a copy (copying the
// file, mapping it, binding its symbols) takes milliseconds; giving a kept copy back its writable
// data as it stood right after mapping takes microseconds and leaves it just as fresh: every load
// still has globals of its own, in their initial state. A copy serves one load at a time; a file
// that changed on disk is mapped anew.
class ImageCopies {
 public:
  struct Copy {
    void* Library = nullptr;
    UINTN Base = 0;
    ImageLayout Layout;
    std::map<UINT64, std::string> Functions;  // by address relative to the load address
    std::vector<std::vector<UINT8>> Initial;  // per writable range, right after mapping
    bool InUse = false;
    bool Stale = false;  // the file changed since: never handed out again
  };

  static ImageCopies& Instance() {
    static ImageCopies copies;
    return copies;
  }

  ~ImageCopies() {
    for (auto& [file, list] : copies_)
      for (auto& copy : list)
        if (!copy->InUse) dlclose(copy->Library);
  }

  // A copy of the file for one load, with its writable data in the initial state.
  Copy* Take(const std::string& file, std::string* error) {
    const std::string identity = Identity(file);
    if (identity.empty()) {
      *error = "cannot open " + file;
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = copies_[file];
    for (auto& copy : list) {
      if (copy->Stale || copy->InUse) continue;
      if (identities_[copy.get()] != identity) {
        copy->Stale = true;
        continue;
      }
      for (size_t i = 0; i < copy->Initial.size(); ++i)
        CopyImageBytes(reinterpret_cast<UINT8*>(copy->Base + copy->Layout.Writable[i].first),
                       copy->Initial[i].data(), copy->Initial[i].size());
      copy->InUse = true;
      return copy.get();
    }
    auto copy = std::make_unique<Copy>();
    if (!ReadImageLayout(file, &copy->Layout, error)) return nullptr;
    copy->Functions = ReadFunctionNames(file);
    const std::string fresh = CopyToFreshFile(file, error);
    if (fresh.empty()) return nullptr;
    copy->Library = dlopen(fresh.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::error_code ec;
    std::filesystem::remove(fresh, ec);  // the mapping stays; the name is not needed again
    if (copy->Library == nullptr) {
      const char* why = dlerror();
      *error = "cannot map " + file + ": " + (why != nullptr ? why : "?");
      return nullptr;
    }
    link_map* map = nullptr;
    if (dlinfo(copy->Library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
      dlclose(copy->Library);
      *error = "cannot find where " + file + " was mapped";
      return nullptr;
    }
    copy->Base = map->l_addr;
    for (const auto& [low, high] : copy->Layout.Writable) {
      copy->Initial.emplace_back(high - low);
      CopyImageBytes(copy->Initial.back().data(), reinterpret_cast<const UINT8*>(copy->Base + low),
                     high - low);
    }
    copy->InUse = true;
    identities_[copy.get()] = identity;
    list.push_back(std::move(copy));
    return list.back().get();
  }

  void Give(Copy* copy) {
    std::lock_guard<std::mutex> lock(mutex_);
#if HOST_COVERAGE
    // A coverage build's image keeps its counts in its writable data, which the next load of a
    // kept copy would set back to their initial zeros: the copy is closed instead, and closing
    // it writes its counts.
    for (auto& [file, list] : copies_)
      for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == copy) {
          identities_.erase(copy);
          dlclose(copy->Library);
          list.erase(it);
          return;
        }
#endif
    copy->InUse = false;
  }

 private:
  // What tells one version of a file from another.
  static std::string Identity(const std::string& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Copy>>> copies_;
  std::map<const Copy*, std::string> identities_;
};

constexpr UINTN VendorNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID);
// Bound on the device paths the core reads: a path without an end node stops here.
constexpr UINTN MaxDevicePathBytes = 0x10000;

}  // namespace

std::vector<UINT8> DxeCore::FilePathFor(const std::string& file) {
  const UINTN nodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (file.size() + 1) * sizeof(CHAR16);
  if (file.empty() || nodeLength > 0xFFFF) return {};
  std::vector<UINT8> path(nodeLength + END_DEVICE_PATH_LENGTH, 0);
  auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  node->Type = MEDIA_DEVICE_PATH;
  node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(*node, static_cast<UINT16>(nodeLength));
  for (size_t i = 0; i < file.size(); ++i) {
    const auto c = static_cast<unsigned char>(file[i]);
    if (c == 0 || c >= 0x80) return {};  // host paths are plain ASCII here
    path[4 + 2 * i] = c;
  }
  auto* end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data() + nodeLength);
  *end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
  return path;
}

std::string DxeCore::FileOfDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return "";
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  // The host file-system device node comes first.
  if (path->Type != HARDWARE_DEVICE_PATH || path->SubType != HW_VENDOR_DP ||
      DevicePathNodeLength(*path) != VendorNodeLength)
    return "";
  EFI_GUID vendor;
  std::memcpy(&vendor, bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof vendor);
  if (!(vendor == HostFileSystemDeviceGuid)) return "";
  std::string file;
  for (UINTN offset = VendorNodeLength; offset < MaxDevicePathBytes;) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + offset);
    const UINT16 length = DevicePathNodeLength(*node);
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return file;
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP ||
        length < sizeof(EFI_DEVICE_PATH_PROTOCOL))
      return "";
    // Consecutive file nodes name one path, piece by piece.
    for (UINTN i = sizeof(EFI_DEVICE_PATH_PROTOCOL); i + 1 < length; i += 2) {
      const UINT16 c = static_cast<UINT16>(bytes[offset + i] | (bytes[offset + i + 1] << 8));
      if (c == 0) break;
      if (c >= 0x80) return "";
      file += static_cast<char>(c);
    }
    offset += length;
  }
  return "";
}

DxeCore::Image* DxeCore::FindImage(EFI_HANDLE handle) const {
  for (const auto& image : images_)
    if (image->Handle == handle) return image.get();
  return nullptr;
}

EFI_STATUS DxeCore::MapImage(const std::string& file, bool smram, EFI_HANDLE* imageHandle) {
  lastImageError_.clear();
  auto image = std::make_unique<Image>();
  image->File = std::filesystem::absolute(file).lexically_normal().string();
  image->Name = std::filesystem::path(image->File).filename().string();
  image->InSmram = smram;
  image->FilePath = FilePathFor(image->Name);
  if (image->FilePath.empty()) {
    lastImageError_ = "cannot name " + image->File + " in a device path";
    return EFI_LOAD_ERROR;
  }
  const auto named = imageFiles_.find(image->Name);
  if (named != imageFiles_.end() && named->second != image->File) {
    lastImageError_ = "cannot name " + image->File + " on the image device: " + named->second +
                      " already has the name " + image->Name;
    return EFI_LOAD_ERROR;
  }
  EFI_LOADED_IMAGE_PROTOCOL& loaded = image->LoadedImage;
  if (options_.Runner) {
    if (!options_.Runner->Load(image->File, smram, &image->Mapping, &lastImageError_))
      return EFI_LOAD_ERROR;
    loaded.ImageBase = reinterpret_cast<VOID*>(image->Mapping.Base);
    loaded.ImageSize = image->Mapping.Size;
  } else {
    ImageCopies::Copy* copy = ImageCopies::Instance().Take(image->File, &lastImageError_);
    if (copy == nullptr) return EFI_LOAD_ERROR;
    image->Library = copy;
    const ImageLayout& layout = copy->Layout;
    const UINTN base = copy->Base;
    image->Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(base + layout.Entry);
    loaded.ImageBase = reinterpret_cast<VOID*>(base + layout.Low);
    loaded.ImageSize = layout.High - layout.Low;
  }

  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.SystemTable = &systemTable_;
  loaded.DeviceHandle = hostDeviceHandle_;
  loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(image->FilePath.data());
  loaded.ImageCodeType = smram ? EfiRuntimeServicesCode : EfiBootServicesCode;
  loaded.ImageDataType = smram ? EfiRuntimeServicesData : EfiBootServicesData;

  // The whole path of the image, as the loaded-image device path: the host file-system
  // device's node (without its end node) followed by the file's path.
  image->FullPath.assign(hostDevicePath_.begin(), hostDevicePath_.end() - END_DEVICE_PATH_LENGTH);
  image->FullPath.insert(image->FullPath.end(), image->FilePath.begin(), image->FilePath.end());

  imageFiles_[image->Name] = image->File;
  EFI_HANDLE handle = nullptr;
  InstallProtocol(&handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image->LoadedImage);
  InstallProtocol(&handle, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, image->FullPath.data());
  image->Handle = handle;
  images_.push_back(std::move(image));
  *imageHandle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LoadImage(const std::string& file, EFI_HANDLE* imageHandle) {
  size_t record =
      BeginCall("Dispatcher.LoadImage", std::filesystem::path(file).filename().string());
  EFI_STATUS status;
  if (Injected("Dispatcher.LoadImage", &status)) return EndCall(record, status);
  if (imageHandle == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  return EndCall(record, MapImage(file, false, imageHandle));
}

EFI_STATUS DxeCore::StartImage(EFI_HANDLE imageHandle) {
  Image* image = FindImage(imageHandle);
  size_t record = BeginCall("Dispatcher.StartImage", image != nullptr ? image->Name : "");
  EFI_STATUS status;
  if (Injected("Dispatcher.StartImage", &status)) return EndCall(record, status);
  if (image == nullptr || image->Started) return EndCall(record, EFI_INVALID_PARAMETER);
  image->Started = true;
  image->EntryStatus = RunEntry(*image);
  return EndCall(record, image->EntryStatus);
}

EFI_STATUS DxeCore::RunEntry(Image& image) {
  const std::string module = std::filesystem::path(image.File).stem().string();
  if (options_.Runner) return options_.Runner->Start(image.Mapping, image.Handle, &systemTable_);
  host::stack::Own(reinterpret_cast<const void*>(image.Entry), module,
                   host::stack::RoutineKind::EntryPoint);
  return host::stack::CallFirmware(EntryName(image).c_str(), image.Entry, image.Handle,
                                   &systemTable_);
}

EFI_STATUS DxeCore::RunDriver(const std::string& file, EFI_HANDLE* imageHandle) {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = LoadImage(file, &handle);
  if (EFI_ERROR(status)) return status;
  if (imageHandle != nullptr) *imageHandle = handle;
  return StartImage(handle);
}

std::string DxeCore::ModuleOf(const void* address) const {
  const auto at = reinterpret_cast<UINTN>(address);
  for (const auto& image : images_) {
    const auto* copy = static_cast<const ImageCopies::Copy*>(image->Library);
    if (copy == nullptr) continue;
    if (at >= copy->Base + copy->Layout.Low && at < copy->Base + copy->Layout.High)
      return std::filesystem::path(image->File).stem().string();
  }
  return "";
}

std::string DxeCore::RoutineName(const void* routine) const {
  const auto address = reinterpret_cast<UINTN>(routine);
  for (const auto& image : images_) {
    const auto* copy = static_cast<const ImageCopies::Copy*>(image->Library);
    if (copy == nullptr) continue;  // an image the runner loaded
    const UINTN low = copy->Base + copy->Layout.Low, high = copy->Base + copy->Layout.High;
    if (address < low || address >= high) continue;
    const auto name = copy->Functions.find(address - copy->Base);
    if (name != copy->Functions.end()) return name->second;
  }
  return host::stack::RoutineName(routine);
}

// The entry point runs the module's entry function (<Module>Entry by the build's convention)
// through a shim of the image: named after the function when the image has it.
std::string DxeCore::EntryName(const Image& image) const {
  const auto* copy = static_cast<const ImageCopies::Copy*>(image.Library);
  if (copy == nullptr) return RoutineName(reinterpret_cast<const void*>(image.Entry));
  const std::string wanted = std::filesystem::path(image.File).stem().string() + "Entry";
  for (const auto& [address, name] : copy->Functions)
    if (name == wanted) return name;
  return RoutineName(reinterpret_cast<const void*>(image.Entry));
}

std::vector<ImageInfo> DxeCore::Images() const {
  std::vector<ImageInfo> result;
  for (const auto& image : images_) {
    result.push_back({image->Handle, image->File, image->Name, image->InSmram, image->Started,
                      image->EntryStatus, image->LoadedImage.ImageBase,
                      image->LoadedImage.ImageSize});
  }
  return result;
}

DxeCore::~DxeCore() {
  ReleaseImages();
  for (auto& [buffer, block] : pool_)
    options_.Runner ? options_.Runner->FreePool(buffer) : std::free(buffer);
  active_ = nullptr;
}

void DxeCore::ReleaseImages() {
  for (auto it = images_.rbegin(); it != images_.rend(); ++it)
    if ((*it)->Library != nullptr)
      ImageCopies::Instance().Give(static_cast<ImageCopies::Copy*>((*it)->Library));
  images_.clear();
}

// ---- SMM base protocol ----

EFI_STATUS DxeCore::DoSmmRegister(EFI_DEVICE_PATH_PROTOCOL* filePath, VOID* sourceBuffer,
                                  UINTN sourceSize, EFI_HANDLE* imageHandle, BOOLEAN legacyIa32) {
  const std::string file = FileOfDevicePath(filePath);
  size_t record = BeginCall("SmmBase.Register", file.empty() ? "(no file)" : file);
  EFI_STATUS status;
  if (Injected("SmmBase.Register", &status)) return EndCall(record, status);
  if (imageHandle == nullptr || (filePath == nullptr && sourceBuffer == nullptr))
    return EndCall(record, EFI_INVALID_PARAMETER);
  // Images come from files only, and there is no 32-bit SMM here.
  if (sourceBuffer != nullptr || sourceSize != 0 || legacyIa32)
    return EndCall(record, EFI_UNSUPPORTED);
  if (file.empty()) return EndCall(record, EFI_NOT_FOUND);

  EFI_HANDLE handle = nullptr;
  // A name the core gave an image stands for its file; any other path is a host file's.
  const auto named = imageFiles_.find(file);
  status = MapImage(named != imageFiles_.end() ? named->second : file, true, &handle);
  if (EFI_ERROR(status)) return EndCall(record, status);
  Image* image = FindImage(handle);
  image->Started = true;
  RunSmmEntry([&] { image->EntryStatus = RunEntry(*image); });
  if (!EFI_ERROR(image->EntryStatus)) *imageHandle = handle;
  return EndCall(record, image->EntryStatus);
}

EFI_STATUS DxeCore::DoSmmInSmm(BOOLEAN* inSmm) {
  size_t record = BeginCall("SmmBase.InSmm", "");
  EFI_STATUS status;
  if (Injected("SmmBase.InSmm", &status)) return EndCall(record, status);
  if (inSmm == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  *inSmm = inSmm_ ? TRUE : FALSE;
  return EndCall(record, EFI_SUCCESS);
}

EFI_STATUS DxeCore::DoSmmGetSmstLocation(EFI_SMM_SYSTEM_TABLE** smst) {
  size_t record = BeginCall("SmmBase.GetSmstLocation", "");
  EFI_STATUS status;
  if (Injected("SmmBase.GetSmstLocation", &status)) return EndCall(record, status);
  if (smst == nullptr) return EndCall(record, EFI_INVALID_PARAMETER);
  *smst = &smst_;
  return EndCall(record, EFI_SUCCESS);
}

}  // namespace host::dxe
