// A small PEIM that proves the IA32 image build: it links every Hw primitive of the
// real-instruction backend and the compiler-support routines that IA32 code calls (block copy
// and fill, 64-bit division), and installs a PPI from a constant descriptor that holds
// addresses, so the image carries base relocations into read-only data. It is checked like a
// module image but never run.
#include "HwPrimitives.h"
#include "PiPei.h"

namespace {

// {5E0C8A41-7B3D-4C6A-9F12-3A8D6B0E4C71}
constexpr EFI_GUID ProbePpiGuid = {
    0x5E0C8A41, 0x7B3D, 0x4C6A, {0x9F, 0x12, 0x3A, 0x8D, 0x6B, 0x0E, 0x4C, 0x71}};

struct PROBE_PPI {
  UINT64(EFIAPI* Divide)(UINT64 Dividend, UINT64 Divisor, UINT64* Remainder);
  UINT32 Signature;
};

// 64-bit `/` and `%` on IA32 become calls to the compiler-support routines.
UINT64 EFIAPI Divide(UINT64 Dividend, UINT64 Divisor, UINT64* Remainder) {
  *Remainder = Dividend % Divisor;
  return Dividend / Divisor;
}

constexpr PROBE_PPI ProbePpi = {Divide, 0x424F5250};  // "PROB"

constexpr EFI_PEI_PPI_DESCRIPTOR ProbePpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &ProbePpiGuid,
    const_cast<PROBE_PPI*>(&ProbePpi)};

// A record large enough that zeroing and copying it goes through memset and memcpy.
struct ProbeRecord {
  UINT32 Cpuid[4];
  UINT64 Tsc;
  UINT64 Msr;
  UINT8 Bytes[200];
};

}  // namespace

extern "C" EFI_STATUS EFIAPI ProbePeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           const EFI_PEI_SERVICES** PeiServices) {
  ProbeRecord record = {};
  HwCpuid(0, 0, record.Cpuid);
  record.Tsc = HwReadTsc();
  record.Msr = HwReadMsr(0x1A2);
  for (UINT32 i = 0; i < sizeof(record.Bytes); ++i) {
    record.Bytes[i] = HwIoRead8(static_cast<UINT16>(0x80 + (i & 3)));
  }
  record.Bytes[1] ^= static_cast<UINT8>(HwIoRead16(0xCFC) ^ HwIoRead32(0xCFC));
  HwIoWrite8(0x80, record.Bytes[0]);
  HwIoWrite16(0xCFC, static_cast<UINT16>(record.Tsc));
  HwIoWrite32(0xCF8, record.Cpuid[1]);
  const UINTN window = reinterpret_cast<UINTN>(FileHandle);
  HwMemWrite8(window, HwMemRead8(window + 1));
  HwMemWrite16(window, HwMemRead16(window + 2));
  HwMemWrite32(window, HwMemRead32(window + 4));
  HwMemWrite64(window, HwMemRead64(window + 8));
  ProbeRecord copy = record;
  copy.Bytes[0] = static_cast<UINT8>(Divide(copy.Tsc, copy.Msr | 1, &copy.Msr));
  (*PeiServices)->InstallPpi(PeiServices, &ProbePpiList);
  if (copy.Bytes[0] == 0xFF) HwDeadLoop();
  return EFI_SUCCESS;
}
