// The NVRAM variable store that both boot phases read and write: the PEI foundation serves it
// through the read-only variable PPI, the DXE core through the runtime variable services.
//
// Variables are named by a UCS-2 string and a vendor GUID and carry attributes and data. Get,
// Set and GetNextVariableName follow the UEFI rules for GetVariable, SetVariable and
// GetNextVariableName; the other members are host conveniences for tests and the simulator.
//
// The store persists to a file whose format does not depend on the bitness of the process
// (the 32-bit PEI world and the 64-bit DXE world share it). Only non-volatile variables are
// saved, as flash keeps only those across a reset.
#pragma once

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Base.h"
#include "CommonTypes.h"
#include "Files.h"

namespace host::nvram {

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

// Limits of the store and of its file: a Set beyond them fails with EFI_OUT_OF_RESOURCES, and a
// file beyond them is refused whole.
inline constexpr size_t kMaxVariables = 16384;
inline constexpr size_t kMaxNameChars = 1024;         // without the terminator
inline constexpr size_t kMaxDataBytes = 1024 * 1024;  // one variable
inline constexpr size_t kMaxStoreBytes = 16u << 20;   // all variables, counted as FootprintOf
inline constexpr size_t kMaxFileBytes = kMaxStoreBytes + 20;  // file header and checksum

// The checksum that ends a store file: the CRC-32 of every byte before it.
UINT32 StoreFileChecksum(const std::vector<UINT8>& body);

// Attributes a variable of the store may carry: at least boot-service access; runtime access
// only with boot-service access; nothing authenticated, no hardware-error record.
bool ValidStoredAttributes(UINT32 attributes);

class VariableStore {
 public:
  // capacityBytes bounds the space the variables take (name, data and a fixed per-variable
  // overhead, as flash would hold them); 0 means kMaxStoreBytes.
  explicit VariableStore(size_t capacityBytes = 0) : capacity_(capacityBytes) {}

  // UEFI GetVariable. *dataSize holds the buffer size on entry; on EFI_SUCCESS and on
  // EFI_BUFFER_TOO_SMALL it receives the variable's size, and *attributes (when not null) its
  // attributes. EFI_INVALID_PARAMETER for a null name or dataSize, or a null data buffer with a
  // non-zero *dataSize; EFI_NOT_FOUND when there is no such variable.
  EFI_STATUS Get(const CHAR16* name, const EFI_GUID& guid, UINT32* attributes, UINTN* dataSize,
                 void* data) const;

  // UEFI SetVariable. A dataSize of 0, or attributes without any access bit, deletes the
  // variable (EFI_NOT_FOUND when there is none). EFI_VARIABLE_APPEND_WRITE appends to an
  // existing variable. EFI_INVALID_PARAMETER for a null or empty name, null data with a
  // non-zero size, runtime access without boot-service access, or a rewrite that changes the
  // attributes of an existing variable. EFI_UNSUPPORTED for authenticated and hardware-error
  // variables; EFI_OUT_OF_RESOURCES when the store is full.
  EFI_STATUS Set(const CHAR16* name, const EFI_GUID& guid, UINT32 attributes, UINTN dataSize,
                 const void* data);

  // UEFI GetNextVariableName: an empty name starts the walk; *nameSize is in bytes, the
  // terminating null included. EFI_NOT_FOUND after the last variable; EFI_BUFFER_TOO_SMALL
  // with the size needed; EFI_INVALID_PARAMETER for null pointers, a name without a
  // terminator within *nameSize, or a name and GUID that are not a variable of the store.
  EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const;

  // ---- Host conveniences: no UEFI rules, no capacity bound ----

  // Creates or replaces a variable, whatever its attributes were.
  void Put(std::u16string_view name, const EFI_GUID& guid, UINT32 attributes,
           std::vector<UINT8> data);
  // The variable, or nullptr. The pointer is valid until the variable is deleted.
  const Variable* Find(std::u16string_view name, const EFI_GUID& guid) const;
  // Removes the variable; false when there was none.
  bool Remove(std::u16string_view name, const EFI_GUID& guid);
  // Every variable, in the order of creation (a copy, valid until the store changes).
  const std::vector<Variable>& List() const;
  void Clear() {
    variables_.clear();
    index_.clear();
    used_ = 0;
    listValid_ = false;
  }
  // Drops the variables that lack EFI_VARIABLE_NON_VOLATILE, as a reset does.
  void DropVolatile();

  // Bytes taken by the variables, counted as capacityBytes counts them.
  size_t UsedBytes() const { return used_; }
  size_t Capacity() const { return capacity_; }
  void SetCapacity(size_t capacityBytes) { capacity_ = capacityBytes; }

  // Replaces the contents with the non-volatile variables saved in the file. The store is
  // left unchanged unless the whole file is valid. EFI_NOT_FOUND when the file does not
  // exist, EFI_VOLUME_CORRUPTED when it is malformed (error, when not null, says how),
  // EFI_DEVICE_ERROR when it cannot be read.
  EFI_STATUS LoadFile(const std::string& path, std::string* error = nullptr);
  // Saves the non-volatile variables: writes a temporary file beside path and renames it over
  // path, so path holds either the old or the new contents, never a part. EFI_DEVICE_ERROR
  // when the file cannot be written, EFI_INVALID_PARAMETER when the store would not load back
  // (a host-side Put beyond the rules of a stored variable).
  EFI_STATUS SaveFile(const std::string& path, std::string* error = nullptr) const;
  // The first half of SaveFile: the new contents written beside path, to be committed with
  // other files (all or none). False, with error, for a store that would not load back or a
  // file that cannot be written.
  bool StageFile(const std::string& path, files::StagedFile* file, std::string* error) const;

  // The file contents for the current non-volatile variables, and their parser (used by
  // LoadFile and SaveFile; exposed for tests).
  std::vector<UINT8> Serialize() const;
  static bool Deserialize(const std::vector<UINT8>& bytes, std::vector<Variable>* out,
                          std::string* error);

  // Space one variable takes: its name with terminator, its data and a fixed header.
  static size_t FootprintOf(size_t nameChars, size_t dataBytes);

 private:
  // Variables are kept in creation order (the order GetNextVariableName walks) and found
  // through an index by GUID and name, so that n lookups, creations and deletions cost
  // n log n: variables_ is keyed by creation number, the index gives a variable's number.
  struct Key {
    EFI_GUID Guid;
    std::u16string Name;
  };
  struct KeyView {
    const EFI_GUID* Guid;
    std::u16string_view Name;
  };
  struct KeyLess {
    using is_transparent = void;
    static KeyView View(const Key& k) { return {&k.Guid, k.Name}; }
    static KeyView View(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& x, const B& y) const {
      const KeyView a = View(x), b = View(y);
      const int g = std::memcmp(a.Guid, b.Guid, sizeof(EFI_GUID));
      return g != 0 ? g < 0 : a.Name < b.Name;
    }
  };
  using Variables = std::map<uint64_t, Variable>;
  Variables::const_iterator Lookup(std::u16string_view name, const EFI_GUID& guid) const;
  Variables::iterator Lookup(std::u16string_view name, const EFI_GUID& guid);
  void Append(Variable v);
  void EraseAt(Variables::iterator at);
  void Rebuild(std::vector<Variable> variables);  // the store anew, in this order
  bool CheckedContents(const std::string& path, std::string* contents, std::string* error) const;
  size_t Limit() const { return capacity_ != 0 ? capacity_ : kMaxStoreBytes; }

  Variables variables_;
  std::map<Key, uint64_t, KeyLess> index_;
  uint64_t nextSequence_ = 0;
  mutable std::vector<Variable> list_;  // List(), made when asked for after a change
  mutable bool listValid_ = false;
  size_t capacity_;
  size_t used_ = 0;
};

// The length of a null-terminated UCS-2 string.
size_t Ucs2Length(const CHAR16* s);

}  // namespace host::nvram
