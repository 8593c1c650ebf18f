// The platform hooks: they adapt each default handed out to the board (its SMBIOS strings and
// "CNFG" variable, kept as flags in BoardInfoProtocol's configuration block) and to the
// processor (its temperature target).
#include "BoardInfoProtocol.h"
#include "DxeSupport.h"
#include "SetupData.h"
#include "VarDefaultsProvider.h"

constinit const DefaultsHook DefaultsHookList[] = {BoardProfileHook, ThermalTargetHook, nullptr};

namespace {

// ---- Board probe state: found once, kept for the life of the image ----

BoardInfoProtocol* BoardInfo;  // NULL until located; the probe runs while it is NULL

UINT8 OemStringsBuffer[200];
UINTN OemStringsSize = sizeof OemStringsBuffer;
UINT8 SystemInfoBuffer[256];
UINTN SystemInfoSize = sizeof SystemInfoBuffer;
UINT8 CnfgBuffer[256];
UINTN CnfgSize = sizeof CnfgBuffer;

// "CNFG": the board's configuration record; its byte 250 names the board variant.
constexpr UINTN CnfgVariantOffset = 250;
constexpr UINT8 CnfgVariantUnset = 0xFF;

// ---- Configuration block flags: the block is asked for afresh at every access ----

UINT8 ReadFlag(UINTN Offset) {
  UINT8* block = BoardInfo->GetBoardConfig();
  return block != nullptr ? block[Offset] : 0;
}

void WriteFlag(UINTN Offset, UINT8 Value) {
  UINT8* block = BoardInfo->GetBoardConfig();
  if (block != nullptr) block[Offset] = Value;
}

// ---- SMBIOS structures, read within the bytes the reader returned ----

// Reads one structure into Buffer; the number of valid bytes, or 0 when the read failed.
UINTN ReadSmbios(UINT8 Type, UINT8* Buffer, UINTN Capacity, UINTN* SizeCell) {
  if (BoardInfo->Reader == nullptr) return 0;
  *SizeCell = Capacity;
  if (EFI_ERROR(BoardInfo->Reader->ReadSmbiosStructure(Type, Buffer, SizeCell))) return 0;
  return *SizeCell < Capacity ? *SizeCell : Capacity;
}

// Length of the string at Offset: up to its NUL, or to the end of the valid bytes.
UINTN StringLength(const UINT8* Buffer, UINTN Offset, UINTN Valid) {
  UINTN length = 0;
  while (Offset + length < Valid && Buffer[Offset + length] != 0) length++;
  return length;
}

// Offset of the first string of a structure (its formatted part's length), within Valid.
UINTN FirstString(const UINT8* Buffer, UINTN Valid) {
  if (Valid <= SmbiosHeaderLengthOffset) return Valid;
  UINTN offset = Buffer[SmbiosHeaderLengthOffset];
  return offset < Valid ? offset : Valid;
}

// The system's Version string begins with "PZ". False when there is no system-information
// structure or its Version string lies beyond the returned bytes.
bool SystemVersionIsPz() {
  UINTN valid = ReadSmbios(SmbiosTypeSystemInformation, SystemInfoBuffer, sizeof SystemInfoBuffer,
                           &SystemInfoSize);
  if (valid <= SmbiosSystemVersionOffset) return false;
  UINTN number = SystemInfoBuffer[SmbiosSystemVersionOffset];
  UINTN offset = FirstString(SystemInfoBuffer, valid);
  for (UINTN n = 1; n < number && offset < valid; n++) {
    offset += StringLength(SystemInfoBuffer, offset, valid) + 1;
  }
  if (StringLength(SystemInfoBuffer, offset, valid) < 2) return false;
  return SystemInfoBuffer[offset] == 'P' && SystemInfoBuffer[offset + 1] == 'Z';
}

// The first OEM string carries a board code after its first comma: the ninth character after
// the comma marks the alternative profile.
bool OemCodeMarksProfile(const UINT8* String, UINTN Length) {
  constexpr UINTN MarkIndex = 9;  // counted from the comma
  UINTN comma = 0;
  while (comma < Length && String[comma] != ',') comma++;
  if (comma == Length || Length - comma <= MarkIndex) return false;
  UINT8 mark = String[comma + MarkIndex];
  return mark == 'W' || mark == 'R' || mark == 'P' || mark == 'V';
}

void ProbeBoard(EFI_SYSTEM_TABLE* SystemTable) {
  UINTN valid =
      ReadSmbios(SmbiosTypeOemStrings, OemStringsBuffer, sizeof OemStringsBuffer, &OemStringsSize);
  if (valid <= SmbiosOemStringCountOffset || OemStringsBuffer[SmbiosOemStringCountOffset] == 0) {
    return;
  }

  // The sixth character of the first OEM string names the board family.
  constexpr UINTN FamilyIndex = 5;
  const UINTN first = FirstString(OemStringsBuffer, valid);
  const UINT8* s1 = OemStringsBuffer + first;
  const UINTN s1Length = StringLength(OemStringsBuffer, first, valid);
  const UINT8 family = s1Length > FamilyIndex ? s1[FamilyIndex] : 0;
  if (family == 'J' || (family == 'N' && !SystemVersionIsPz())) WriteFlag(OemStringFlag, 2);

  CHAR16 cnfgName[] = u"CNFG";
  CnfgSize = sizeof CnfgBuffer;
  EFI_STATUS status = SystemTable->RuntimeServices->GetVariable(
      cnfgName, const_cast<EFI_GUID*>(&CnfgVariableGuid), nullptr, &CnfgSize, CnfgBuffer);
  // A shorter variable has no variant byte: it reads as 0.
  const UINT8 variant = CnfgSize > CnfgVariantOffset ? CnfgBuffer[CnfgVariantOffset] : 0;
  if (!EFI_ERROR(status) && variant != CnfgVariantUnset) {
    if (variant != 'X' && variant != 'Y') WriteFlag(ProfileFlag, 1);
  } else if (OemCodeMarksProfile(s1, s1Length)) {
    WriteFlag(ProfileFlag, 1);
  }

  if (ReadFlag(OemStringFlag) == 2) WriteFlag(OemStringFlagMirror, 2);
}

// ---- Edits of the defaults ----

enum class Alternative : UINT8 { Value, Keep, CopyByte29 };

struct ProfileEdit {
  UINT16 Offset;
  UINT8 Standard;  // ProfileFlag 0
  Alternative Kind;
  UINT8 Value;  // ProfileFlag not 0, for Alternative::Value
};

// Setup bytes that follow the board profile, in order (byte 29 before byte 134, which may copy
// it).
constexpr UINTN Byte29 = 29;
constexpr ProfileEdit SetupProfileEdits[] = {
    {Byte29, 1, Alternative::Keep, 0},
    {101, 2, Alternative::Value, 1},
    {offsetof(SetupData, PchGenerationValueH), 1, Alternative::CopyByte29, 0},
    {137, 0, Alternative::Value, 1},
    {1083, 2, Alternative::Value, 1},
    {1084, 1, Alternative::Value, 2},
    {1085, 1, Alternative::Value, 2},
    {1086, 1, Alternative::Value, 2},
};

constexpr bool EditsLieInTheRecord() {
  for (const ProfileEdit& e : SetupProfileEdits) {
    if (e.Offset >= SetupDataSize) return false;
  }
  return true;
}
static_assert(EditsLieInTheRecord());

constexpr UINT8 UsbModeFromSource = 3;

bool IsVariable(const CHAR16* Name, const EFI_GUID* Guid, const CHAR16* Literal,
                const EFI_GUID& Expected) {
  return Guid != nullptr && *Guid == Expected && NameMatches(Name, Literal);
}

void EditSetup(UINT8* Data) {
  const bool standard = ReadFlag(ProfileFlag) == 0;
  for (const ProfileEdit& e : SetupProfileEdits) {
    if (standard) {
      Data[e.Offset] = e.Standard;
    } else if (e.Kind == Alternative::Value) {
      Data[e.Offset] = e.Value;
    } else if (e.Kind == Alternative::CopyByte29) {
      Data[e.Offset] = Data[Byte29];
    }
  }
  Data[offsetof(SetupData, UsbMode)] =
      Data[offsetof(SetupData, UsbModeSource)] != 0 ? UsbModeFromSource : 0;
  Data[offsetof(SetupData, OemStringSetting)] = ReadFlag(OemStringFlag) != 2 ? 1 : 0;
}

}  // namespace

void BoardProfileHook(EFI_SYSTEM_TABLE* SystemTable, const CHAR16* VariableName,
                      const EFI_GUID* VendorGuid, UINT8* Data, UINTN DataSize) {
  if (BoardInfo == nullptr) {
    VOID* found = nullptr;
    EFI_STATUS status = SystemTable->BootServices->LocateProtocol(
        const_cast<EFI_GUID*>(&BoardInfoProtocolGuid), nullptr, &found);
    if (EFI_ERROR(status) || found == nullptr) return;
    BoardInfo = static_cast<BoardInfoProtocol*>(found);
    ProbeBoard(SystemTable);
  }

  if (DataSize >= SetupDataSize &&
      IsVariable(VariableName, VendorGuid, SetupVariableName, SetupVariableGuid)) {
    EditSetup(Data);
  }
  if (DataSize == 0) return;
  const UINT8 standardProfile = ReadFlag(ProfileFlag) == 0 ? 1 : 0;
  if (IsVariable(VariableName, VendorGuid, u"NetworkStackVar", NetworkStackVarGuid)) {
    Data[0] = standardProfile;
  } else if (NameMatches(VariableName, u"SecureBootSetup")) {
    Data[0] = standardProfile;
  }
}

void ThermalTargetHook(EFI_SYSTEM_TABLE*, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                       UINT8* Data, UINTN DataSize) {
  // MSR_TEMPERATURE_TARGET: bits 23..16 hold the processor's temperature target in degrees C.
  constexpr UINT32 MsrTemperatureTarget = 0x1A2;
  constexpr UINT64 TargetShift = 16;
  constexpr UINT64 TargetMask = 0xFF;
  constexpr UINT64 Target100 = 100;
  constexpr UINT8 ThermalSettingFor100 = 8;

  if (DataSize < SetupDataSize ||
      !IsVariable(VariableName, VendorGuid, SetupVariableName, SetupVariableGuid)) {
    return;
  }
  if (((ReadMsr(MsrTemperatureTarget) >> TargetShift) & TargetMask) == Target100) {
    Data[offsetof(SetupData, ThermalSetting)] = ThermalSettingFor100;
  }
}
