/*
 * Builds the board's SMBIOS System Information and OEM Strings structures once, in the
 * constructor, from the machine description's smbios strings, and serves them to firmware through
 * static protocol functions. The protocol's function pointers carry no context, so the constructor
 * records the instance in a static pointer and both entry points reach it through that. The
 * destructor clears the pointer only when it still names this instance. Each read is logged by
 * type, whether or not it succeeds. The configuration block is handed out by address and lives as
 * long as the instance.
 */
#include "BoardInfo.h"

#include <cstring>

#include "FirmwareStack.h"

namespace boardsim {

// The instance that firmware calls reach; while it is null, both entry points refuse or return
// null.
BoardInfoService* BoardInfoService::active_ = nullptr;

namespace {

// Stored in byte 1, the length field, so a reader finds the string set right after these bytes.
constexpr size_t kSystemInformationLength = 27;  // formatted part, SMBIOS 2.4 and later
// Type, length, two handle bytes and the string count.
constexpr size_t kOemStringsLength = 5;

// Appends a string set: each string NUL-terminated, the set ended by a second NUL (two NULs
// when it holds no string).
void AppendStrings(std::vector<UINT8>& s, const std::vector<std::string>& strings) {
  // For {"A", "B"} this appends 'A', 0, 'B', 0, 0; for no strings it appends 0, 0.
  for (const std::string& t : strings) {
    s.insert(s.end(), t.begin(), t.end());
    s.push_back(0);
  }
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
}

// An empty string is not stored: its field holds string number 0.
UINT8 AddString(std::vector<std::string>& set, const std::string& text) {
  // String numbers count from 1 in the order added, so fields filled later get later numbers. An
  // empty manufacturer followed by productName "X" gives productName string 1.
  if (text.empty()) return 0;
  set.push_back(text);
  return static_cast<UINT8>(set.size());
}

}  // namespace

BoardInfoService::BoardInfoService(const std::map<std::string, std::string>& smbios) {
  // Firmware calls these: entered on the host stack when firmware runs on a stack of its own.
  reader_.ReadSmbiosStructure = host::stack::HostEntry<ReadSmbiosStructure>::Call;
  protocol_.Reader = &reader_;
  protocol_.GetBoardConfig = host::stack::HostEntry<GetBoardConfig>::Call;
  // The instance becomes active before the strings are checked, so one that ends with an error
  // still answers calls.
  active_ = this;

  auto get = [&](const char* key) {
    auto it = smbios.find(key);
    return it == smbios.end() ? std::string() : it->second;
  };

  std::map<unsigned, std::string> oem;
  for (const auto& [key, value] : smbios) {
    // rfind with position 0 is a prefix test: only keys that begin with "oem" are taken here.
    if (key.rfind("oem", 0) != 0) continue;
    const std::string digits = key.substr(3);
    // From one to three decimal digits without a leading zero, so "oem", "oem01" and "oemx" are
    // refused and the numbers run from 1 to 999.
    if (digits.empty() || digits.size() > 3 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      error_ = "smbios." + key + ": OEM strings are named oem1, oem2, ...";
      return;
    }
    // The map orders keys by number, so oem10 comes after oem9 rather than after oem1 as string
    // order would put it.
    oem[static_cast<unsigned>(std::stoul(digits))] = value;
  }
  for (const auto& [number, value] : oem) {
    // The numbers must run 1, 2, 3 and so on. With oem1 and oem3 only, number 3 arrives while one
    // string is held, and the message reads "smbios.oem2: missing before smbios.oem3".
    if (number != oem_.size() + 1) {
      error_ = "smbios.oem" + std::to_string(oem_.size() + 1) + ": missing before smbios.oem" +
               std::to_string(number);
      return;
    }
    oem_.push_back(value);
  }
  // The count has to fit the single byte at offset 4 of the type 11 structure.
  if (oem_.size() > 255) {
    error_ = "smbios: at most 255 OEM strings";
    return;
  }

  // Starts zero-filled, so every field that is not set below (UUID, SKU and the rest) reads as
  // zero.
  std::vector<UINT8> system(kSystemInformationLength, 0);
  system[0] = SmbiosTypeSystemInformation;
  system[1] = kSystemInformationLength;
  // Handle bytes 2 and 3, little-endian: handle 0x0001, with byte 3 left at zero.
  system[2] = 0x01;  // handle
  std::vector<std::string> strings;
  system[4] = AddString(strings, get("manufacturer"));
  system[5] = AddString(strings, get("productName"));
  system[SmbiosSystemVersionOffset] = AddString(strings, get("version"));
  system[7] = AddString(strings, get("serialNumber"));
  system[0x18] = 0x06;  // wake-up type: power switch
  AppendStrings(system, strings);
  structures_[SmbiosTypeSystemInformation] = std::move(system);

  if (!oem_.empty()) {
    // Handle 0x000B, with the OEM string count in byte 4.
    std::vector<UINT8> s = {SmbiosTypeOemStrings, kOemStringsLength, 0x0B, 0x00,
                            static_cast<UINT8>(oem_.size())};
    AppendStrings(s, oem_);
    structures_[SmbiosTypeOemStrings] = std::move(s);
  }
}

BoardInfoService::~BoardInfoService() {
  if (active_ == this) active_ = nullptr;
}

const std::vector<UINT8>& BoardInfoService::Structure(UINT8 type) const {
  // A shared empty vector stands for an absent type; ReadSmbiosStructure reports it as
  // EFI_NOT_FOUND.
  static const std::vector<UINT8> none;
  auto it = structures_.find(type);
  return it == structures_.end() ? none : it->second;
}

EFI_STATUS EFIAPI BoardInfoService::ReadSmbiosStructure(UINT8 type, VOID* buffer,
                                                        UINTN* bufferSize) {
  BoardInfoService* self = active_;
  if (self == nullptr || bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Logged before the lookup, so reads of absent types and reads with buffers that are too small
  // appear in Reads() too.
  self->reads_.push_back(type);
  const std::vector<UINT8>& bytes = self->Structure(type);
  if (bytes.empty()) return EFI_NOT_FOUND;
  // The size is checked before the buffer, so a caller may pass a null buffer with size 0 and get
  // back EFI_BUFFER_TOO_SMALL and the size it needs.
  if (*bufferSize < bytes.size()) {
    *bufferSize = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, bytes.data(), bytes.size());
  *bufferSize = bytes.size();
  return EFI_SUCCESS;
}

// The block belongs to the active instance; firmware writes through this pointer show in Config().
UINT8* EFIAPI BoardInfoService::GetBoardConfig() {
  return active_ == nullptr ? nullptr : active_->config_.data();
}

}  // namespace boardsim
