// Service PPIs of SaEarlyInit. Every interface is constant data of the image.
#include "SaServicePpis.h"

#include "ChipsetAccess.h"
#include "Guids.h"
#include "SaMemoryInitPolicy.h"

namespace {

// Host bridge, bus 0 device 0 function 0: graphics control (GGC), 16 bits.
constexpr UINT8 HostBridgeDevice = 0;
constexpr UINT8 HostBridgeFunction = 0;
constexpr UINT16 HostBridgeGraphicsControl = 0x50;
// Bit 1: the integrated graphics' VGA function is disabled.
constexpr UINT16 GraphicsControlVgaDisable = 0x0002;
// Bits 7..3: pre-allocated graphics memory in 32 MB steps; 0x11 stands for 1024 MB.
constexpr unsigned GraphicsMemorySelectShift = 3;
constexpr UINT16 GraphicsMemorySelectMask = 0x1F;
constexpr UINT16 GraphicsMemorySelect1024Mb = 0x11;
constexpr UINT16 GraphicsMemorySelect1024MbSteps = 0x20;  // 1024 MB in 32 MB steps
// Bits 9..8: graphics translation table size, 1 = 1 MB, 2 = 2 MB.
constexpr unsigned GttSizeShift = 8;
constexpr UINT16 GttSizeMask = 0x3;
constexpr UINT16 GttSize1Mb = 1;
constexpr UINT16 GttSize2Mb = 2;

// The sizes handed back count 512 KB units: 64 per 32 MB step, 2 per MB of translation table.
constexpr UINT32 UnitsPer32MbStep = 64;
constexpr UINT32 UnitsPerMb = 2;

// What the silicon code expects in the second output whatever the board.
constexpr UINT32 GraphicsMemoryInfoOut2 = 0x80050080;

// The graphics choice when the memory-initialisation policy does not say: size the memory only
// while the integrated VGA is enabled. Choice 1 sizes it in any case.
constexpr UINT8 GraphicsChoiceWithoutPolicy = 2;
constexpr UINT8 GraphicsChoiceAlwaysSize = 1;

constexpr UINT32 PageShift = 12;  // 4 KB pages

// The graphics choice of the memory-initialisation policy, or its default without the PPI. A
// policy without its graphics record (an interface or record pointer of 0) counts as no policy.
UINT8 GraphicsChoice(const EFI_PEI_SERVICES** PeiServices) {
  void* ppi = nullptr;
  if (EFI_ERROR(
          (*PeiServices)->LocatePpi(PeiServices, &SaMemoryInitPolicyPpiGuid, 0, nullptr, &ppi)) ||
      ppi == nullptr)
    return GraphicsChoiceWithoutPolicy;
  const SaGraphicsConfig* graphics = static_cast<const SaMemoryInitPolicy*>(ppi)->GraphicsConfig;
  if (graphics == nullptr) return GraphicsChoiceWithoutPolicy;
  return graphics->GraphicsChoice;
}

}  // namespace

constexpr SaGraphicsMemoryInfoPpi SaGraphicsMemoryInfo = {GetGraphicsMemoryInfo};
constexpr SaMemoryTypeInfoPpi SaMemoryTypeInfo = {BuildMemoryTypeInfo};
constexpr MemoryErrorReportPpi SaMemoryErrorReport = {0, ReportMemoryError, 0};
constexpr MemoryErrorStatusPpi SaMemoryErrorStatus = {MapMemoryError};
constexpr SaOemHookPpi SaOemHook = {SaOemHookNoOp};
constexpr SaOemCallbackPpi SaOemCallback = {SaOemCallbackNoOp};

constexpr MemoryTypeInfoEntry DefaultMemoryTypeInfo[DefaultMemoryTypeInfoCount] = {
    {EfiACPIReclaimMemory, 0x5},    {EfiACPIMemoryNVS, 0x280},      {EfiReservedMemoryType, 0x500},
    {EfiRuntimeServicesData, 0x2A}, {EfiRuntimeServicesCode, 0x3A}, {EfiBootServicesCode, 0x1000},
    {MemoryTypeInfoEndType, 0},
};
static_assert(sizeof(DefaultMemoryTypeInfo) == 56);

namespace {

constexpr UINT32 DefaultMemoryTypeInfoPages() {
  UINT32 pages = 0;
  for (const MemoryTypeInfoEntry& e : DefaultMemoryTypeInfo) pages += e.NumberOfPages;
  return pages;
}
// 64 MB and the default table's 6121 pages: 92,180,480 bytes.
static_assert(DefaultMemoryTypeInfoPages() == 6121);
static_assert(MemoryTypeInfoBaseBytes + (UINT64(DefaultMemoryTypeInfoPages()) << PageShift) ==
              92180480);
static_assert(MaxMemoryTypeInfoSize == 15 * sizeof(MemoryTypeInfoEntry));

// Status code values of the memory-error map.
constexpr EFI_STATUS_CODE_VALUE MemoryInvalidType =
    EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_INVALID_TYPE;
constexpr EFI_STATUS_CODE_VALUE MemoryInvalidSpeed =
    EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_INVALID_SPEED;
constexpr EFI_STATUS_CODE_VALUE MemoryUncorrectable =
    EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_UNCORRECTABLE;
constexpr EFI_STATUS_CODE_VALUE MemorySpdFail =
    EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_SPD_FAIL;
constexpr EFI_STATUS_CODE_VALUE MemoryMismatch =
    EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_MISMATCH;
constexpr EFI_STATUS_CODE_VALUE MemoryNoneDetected =
    EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_NONE_DETECTED;
constexpr EFI_STATUS_CODE_VALUE MemoryNoneUseful =
    EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_NONE_USEFUL;
constexpr EFI_STATUS_CODE_VALUE MemoryNonSpecific =
    EFI_COMPUTING_UNIT_MEMORY | EFI_CU_EC_NON_SPECIFIC;
// A PEI-service failure, OEM operation 0x8002.
constexpr EFI_STATUS_CODE_VALUE PeiServiceOemFailure =
    EFI_SOFTWARE_PEI_SERVICE | (EFI_OEM_SPECIFIC | 0x0002);

static_assert(MemoryInvalidType == 0x00051000 && MemoryInvalidSpeed == 0x00051001 &&
              MemoryUncorrectable == 0x00051003 && MemorySpdFail == 0x00051004 &&
              MemoryMismatch == 0x00051006 && MemoryNoneDetected == 0x00051009 &&
              MemoryNoneUseful == 0x0005100A && MemoryNonSpecific == 0x00050000 &&
              PeiServiceOemFailure == 0x030F8002);
static_assert(MemoryErrorStatusCodeType == 0x80000002);

}  // namespace

constexpr MemoryErrorMapEntry MemoryErrorMap[MemoryErrorMapCount] = {
    {0xDDA6, MemoryInvalidType},

    {0xDDA5, MemoryInvalidSpeed},   {0xDDA7, MemoryInvalidSpeed},   {0xDDA8, MemoryInvalidSpeed},
    {0xDDA9, MemoryInvalidSpeed},   {0xDDAB, MemoryInvalidSpeed},   {0xDDAC, MemoryInvalidSpeed},
    {0xDDAE, MemoryInvalidSpeed},   {0xDDAF, MemoryInvalidSpeed},   {0xDDB8, MemoryInvalidSpeed},
    {0xDDB9, MemoryInvalidSpeed},

    {0xDDA3, MemoryUncorrectable},  {0xDDA4, MemoryUncorrectable},

    {0xDDA0, MemorySpdFail},        {0xDDB0, MemorySpdFail},        {0xDDB2, MemorySpdFail},
    {0xDDB3, MemorySpdFail},        {0xDDB5, MemorySpdFail},        {0xDDB6, MemorySpdFail},
    {0xDDB7, MemorySpdFail},        {0xDDC1, MemorySpdFail},        {0xDDC5, MemorySpdFail},
    {0xDDC6, MemorySpdFail},        {0xDDC9, MemorySpdFail},

    {0x00D5, MemoryMismatch},       {0xDDC0, MemoryMismatch},       {0xDDC2, MemoryMismatch},
    {0xDDC3, MemoryMismatch},       {0xDDC4, MemoryMismatch},       {0xDDDF, MemoryMismatch},

    {0xDDFE, MemoryNoneDetected},

    {0xDDBB, MemoryNoneUseful},     {0xDDBC, MemoryNoneUseful},     {0xDDBE, MemoryNoneUseful},
    {0xDDBF, MemoryNoneUseful},

    {0xDDDC, MemoryNonSpecific},

    {0xDDBD, PeiServiceOemFailure}, {0xDDD0, PeiServiceOemFailure}, {0xDDDB, PeiServiceOemFailure},
    {0xDDDD, PeiServiceOemFailure}, {0xDDE9, PeiServiceOemFailure}, {0xDDF0, PeiServiceOemFailure},
    {0xDDF1, PeiServiceOemFailure},
};

namespace {

// Every error code appears once: a code listed twice would report only its first value.
constexpr bool MemoryErrorCodesUnique() {
  for (UINTN i = 0; i < MemoryErrorMapCount; ++i)
    for (UINTN k = i + 1; k < MemoryErrorMapCount; ++k)
      if (MemoryErrorMap[i].ErrorCode == MemoryErrorMap[k].ErrorCode) return false;
  return true;
}
static_assert(MemoryErrorCodesUnique());

}  // namespace

EFI_STATUS EFIAPI GetGraphicsMemoryInfo(const EFI_PEI_SERVICES** PeiServices,
                                        const SaGraphicsMemoryInfoPpi* /*This*/, UINT32* Out1,
                                        UINT32* Out2, UINT32* Out3, UINT32* Out4) {
  const UINT8 choice = GraphicsChoice(PeiServices);
  *Out1 = 0;
  *Out2 = GraphicsMemoryInfoOut2;
  *Out3 = 0;

  const UINT16 control =
      PciCfgRead16(0, HostBridgeDevice, HostBridgeFunction, HostBridgeGraphicsControl);
  if ((control & GraphicsControlVgaDisable) == 0 || choice == GraphicsChoiceAlwaysSize) {
    UINT16 select = (control >> GraphicsMemorySelectShift) & GraphicsMemorySelectMask;
    if (select == GraphicsMemorySelect1024Mb) select = GraphicsMemorySelect1024MbSteps;
    UINT32 size = UINT32(select) * UnitsPer32MbStep;
    const UINT16 gtt = (control >> GttSizeShift) & GttSizeMask;
    if (gtt == GttSize1Mb) size += 1 * UnitsPerMb;
    if (gtt == GttSize2Mb) size += 2 * UnitsPerMb;
    *Out3 = size;
  }
  *Out4 = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BuildMemoryTypeInfo(const EFI_PEI_SERVICES** PeiServices,
                                      const SaMemoryTypeInfoPpi* /*This*/, UINT64* Required) {
  const EFI_PEI_SERVICES* services = *PeiServices;
  *Required = MemoryTypeInfoBaseBytes;

  // A variable service installed without an interface counts as absent.
  void* ppi = nullptr;
  const bool haveVariables =
      !EFI_ERROR(services->LocatePpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0,
                                     nullptr, &ppi)) &&
      ppi != nullptr;
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  services->GetBootMode(PeiServices, &bootMode);

  // Before an S4 resume the information of the boot that went to sleep is the one that fits
  // the memory map the resumed system expects.
  const CHAR16* name = bootMode == BOOT_ON_S4_RESUME ? PreviousMemoryTypeInformationVariableName
                                                     : MemoryTypeInformationVariableName;
  MemoryTypeInfoEntry buffer[MaxMemoryTypeInfoSize / sizeof(MemoryTypeInfoEntry)];
  UINTN dataSize = MaxMemoryTypeInfoSize;
  bool readFailed = true;
  if (haveVariables) {
    const auto* variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
    readFailed = EFI_ERROR(variables->GetVariable(variables, name, &MemoryTypeInformationGuid,
                                                  nullptr, &dataSize, buffer));
    // The buffer holds 120 bytes whatever size a read reports: a larger one would have the
    // entries read past it and the HOB's 16-bit length wrap. Such a read counts as failed.
    if (dataSize > MaxMemoryTypeInfoSize) readFailed = true;
  }

  // A flash update may change what the next phases need: the saved figures are not trusted.
  if (readFailed || bootMode == BOOT_ON_FLASH_UPDATE) {
    if (bootMode == BOOT_IN_RECOVERY_MODE) return EFI_SUCCESS;
    services->CopyMem(buffer, const_cast<MemoryTypeInfoEntry*>(DefaultMemoryTypeInfo),
                      sizeof(DefaultMemoryTypeInfo));
    dataSize = sizeof(DefaultMemoryTypeInfo);
  }

  for (UINTN i = 0; i < dataSize / sizeof(MemoryTypeInfoEntry); ++i)
    *Required += UINT64(buffer[i].NumberOfPages) << PageShift;

  void* created = nullptr;
  const EFI_STATUS status =
      services->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                          UINT16(sizeof(EFI_HOB_GUID_TYPE) + dataSize), &created);
  if (EFI_ERROR(status)) return status;
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(created);
  hob->Name = MemoryTypeInformationGuid;
  services->CopyMem(hob + 1, buffer, dataSize);
  return EFI_SUCCESS;
}

UINT32 EFIAPI ReportMemoryError(const EFI_PEI_SERVICES** PeiServices,
                                const MemoryErrorReportPpi* /*This*/, UINT32 ErrorCode) {
  // A status PPI installed without an interface counts as absent: the error is not reported.
  void* ppi = nullptr;
  if (!EFI_ERROR(
          (*PeiServices)->LocatePpi(PeiServices, &MemoryErrorStatusPpiGuid, 0, nullptr, &ppi)) &&
      ppi != nullptr) {
    const auto* status = static_cast<const MemoryErrorStatusPpi*>(ppi);
    status->MapMemoryError(PeiServices, status, ErrorCode);
  }
  return ErrorCode;
}

EFI_STATUS EFIAPI MapMemoryError(const EFI_PEI_SERVICES** PeiServices,
                                 const MemoryErrorStatusPpi* /*This*/, UINT32 ErrorCode) {
  for (const MemoryErrorMapEntry& e : MemoryErrorMap) {
    if (e.ErrorCode != ErrorCode) continue;
    (*PeiServices)
        ->ReportStatusCode(PeiServices, MemoryErrorStatusCodeType, e.Value, 0, nullptr, nullptr);
    break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SaOemHookNoOp() {
  return EFI_SUCCESS;
}

void EFIAPI SaOemCallbackNoOp() {}
