// A small DXE driver that proves the X64 image build: it links every Hw primitive of the
// real-instruction backend and the block copy and fill routines, and keeps a constant table of
// addresses (base relocations into read-only data) next to writable driver data, which DXE
// drivers may have. It is checked like a module image but never run.
#include "HwPrimitives.h"

namespace {

using ProbeStep = UINT64 (*)(UINT64);

UINT64 ReadTsc(UINT64 bias) {
  return HwReadTsc() + bias;
}
UINT64 ReadMsr(UINT64 index) {
  return HwReadMsr(static_cast<UINT32>(index));
}
UINT64 ReadMemory(UINT64 address) {
  return HwMemRead8(address) + HwMemRead16(address) + HwMemRead32(address) + HwMemRead64(address);
}

constexpr ProbeStep ProbeSteps[] = {ReadTsc, ReadMsr, ReadMemory};

struct ProbeRecord {
  UINT32 Cpuid[4];
  UINT64 Results[3];
  UINT8 Bytes[200];
};

// Driver state: a DXE image is loaded into memory, so writable data is allowed.
ProbeRecord LastRecord;

}  // namespace

extern "C" EFI_STATUS EFIAPI ProbeDxeEntry(EFI_HANDLE ImageHandle, void* SystemTable) {
  ProbeRecord record = {};
  HwCpuid(1, 0, record.Cpuid);
  for (UINTN i = 0; i < sizeof(ProbeSteps) / sizeof(ProbeSteps[0]); ++i) {
    record.Results[i] = ProbeSteps[i](reinterpret_cast<UINTN>(SystemTable) + i);
  }
  for (UINT32 i = 0; i < sizeof(record.Bytes); ++i) {
    record.Bytes[i] = static_cast<UINT8>(HwIoRead8(0x71) + HwIoRead16(0xCFC) + HwIoRead32(0xCFC));
  }
  HwIoWrite8(0x70, record.Bytes[0]);
  HwIoWrite16(0xCFC, record.Bytes[1]);
  HwIoWrite32(0xCF8, record.Cpuid[0]);
  const UINTN address = reinterpret_cast<UINTN>(ImageHandle);
  HwMemWrite8(address, 1);
  HwMemWrite16(address, 2);
  HwMemWrite32(address, 3);
  HwMemWrite64(address, record.Results[0]);
  LastRecord = record;
  if (LastRecord.Bytes[2] == 0xFF) HwDeadLoop();
  return EFI_SUCCESS;
}
