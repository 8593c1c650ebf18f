/*
 * Builds BoardInfoStandIn. The constructor points the protocol's functions at static members, and
 * those members act on active_. ReadSmbiosStructure counts reads by type and returns the structure
 * set for that type. GetBoardConfig counts its calls and hands out config_, or NULL. OemStrings
 * and SystemInformation build SMBIOS byte images.
 */
#include "BoardInfoStandIn.h"

#include <cstring>

namespace host::components {

BoardInfoStandIn* BoardInfoStandIn::active_ = nullptr;

BoardInfoStandIn::BoardInfoStandIn() {
  reader_.ReadSmbiosStructure = &ReadSmbiosStructure;
  protocol_.Reader = &reader_;
  protocol_.GetBoardConfig = &GetBoardConfig;
  active_ = this;
}

BoardInfoStandIn::~BoardInfoStandIn() {
  // Clear only when this is the active instance, so destroying an older one leaves a newer one
  // active.
  if (active_ == this) active_ = nullptr;
}

namespace {
void AppendStrings(std::vector<UINT8>& s, const std::vector<std::string>& strings) {
  for (const std::string& t : strings) {
    s.insert(s.end(), t.begin(), t.end());
    s.push_back(0);
  }
  // An empty set still takes two NULs: one for the missing string and one to end the set.
  if (strings.empty()) s.push_back(0);
  s.push_back(0);  // the set ends with a second NUL
}
}  // namespace

std::vector<UINT8> BoardInfoStandIn::OemStrings(const std::vector<std::string>& strings) {
  // Type, formatted length 5, handle 0x0011, then the string count at offset 4.
  std::vector<UINT8> s = {SmbiosTypeOemStrings, 5, 0x11, 0x00, static_cast<UINT8>(strings.size())};
  AppendStrings(s, strings);
  return s;
}

std::vector<UINT8> BoardInfoStandIn::SystemInformation(const std::string& version,
                                                       UINT8 versionNumber) {
  // SMBIOS 2.4 layout: 27 bytes of formatted part.
  std::vector<UINT8> s(27, 0);
  s[0] = SmbiosTypeSystemInformation;
  // This length is where FirstString finds string 1.
  s[1] = 27;
  s[2] = 0x01;
  s[4] = 1;              // manufacturer
  s[5] = 2;              // product name
  s[6] = versionNumber;  // version
  s[7] = 4;              // serial number
  AppendStrings(s, {"Maker", "Board", version, "SN0001"});
  return s;
}

unsigned BoardInfoStandIn::Reads(UINT8 type) const {
  auto it = reads_.find(type);
  return it == reads_.end() ? 0 : it->second;
}

EFI_STATUS EFIAPI BoardInfoStandIn::ReadSmbiosStructure(UINT8 type, VOID* buffer,
                                                        UINTN* bufferSize) {
  BoardInfoStandIn* self = active_;
  self->reads_[type]++;
  auto it = self->structures_.find(type);
  if (it == self->structures_.end()) return EFI_NOT_FOUND;
  const std::vector<UINT8>& bytes = it->second;
  if (*bufferSize < bytes.size()) {
    // Only *bufferSize bytes are copied, yet success is reported with the whole size; ReadSmbios
    // clamps this to its capacity.
    if (self->overstate_) std::memcpy(buffer, bytes.data(), *bufferSize);
    *bufferSize = bytes.size();
    return self->overstate_ ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *bufferSize = bytes.size();
  return EFI_SUCCESS;
}

UINT8* EFIAPI BoardInfoStandIn::GetBoardConfig() {
  active_->configCalls_++;
  // With no block, ReadFlag reads 0 and WriteFlag writes nothing.
  return active_->configBlock_ ? active_->config_.data() : nullptr;
}

}  // namespace host::components
