// The service PPIs that SaEarlyInit offers the silicon vendor's memory-initialisation and
// system-agent code: integrated-graphics memory size, memory-type information, two for
// memory-error reporting and two empty board hooks. Each interface is a table of 32-bit
// slots, constant data of the image.
#pragma once

#include "Base.h"
#include "PiPei.h"

struct SaGraphicsMemoryInfoPpi;
struct SaMemoryTypeInfoPpi;
struct MemoryErrorReportPpi;
struct MemoryErrorStatusPpi;

// Out1..Out4 receive the graphics memory description; Out3 is the pre-allocated graphics
// memory plus translation table in 512 KB units.
typedef EFI_STATUS(EFIAPI* SaGetGraphicsMemoryInfoFunction)(const EFI_PEI_SERVICES** PeiServices,
                                                            const SaGraphicsMemoryInfoPpi* This,
                                                            UINT32* Out1, UINT32* Out2,
                                                            UINT32* Out3, UINT32* Out4);
// Publishes the memory-type information HOB; *Required receives the bytes it accounts for.
typedef EFI_STATUS(EFIAPI* SaBuildMemoryTypeInfoFunction)(const EFI_PEI_SERVICES** PeiServices,
                                                          const SaMemoryTypeInfoPpi* This,
                                                          UINT64* Required);
// Passes a memory-initialisation error code on for reporting; returns the code.
typedef UINT32(EFIAPI* ReportMemoryErrorFunction)(const EFI_PEI_SERVICES** PeiServices,
                                                  const MemoryErrorReportPpi* This,
                                                  UINT32 ErrorCode);
// Reports a memory-initialisation error code as a major error status code.
typedef EFI_STATUS(EFIAPI* MapMemoryErrorFunction)(const EFI_PEI_SERVICES** PeiServices,
                                                   const MemoryErrorStatusPpi* This,
                                                   UINT32 ErrorCode);
// The board hooks take whatever their callers pass and ignore it; the caller cleans the stack.
typedef EFI_STATUS(EFIAPI* SaOemHookFunction)();
typedef void(EFIAPI* SaOemCallbackFunction)();

#pragma pack(push, 1)
struct SaGraphicsMemoryInfoPpi {
  SaGetGraphicsMemoryInfoFunction GetGraphicsMemoryInfo;
};
struct SaMemoryTypeInfoPpi {
  SaBuildMemoryTypeInfoFunction BuildMemoryTypeInfo;
};
struct MemoryErrorReportPpi {
  UINT32 Reserved0;  // 0
  ReportMemoryErrorFunction ReportMemoryError;
  UINT32 Reserved8;  // 0
};
struct MemoryErrorStatusPpi {
  MapMemoryErrorFunction MapMemoryError;
};
struct SaOemHookPpi {
  SaOemHookFunction Hook;
};
struct SaOemCallbackPpi {
  SaOemCallbackFunction Callback;
};

// One entry of the memory-type information: how many 4 KB pages of a UEFI memory type the next
// phases should set aside. A list ends with an entry of type MemoryTypeInfoEndType.
struct MemoryTypeInfoEntry {
  UINT32 Type;  // EFI_MEMORY_TYPE
  UINT32 NumberOfPages;
};
#pragma pack(pop)

static_assert(sizeof(MemoryTypeInfoEntry) == 8);
static_assert(offsetof(MemoryTypeInfoEntry, NumberOfPages) == 4);

// Type of the entry that ends the list: one past EfiPalCode, the last memory type that the
// next phases keep figures for.
inline constexpr UINT32 MemoryTypeInfoEndType = 14;
static_assert(MemoryTypeInfoEndType == UINT32(EfiPalCode) + 1);

// Variables under MemoryTypeInformationGuid that carry the memory-type information, written by
// the firmware of later phases: the one for this boot and the one saved before an S4 sleep.
inline constexpr CHAR16 MemoryTypeInformationVariableName[] = u"MemoryTypeInformation";
inline constexpr CHAR16 PreviousMemoryTypeInformationVariableName[] =
    u"PreviousMemoryTypeInformation";
// The most of either variable that is accepted: 15 entries.
inline constexpr UINTN MaxMemoryTypeInfoSize = 120;

// Used when the variable is missing, unreadable or too long, and on a flash update.
inline constexpr UINTN DefaultMemoryTypeInfoCount = 7;
extern const MemoryTypeInfoEntry DefaultMemoryTypeInfo[DefaultMemoryTypeInfoCount];

// What BuildMemoryTypeInfo accounts for before the memory-type information: 64 MB.
inline constexpr UINT64 MemoryTypeInfoBaseBytes = 0x4000000;

// Type of the status codes that MapMemoryError reports: a major error.
inline constexpr EFI_STATUS_CODE_TYPE MemoryErrorStatusCodeType = EFI_ERROR_CODE | EFI_ERROR_MAJOR;

// One row of the memory-error map: an error code of the memory-initialisation code and the
// status code value reported for it.
struct MemoryErrorMapEntry {
  UINT32 ErrorCode;
  EFI_STATUS_CODE_VALUE Value;
};
inline constexpr UINTN MemoryErrorMapCount = 43;
extern const MemoryErrorMapEntry MemoryErrorMap[MemoryErrorMapCount];

static_assert(sizeof(SaGraphicsMemoryInfoPpi) == 4);
static_assert(sizeof(SaMemoryTypeInfoPpi) == 4);
static_assert(sizeof(MemoryErrorReportPpi) == 12);
static_assert(offsetof(MemoryErrorReportPpi, ReportMemoryError) == 4);
static_assert(offsetof(MemoryErrorReportPpi, Reserved8) == 8);
static_assert(sizeof(MemoryErrorStatusPpi) == 4);
static_assert(sizeof(SaOemHookPpi) == 4);
static_assert(sizeof(SaOemCallbackPpi) == 4);

extern const SaGraphicsMemoryInfoPpi SaGraphicsMemoryInfo;
extern const SaMemoryTypeInfoPpi SaMemoryTypeInfo;
extern const MemoryErrorReportPpi SaMemoryErrorReport;
extern const MemoryErrorStatusPpi SaMemoryErrorStatus;
extern const SaOemHookPpi SaOemHook;
extern const SaOemCallbackPpi SaOemCallback;

EFI_STATUS EFIAPI GetGraphicsMemoryInfo(const EFI_PEI_SERVICES** PeiServices,
                                        const SaGraphicsMemoryInfoPpi* This, UINT32* Out1,
                                        UINT32* Out2, UINT32* Out3, UINT32* Out4);
EFI_STATUS EFIAPI BuildMemoryTypeInfo(const EFI_PEI_SERVICES** PeiServices,
                                      const SaMemoryTypeInfoPpi* This, UINT64* Required);
UINT32 EFIAPI ReportMemoryError(const EFI_PEI_SERVICES** PeiServices,
                                const MemoryErrorReportPpi* This, UINT32 ErrorCode);
EFI_STATUS EFIAPI MapMemoryError(const EFI_PEI_SERVICES** PeiServices,
                                 const MemoryErrorStatusPpi* This, UINT32 ErrorCode);
// Does nothing; returns EFI_SUCCESS.
EFI_STATUS EFIAPI SaOemHookNoOp();
// Does nothing.
void EFIAPI SaOemCallbackNoOp();
