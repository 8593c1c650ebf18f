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
#pragma pack(pop)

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
