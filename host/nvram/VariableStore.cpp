#include "VariableStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace host::nvram {

namespace {

constexpr UINT32 kAccessBits = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kUnsupportedBits = EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kKnownBits =
    EFI_VARIABLE_NON_VOLATILE | kAccessBits | kUnsupportedBits | EFI_VARIABLE_APPEND_WRITE;

// Fixed space a variable takes in the store besides its name and data (a flash variable
// header: state, attributes, sizes, GUID).
constexpr size_t kVariableHeaderBytes = 32;

// ---- File format ----
// All integers little-endian, whatever the host:
//   "HNVSTORE"  UINT32 version  UINT32 count
//   count records: UINT32 nameChars, UINT32 dataSize, UINT32 attributes, GUID (Data1, Data2,
//                  Data3 little-endian, Data4 as bytes), nameChars UINT16 characters, data
//   UINT32 CRC-32 of every byte before it
constexpr char kMagic[8] = {'H', 'N', 'V', 'S', 'T', 'O', 'R', 'E'};
constexpr UINT32 kFormatVersion = 1;
constexpr size_t kFileHeaderBytes = 16;
constexpr size_t kRecordHeaderBytes = 28;

UINT32 Crc32(const UINT8* p, size_t n) {
  UINT32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void Put16(std::vector<UINT8>& out, UINT16 v) {
  out.push_back(UINT8(v));
  out.push_back(UINT8(v >> 8));
}
void Put32(std::vector<UINT8>& out, UINT32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(UINT8(v >> (8 * i)));
}
UINT16 Get16(const UINT8* p) {
  return UINT16(p[0] | (p[1] << 8));
}
UINT32 Get32(const UINT8* p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

size_t Ucs2Length(const CHAR16* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

size_t VariableStore::FootprintOf(size_t nameChars, size_t dataBytes) {
  return kVariableHeaderBytes + (nameChars + 1) * sizeof(CHAR16) + dataBytes;
}

size_t VariableStore::UsedBytes() const {
  size_t used = 0;
  for (const Variable& v : variables_) used += FootprintOf(v.Name.size(), v.Data.size());
  return used;
}

std::vector<Variable>::iterator VariableStore::Lookup(std::u16string_view name,
                                                      const EFI_GUID& guid) {
  for (auto it = variables_.begin(); it != variables_.end(); ++it)
    if (it->Guid == guid && it->Name == name) return it;
  return variables_.end();
}

std::vector<Variable>::const_iterator VariableStore::Lookup(std::u16string_view name,
                                                            const EFI_GUID& guid) const {
  for (auto it = variables_.begin(); it != variables_.end(); ++it)
    if (it->Guid == guid && it->Name == name) return it;
  return variables_.end();
}

EFI_STATUS VariableStore::Get(const CHAR16* name, const EFI_GUID& guid, UINT32* attributes,
                              UINTN* dataSize, void* data) const {
  if (name == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  auto it = Lookup(std::u16string_view(name, Ucs2Length(name)), guid);
  if (it == variables_.end()) return EFI_NOT_FOUND;
  const UINTN size = it->Data.size();
  if (*dataSize < size) {
    // A size query may come with no buffer at all.
    if (attributes) *attributes = it->Attributes;
    *dataSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Big enough to receive the data, yet nowhere to put it.
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes) *attributes = it->Attributes;
  // An empty variable has no bytes (and its vector no storage) to copy.
  if (size != 0) std::memcpy(data, it->Data.data(), size);
  *dataSize = size;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::Set(const CHAR16* name, const EFI_GUID& guid, UINT32 attributes,
                              UINTN dataSize, const void* data) {
  if (name == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (data == nullptr && dataSize != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & ~kKnownBits) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (attributes & kUnsupportedBits) return EFI_UNSUPPORTED;

  const std::u16string_view key(name, Ucs2Length(name));
  auto it = Lookup(key, guid);
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;

  // An append of nothing leaves the variable as it is.
  if (append && dataSize == 0) return it == variables_.end() ? EFI_NOT_FOUND : EFI_SUCCESS;

  // Delete: no data, or no access left.
  if (dataSize == 0 || (stored & kAccessBits) == 0) {
    if (it == variables_.end()) return EFI_NOT_FOUND;
    variables_.erase(it);
    return EFI_SUCCESS;
  }

  const auto* bytes = static_cast<const UINT8*>(data);
  if (it != variables_.end()) {
    if (it->Attributes != stored) return EFI_INVALID_PARAMETER;
    const size_t newSize = append ? it->Data.size() + dataSize : dataSize;
    const size_t grows = newSize > it->Data.size() ? newSize - it->Data.size() : 0;
    if (capacity_ != 0 && UsedBytes() + grows > capacity_) return EFI_OUT_OF_RESOURCES;
    if (!append) it->Data.clear();
    it->Data.insert(it->Data.end(), bytes, bytes + dataSize);
    return EFI_SUCCESS;
  }

  if (capacity_ != 0 && UsedBytes() + FootprintOf(key.size(), dataSize) > capacity_)
    return EFI_OUT_OF_RESOURCES;
  variables_.push_back(
      Variable{std::u16string(key), guid, stored, std::vector<UINT8>(bytes, bytes + dataSize)});
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's name must be terminated within the buffer it says it has.
  const size_t bufferChars = *nameSize / sizeof(CHAR16);
  size_t length = 0;
  while (length < bufferChars && name[length] != 0) ++length;
  if (length == bufferChars) return EFI_INVALID_PARAMETER;

  auto next = variables_.begin();
  if (length != 0) {
    auto current = Lookup(std::u16string_view(name, length), *guid);
    if (current == variables_.end()) return EFI_INVALID_PARAMETER;
    next = current + 1;
  }
  if (next == variables_.end()) return EFI_NOT_FOUND;

  const UINTN needed = (next->Name.size() + 1) * sizeof(CHAR16);
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, next->Name.c_str(), needed);
  *guid = next->Guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

void VariableStore::Put(std::u16string_view name, const EFI_GUID& guid, UINT32 attributes,
                        std::vector<UINT8> data) {
  auto it = Lookup(name, guid);
  if (it != variables_.end()) {
    it->Attributes = attributes;
    it->Data = std::move(data);
    return;
  }
  variables_.push_back(Variable{std::u16string(name), guid, attributes, std::move(data)});
}

const Variable* VariableStore::Find(std::u16string_view name, const EFI_GUID& guid) const {
  auto it = Lookup(name, guid);
  return it == variables_.end() ? nullptr : &*it;
}

bool VariableStore::Remove(std::u16string_view name, const EFI_GUID& guid) {
  auto it = Lookup(name, guid);
  if (it == variables_.end()) return false;
  variables_.erase(it);
  return true;
}

void VariableStore::DropVolatile() {
  std::erase_if(variables_,
                [](const Variable& v) { return !(v.Attributes & EFI_VARIABLE_NON_VOLATILE); });
}

std::vector<UINT8> VariableStore::Serialize() const {
  std::vector<UINT8> out(std::begin(kMagic), std::end(kMagic));
  Put32(out, kFormatVersion);
  UINT32 count = 0;
  for (const Variable& v : variables_) count += (v.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  Put32(out, count);
  for (const Variable& v : variables_) {
    if (!(v.Attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    Put32(out, UINT32(v.Name.size()));
    Put32(out, UINT32(v.Data.size()));
    Put32(out, v.Attributes);
    Put32(out, v.Guid.Data1);
    Put16(out, v.Guid.Data2);
    Put16(out, v.Guid.Data3);
    out.insert(out.end(), std::begin(v.Guid.Data4), std::end(v.Guid.Data4));
    for (char16_t c : v.Name) Put16(out, UINT16(c));
    out.insert(out.end(), v.Data.begin(), v.Data.end());
  }
  Put32(out, Crc32(out.data(), out.size()));
  return out;
}

bool VariableStore::Deserialize(const std::vector<UINT8>& bytes, std::vector<Variable>* out,
                                std::string* error) {
  if (bytes.size() < kFileHeaderBytes + 4 || std::memcmp(bytes.data(), kMagic, 8) != 0) {
    SetError(error, "not a variable store file");
    return false;
  }
  const size_t body = bytes.size() - 4;
  if (Crc32(bytes.data(), body) != Get32(bytes.data() + body)) {
    SetError(error, "checksum mismatch (file damaged or cut short)");
    return false;
  }
  if (Get32(bytes.data() + 8) != kFormatVersion) {
    SetError(error, "unknown format version " + std::to_string(Get32(bytes.data() + 8)));
    return false;
  }
  const UINT32 count = Get32(bytes.data() + 12);
  std::vector<Variable> result;
  size_t pos = kFileHeaderBytes;
  for (UINT32 i = 0; i < count; ++i) {
    if (body - pos < kRecordHeaderBytes) {
      SetError(error, "record " + std::to_string(i) + " runs past the end");
      return false;
    }
    const UINT8* h = bytes.data() + pos;
    const UINT32 nameChars = Get32(h);
    const UINT32 dataSize = Get32(h + 4);
    Variable v;
    v.Attributes = Get32(h + 8);
    v.Guid.Data1 = Get32(h + 12);
    v.Guid.Data2 = Get16(h + 16);
    v.Guid.Data3 = Get16(h + 18);
    std::memcpy(v.Guid.Data4, h + 20, 8);
    pos += kRecordHeaderBytes;
    // Compare in 64 bits so that huge sizes cannot wrap.
    if (UINT64(nameChars) * 2 + dataSize > body - pos) {
      SetError(error, "record " + std::to_string(i) + " runs past the end");
      return false;
    }
    if (nameChars == 0 || dataSize == 0) {
      SetError(error, "record " + std::to_string(i) + " has an empty name or no data");
      return false;
    }
    for (UINT32 c = 0; c < nameChars; ++c) {
      const UINT16 ch = Get16(bytes.data() + pos + 2 * c);
      if (ch == 0) {
        SetError(error, "record " + std::to_string(i) + " has a null inside its name");
        return false;
      }
      v.Name.push_back(char16_t(ch));
    }
    pos += size_t(nameChars) * 2;
    v.Data.assign(bytes.begin() + pos, bytes.begin() + pos + dataSize);
    pos += dataSize;
    for (const Variable& seen : result) {
      if (seen.Guid == v.Guid && seen.Name == v.Name) {
        SetError(error, "record " + std::to_string(i) + " repeats a variable");
        return false;
      }
    }
    result.push_back(std::move(v));
  }
  if (pos != body) {
    SetError(error, "bytes left over after the last record");
    return false;
  }
  *out = std::move(result);
  return true;
}

EFI_STATUS VariableStore::LoadFile(const std::string& path, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    SetError(error, path + ": no such file");
    return EFI_NOT_FOUND;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<UINT8> bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in || in.bad()) {
    SetError(error, path + ": cannot be read");
    return EFI_DEVICE_ERROR;
  }
  std::vector<Variable> loaded;
  std::string why;
  if (!Deserialize(bytes, &loaded, &why)) {
    SetError(error, path + ": " + why);
    return EFI_VOLUME_CORRUPTED;
  }
  variables_ = std::move(loaded);
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SaveFile(const std::string& path, std::string* error) const {
  const std::vector<UINT8> bytes = Serialize();
  // A variable put in from the host side (an empty name or no data) would make a file that does
  // not load again: refuse it here rather than report a save that cannot be read back.
  std::vector<Variable> check;
  std::string why;
  if (!Deserialize(bytes, &check, &why)) {
    SetError(error, path + ": not saved, the store would not load back: " + why);
    return EFI_INVALID_PARAMETER;
  }
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    SetError(error, temp + ": " + std::strerror(errno));
    return EFI_DEVICE_ERROR;
  }
  // On any failure the temporary file goes and path keeps its old contents.
  auto fail = [&](const char* step, bool open) {
    const int e = errno;
    if (open) close(fd);
    unlink(temp.c_str());
    SetError(error, path + ": " + step + ": " + std::strerror(e));
    return EFI_DEVICE_ERROR;
  };
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", true);
    done += size_t(n);
  }
  if (fchmod(fd, 0644) != 0) return fail("chmod", true);
  if (fsync(fd) != 0) return fail("fsync", true);
  if (close(fd) != 0) return fail("close", false);
  if (std::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", false);
  return EFI_SUCCESS;
}

}  // namespace host::nvram
