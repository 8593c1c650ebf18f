/*
 * Keeps firmware-style variables in memory and answers Get, Set and GetNextVariableName with EFI
 * status codes. It saves the non-volatile variables to a little-endian file that ends in a CRC-32.
 * Variables live in an ordered map from a growing sequence number to the variable, with an index
 * from name and GUID to that number. Enumeration therefore follows insertion order, and lookup
 * goes by key. Append and EraseAt keep both maps, the byte total used_ and the cached list in
 * step. Deserialize checks each record against the limits Set enforces, LoadFile replaces the
 * store only when the whole file passes, and a save parses its own output first, so a store that
 * would not load back is never written.
 */
#include "VariableStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Files.h"

namespace host::nvram {

namespace {

constexpr UINT32 kAccessBits = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Bits the store recognises but refuses with EFI_UNSUPPORTED.
constexpr UINT32 kUnsupportedBits = EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// Set answers EFI_INVALID_PARAMETER for any bit outside this mask.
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
// Magic (8 bytes), version (4) and count (4).
constexpr size_t kFileHeaderBytes = 16;
// nameChars, dataSize and attributes (12 bytes) plus the GUID (16).
constexpr size_t kRecordHeaderBytes = 28;

UINT32 Crc32(const UINT8* p, size_t n) {
  UINT32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // Reflected CRC-32 with initial and final value all ones. 0u - (crc & 1u) is all ones when the
    // low bit is set and zero otherwise, so the polynomial is applied without a branch.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

UINT32 StoreFileChecksum(const std::vector<UINT8>& body) {
  return Crc32(body.data(), body.size());
}

namespace {

// Least significant byte first, whatever the host's byte order.
void Put16(std::vector<UINT8>& out, UINT16 v) {
  out.push_back(UINT8(v));
  out.push_back(UINT8(v >> 8));
}
void Put32(std::vector<UINT8>& out, UINT32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(UINT8(v >> (8 * i)));
}
UINT16 Get16(const UINT8* p) {
  // Example: the bytes 0x34 0x12 give 0x1234.
  return UINT16(p[0] | (p[1] << 8));
}
UINT32 Get32(const UINT8* p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

// Counts CHAR16 units up to the terminating zero, so s must be terminated.
size_t Ucs2Length(const CHAR16* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

size_t VariableStore::FootprintOf(size_t nameChars, size_t dataBytes) {
  // Example: a 4-character name with 10 bytes of data takes 32 + 5 × 2 + 10 = 52 bytes, the name's
  // terminator included.
  return kVariableHeaderBytes + (nameChars + 1) * sizeof(CHAR16) + dataBytes;
}

bool ValidStoredAttributes(UINT32 attributes) {
  // Only the non-volatile, boot-service and runtime bits may be set, and boot-service access is
  // required, so zero or runtime access alone is rejected.
  return (attributes & ~(EFI_VARIABLE_NON_VOLATILE | kAccessBits)) == 0 &&
         (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
}

VariableStore::Variables::const_iterator VariableStore::Lookup(std::u16string_view name,
                                                               const EFI_GUID& guid) const {
  // Two steps: the index turns name and GUID into a sequence number, and the sequence number finds
  // the variable. KeyView compares without copying the name.
  auto it = index_.find(KeyView{&guid, name});
  return it == index_.end() ? variables_.end() : variables_.find(it->second);
}

VariableStore::Variables::iterator VariableStore::Lookup(std::u16string_view name,
                                                         const EFI_GUID& guid) {
  auto it = index_.find(KeyView{&guid, name});
  return it == index_.end() ? variables_.end() : variables_.find(it->second);
}

void VariableStore::Append(Variable v) {
  // Does not check for an existing key, so callers look up first. Each new variable gets the next
  // sequence number and goes at the end of variables_, which is why the end hint fits.
  used_ += FootprintOf(v.Name.size(), v.Data.size());
  index_.emplace(Key{v.Guid, v.Name}, nextSequence_);
  variables_.emplace_hint(variables_.end(), nextSequence_++, std::move(v));
  listValid_ = false;
}

void VariableStore::EraseAt(Variables::iterator at) {
  const Variable& v = at->second;
  used_ -= FootprintOf(v.Name.size(), v.Data.size());
  // The index entry is found through the variable's own key before the variable is erased, since v
  // refers into variables_.
  index_.erase(index_.find(KeyView{&v.Guid, v.Name}));
  variables_.erase(at);
  listValid_ = false;
}

void VariableStore::Rebuild(std::vector<Variable> variables) {
  Clear();
  // Appends in the given order, so a loaded file keeps its record order for enumeration.
  for (Variable& v : variables) Append(std::move(v));
}

const std::vector<Variable>& VariableStore::List() const {
  // The copy is rebuilt only after a change, which every mutator marks by clearing listValid_; a
  // returned reference keeps its contents until the next call that follows a change.
  if (!listValid_) {
    list_.clear();
    for (const auto& [sequence, v] : variables_) list_.push_back(v);
    listValid_ = true;
  }
  return list_;
}

EFI_STATUS VariableStore::Get(const CHAR16* name, const EFI_GUID& guid, UINT32* attributes,
                              UINTN* dataSize, void* data) const {
  if (name == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  const auto at = Lookup(std::u16string_view(name, Ucs2Length(name)), guid);
  if (at == variables_.end()) return EFI_NOT_FOUND;
  const Variable* it = &at->second;
  const UINTN size = it->Data.size();
  // A size query: the needed size, and the attributes when asked for, are returned with
  // EFI_BUFFER_TOO_SMALL.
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
  // A null or empty name is invalid.
  if (name == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (data == nullptr && dataSize != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & ~kKnownBits) != 0) return EFI_INVALID_PARAMETER;
  // Runtime access requires boot-service access.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  // Checked after the validity tests, so an unknown bit is reported as invalid even when
  // unsupported bits are also set.
  if (attributes & kUnsupportedBits) return EFI_UNSUPPORTED;

  const std::u16string_view key(name, Ucs2Length(name));
  const auto at = Lookup(key, guid);
  Variable* it = at == variables_.end() ? nullptr : &at->second;
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // The append flag describes the write, not the variable, so it is never stored.
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;

  // An append of nothing leaves the variable as it is.
  if (append && dataSize == 0) return it == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;

  // Delete: no data, or no access left.
  if (dataSize == 0 || (stored & kAccessBits) == 0) {
    if (it == nullptr) return EFI_NOT_FOUND;
    EraseAt(at);
    return EFI_SUCCESS;
  }

  const auto* bytes = static_cast<const UINT8*>(data);
  if (it != nullptr) {
    // An existing variable keeps its attributes; a write with different ones fails rather than
    // changing them.
    if (it->Attributes != stored) return EFI_INVALID_PARAMETER;
    // The limit is tested by subtraction, so adding the two sizes cannot overflow.
    if (append && dataSize > kMaxDataBytes - it->Data.size()) return EFI_OUT_OF_RESOURCES;
    const size_t newSize = append ? it->Data.size() + dataSize : dataSize;
    if (newSize > kMaxDataBytes) return EFI_OUT_OF_RESOURCES;
    // Only growth is tested against Limit, so a write that shrinks always fits. Example: 100 bytes
    // replaced by 40 gives grows 0, and used_ falls by 60.
    const size_t grows = newSize > it->Data.size() ? newSize - it->Data.size() : 0;
    if (used_ + grows > Limit()) return EFI_OUT_OF_RESOURCES;
    // Only the data size changes the footprint, since name and header stay the same.
    used_ = used_ - it->Data.size() + newSize;
    listValid_ = false;
    if (!append) it->Data.clear();
    it->Data.insert(it->Data.end(), bytes, bytes + dataSize);
    return EFI_SUCCESS;
  }

  // A new variable must fit on name length, data size, variable count and total footprint.
  if (key.size() > kMaxNameChars || dataSize > kMaxDataBytes ||
      variables_.size() >= kMaxVariables || used_ + FootprintOf(key.size(), dataSize) > Limit())
    return EFI_OUT_OF_RESOURCES;
  Append(Variable{std::u16string(key), guid, stored, std::vector<UINT8>(bytes, bytes + dataSize)});
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's name must be terminated within the buffer it says it has.
  const size_t bufferChars = *nameSize / sizeof(CHAR16);
  size_t length = 0;
  while (length < bufferChars && name[length] != 0) ++length;
  // No terminator within the buffer the caller described.
  if (length == bufferChars) return EFI_INVALID_PARAMETER;

  auto next = variables_.begin();
  // An empty name starts the walk at the first variable.
  if (length != 0) {
    const auto current = Lookup(std::u16string_view(name, length), *guid);
    if (current == variables_.end()) return EFI_INVALID_PARAMETER;
    // The walk follows sequence order, so variables come back in insertion order; a name no longer
    // in the store stops the walk with EFI_INVALID_PARAMETER.
    next = std::next(current);
  }
  if (next == variables_.end()) return EFI_NOT_FOUND;
  const Variable* nextVariable = &next->second;

  // Bytes for the name including its terminator, which c_str supplies for the memcpy below.
  const UINTN needed = (nextVariable->Name.size() + 1) * sizeof(CHAR16);
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, nextVariable->Name.c_str(), needed);
  *guid = nextVariable->Guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

void VariableStore::Put(std::u16string_view name, const EFI_GUID& guid, UINT32 attributes,
                        std::vector<UINT8> data) {
  // A host-side write with no attribute, size or limit checks. An existing variable takes the new
  // attributes and data in place and keeps its place in enumeration.
  const auto at = Lookup(name, guid);
  if (at != variables_.end()) {
    Variable& v = at->second;
    used_ = used_ - v.Data.size() + data.size();
    v.Attributes = attributes;
    v.Data = std::move(data);
    listValid_ = false;
    return;
  }
  Append(Variable{std::u16string(name), guid, attributes, std::move(data)});
}

const Variable* VariableStore::Find(std::u16string_view name, const EFI_GUID& guid) const {
  const auto at = Lookup(name, guid);
  return at == variables_.end() ? nullptr : &at->second;
}

bool VariableStore::Remove(std::u16string_view name, const EFI_GUID& guid) {
  const auto at = Lookup(name, guid);
  if (at == variables_.end()) return false;
  EraseAt(at);
  return true;
}

void VariableStore::DropVolatile() {
  for (auto it = variables_.begin(); it != variables_.end();) {
    // The iterator is advanced before EraseAt, which invalidates here.
    const auto here = it++;
    if (!(here->second.Attributes & EFI_VARIABLE_NON_VOLATILE)) EraseAt(here);
  }
}

std::vector<UINT8> VariableStore::Serialize() const {
  std::vector<UINT8> out(std::begin(kMagic), std::end(kMagic));
  Put32(out, kFormatVersion);
  UINT32 count = 0;
  // The count is taken in a first pass so the header can be written before the records; only
  // non-volatile variables are counted and written.
  for (const auto& [sequence, v] : variables_)
    count += (v.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  Put32(out, count);
  for (const auto& [sequence, v] : variables_) {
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
  // The CRC covers the header and every record.
  Put32(out, Crc32(out.data(), out.size()));
  return out;
}

bool VariableStore::Deserialize(const std::vector<UINT8>& bytes, std::vector<Variable>* out,
                                std::string* error) {
  // The smallest file is the 16 header bytes plus the 4 CRC bytes: an empty store.
  if (bytes.size() < kFileHeaderBytes + 4 || std::memcmp(bytes.data(), kMagic, 8) != 0) {
    SetError(error, "not a variable store file");
    return false;
  }
  const size_t body = bytes.size() - 4;
  // The checksum is checked before any field is trusted.
  if (Crc32(bytes.data(), body) != Get32(bytes.data() + body)) {
    SetError(error, "checksum mismatch (file damaged or cut short)");
    return false;
  }
  if (Get32(bytes.data() + 8) != kFormatVersion) {
    SetError(error, "unknown format version " + std::to_string(Get32(bytes.data() + 8)));
    return false;
  }
  const UINT32 count = Get32(bytes.data() + 12);
  // Bounding the count before reading any record bounds the work of a damaged file.
  if (count > kMaxVariables) {
    SetError(error,
             std::to_string(count) + " variables, more than " + std::to_string(kMaxVariables));
    return false;
  }
  std::vector<Variable> result;
  // Rejects a second record with the same name and GUID, which would otherwise replace the first
  // on load.
  std::map<Key, UINT32, KeyLess> seen;
  size_t footprint = 0;
  size_t pos = kFileHeaderBytes;
  for (UINT32 i = 0; i < count; ++i) {
    // pos never passes body, so body - pos cannot wrap.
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
    // Set never stores an empty name or empty data, so a file that holds one is refused.
    if (nameChars == 0 || dataSize == 0) {
      SetError(error, "record " + std::to_string(i) + " has an empty name or no data");
      return false;
    }
    if (nameChars > kMaxNameChars || dataSize > kMaxDataBytes) {
      SetError(error, "record " + std::to_string(i) + " has a name longer than " +
                          std::to_string(kMaxNameChars) + " characters or more than " +
                          std::to_string(kMaxDataBytes) + " bytes of data");
      return false;
    }
    // A file holds what a save writes: non-volatile variables with boot-service access, and
    // no attribute bit the store does not serve.
    if (!ValidStoredAttributes(v.Attributes) || !(v.Attributes & EFI_VARIABLE_NON_VOLATILE)) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v.Attributes));
      SetError(error, "record " + std::to_string(i) + " has attributes " + text +
                          " (non-volatile with boot-service access, optionally runtime access, "
                          "and nothing else)");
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
    // The bounds check above guarantees that dataSize bytes are present here.
    v.Data.assign(bytes.begin() + pos, bytes.begin() + pos + dataSize);
    pos += dataSize;
    if (!seen.emplace(Key{v.Guid, v.Name}, i).second) {
      SetError(error, "record " + std::to_string(i) + " repeats a variable");
      return false;
    }
    footprint += FootprintOf(v.Name.size(), v.Data.size());
    // A running total, so a file cannot load more than the store's size limit allows.
    if (footprint > kMaxStoreBytes) {
      SetError(error, "more than " + std::to_string(kMaxStoreBytes) + " bytes of variables");
      return false;
    }
    result.push_back(std::move(v));
  }
  // The records must end exactly where the CRC begins.
  if (pos != body) {
    SetError(error, "bytes left over after the last record");
    return false;
  }
  *out = std::move(result);
  return true;
}

EFI_STATUS VariableStore::LoadFile(const std::string& path, std::string* error) {
  std::string contents;
  std::string why;
  // Mapping: a missing file gives EFI_NOT_FOUND, one over kMaxFileBytes gives
  // EFI_VOLUME_CORRUPTED, and any other read failure gives EFI_DEVICE_ERROR.
  switch (files::ReadFileLimited(path, kMaxFileBytes, &contents, &why)) {
    case files::ReadResult::Read:
      break;
    case files::ReadResult::Missing:
      SetError(error, why);
      return EFI_NOT_FOUND;
    case files::ReadResult::TooLarge:
      SetError(error, why);
      return EFI_VOLUME_CORRUPTED;
    case files::ReadResult::Unreadable:
      SetError(error, why);
      return EFI_DEVICE_ERROR;
  }
  std::vector<Variable> loaded;
  if (!Deserialize(std::vector<UINT8>(contents.begin(), contents.end()), &loaded, &why)) {
    SetError(error, path + ": " + why);
    return EFI_VOLUME_CORRUPTED;
  }
  // The store is replaced only once the whole file has parsed; after any failure it stays as it
  // was.
  Rebuild(std::move(loaded));
  return EFI_SUCCESS;
}

// The file contents of a store, when they would load back: a variable put in from the host
// side (an empty name, no data, attributes a file does not hold) would make a file that does
// not load again, so it is refused here rather than reported saved.
bool VariableStore::CheckedContents(const std::string& path, std::string* contents,
                                    std::string* error) const {
  // Parsing the serialized bytes runs the same checks LoadFile would.
  const std::vector<UINT8> bytes = Serialize();
  std::vector<Variable> check;
  std::string why;
  if (!Deserialize(bytes, &check, &why)) {
    SetError(error, path + ": not saved, the store would not load back: " + why);
    return false;
  }
  contents->assign(bytes.begin(), bytes.end());
  return true;
}

bool VariableStore::StageFile(const std::string& path, files::StagedFile* file,
                              std::string* error) const {
  std::string contents;
  // Stages without committing, so the caller can commit this file together with others.
  return CheckedContents(path, &contents, error) && file->Stage(path, contents, error);
}

EFI_STATUS VariableStore::SaveFile(const std::string& path, std::string* error) const {
  std::string contents;
  // EFI_INVALID_PARAMETER means the contents would not load back; EFI_DEVICE_ERROR means the write
  // itself failed.
  if (!CheckedContents(path, &contents, error)) return EFI_INVALID_PARAMETER;
  if (!files::WriteFileAtomically(path, contents, error)) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

}  // namespace host::nvram
