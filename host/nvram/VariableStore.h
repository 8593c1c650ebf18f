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
#include <string>
#include <string_view>
#include <vector>

#include "Base.h"
#include "CommonTypes.h"

namespace host::nvram {

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

class VariableStore {
 public:
  // capacityBytes bounds the space the variables take (name, data and a fixed per-variable
  // overhead, as flash would hold them); 0 means unbounded.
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
  // The variable, or nullptr. The pointer is valid until the store changes.
  const Variable* Find(std::u16string_view name, const EFI_GUID& guid) const;
  // Removes the variable; false when there was none.
  bool Remove(std::u16string_view name, const EFI_GUID& guid);
  // Every variable, in the order of creation.
  const std::vector<Variable>& List() const { return variables_; }
  void Clear() { variables_.clear(); }
  // Drops the variables that lack EFI_VARIABLE_NON_VOLATILE, as a reset does.
  void DropVolatile();

  // Bytes taken by the variables, counted as capacityBytes counts them.
  size_t UsedBytes() const;
  size_t Capacity() const { return capacity_; }
  void SetCapacity(size_t capacityBytes) { capacity_ = capacityBytes; }

  // Replaces the contents with the non-volatile variables saved in the file. The store is
  // left unchanged unless the whole file is valid. EFI_NOT_FOUND when the file does not
  // exist, EFI_VOLUME_CORRUPTED when it is malformed (error, when not null, says how),
  // EFI_DEVICE_ERROR when it cannot be read.
  EFI_STATUS LoadFile(const std::string& path, std::string* error = nullptr);
  // Saves the non-volatile variables: writes a temporary file beside path and renames it over
  // path, so path holds either the old or the new contents, never a part. EFI_DEVICE_ERROR
  // when the file cannot be written.
  EFI_STATUS SaveFile(const std::string& path, std::string* error = nullptr) const;

  // The file contents for the current non-volatile variables, and their parser (used by
  // LoadFile and SaveFile; exposed for tests).
  std::vector<UINT8> Serialize() const;
  static bool Deserialize(const std::vector<UINT8>& bytes, std::vector<Variable>* out,
                          std::string* error);

  // Space one variable takes: its name with terminator, its data and a fixed header.
  static size_t FootprintOf(size_t nameChars, size_t dataBytes);

 private:
  std::vector<Variable>::iterator Lookup(std::u16string_view name, const EFI_GUID& guid);
  std::vector<Variable>::const_iterator Lookup(std::u16string_view name,
                                               const EFI_GUID& guid) const;

  std::vector<Variable> variables_;
  size_t capacity_;
};

// The length of a null-terminated UCS-2 string.
size_t Ucs2Length(const CHAR16* s);

}  // namespace host::nvram
