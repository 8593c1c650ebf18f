// Port I/O and processor registers: one instruction each, through the hardware primitives.
#include "DxeSupport.h"
#include "HwPrimitives.h"

UINT8 PortRead8(UINT16 Port) {
  return HwIoRead8(Port);
}
UINT16 PortRead16(UINT16 Port) {
  return HwIoRead16(Port);
}
UINT32 PortRead32(UINT16 Port) {
  return HwIoRead32(Port);
}

UINT8 PortWrite8(UINT16 Port, UINT8 Value) {
  HwIoWrite8(Port, Value);
  return Value;
}

UINT16 PortWrite16(UINT16 Port, UINT16 Value) {
  HwIoWrite16(Port, Value);
  return Value;
}

UINT32 PortWrite32(UINT16 Port, UINT32 Value) {
  HwIoWrite32(Port, Value);
  return Value;
}

// RDMSR: EDX:EAX of the model-specific register.
UINT64 ReadMsr(UINT32 Index) {
  return HwReadMsr(Index);
}

// RDTSC: EDX:EAX of the time-stamp counter.
UINT64 ReadTimeStampCounter() {
  return HwReadTsc();
}

UINT32 ReadCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 regs[4];
  HwCpuid(Leaf, Ecx != nullptr ? *Ecx : 0, regs);
  if (Eax != nullptr) *Eax = regs[0];
  if (Ebx != nullptr) *Ebx = regs[1];
  if (Ecx != nullptr) *Ecx = regs[2];
  if (Edx != nullptr) *Edx = regs[3];
  return regs[0];
}
