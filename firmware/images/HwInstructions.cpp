// The real-instruction backend of the Hw primitives: each routine is the one processor
// instruction it names (IN, OUT, a single load or store, RDMSR, CPUID, RDTSC). Linked only into
// the firmware images; the host builds link the virtual board's backend in its place.
#include "HwPrimitives.h"

extern "C" {

// Port I/O. The "memory" clobber keeps the compiler from moving ordinary loads and stores
// across an I/O instruction: a port write often starts a device action on memory that the
// code has just prepared.

UINT8 HwIoRead8(UINT16 port) {
  UINT8 value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

UINT16 HwIoRead16(UINT16 port) {
  UINT16 value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

UINT32 HwIoRead32(UINT16 port) {
  UINT32 value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

void HwIoWrite8(UINT16 port, UINT8 value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

void HwIoWrite16(UINT16 port, UINT16 value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

void HwIoWrite32(UINT16 port, UINT32 value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

// Memory-mapped access: one load or store of the given width through a volatile pointer, so
// the compiler neither merges, splits, repeats nor drops it.

UINT8 HwMemRead8(UINTN address) {
  return *reinterpret_cast<volatile const UINT8*>(address);
}

UINT16 HwMemRead16(UINTN address) {
  return *reinterpret_cast<volatile const UINT16*>(address);
}

UINT32 HwMemRead32(UINTN address) {
  return *reinterpret_cast<volatile const UINT32*>(address);
}

void HwMemWrite8(UINTN address, UINT8 value) {
  *reinterpret_cast<volatile UINT8*>(address) = value;
}

void HwMemWrite16(UINTN address, UINT16 value) {
  *reinterpret_cast<volatile UINT16*>(address) = value;
}

void HwMemWrite32(UINTN address, UINT32 value) {
  *reinterpret_cast<volatile UINT32*>(address) = value;
}

#if defined(__x86_64__)

UINT64 HwMemRead64(UINTN address) {
  return *reinterpret_cast<volatile const UINT64*>(address);
}

void HwMemWrite64(UINTN address, UINT64 value) {
  *reinterpret_cast<volatile UINT64*>(address) = value;
}

#else

// IA32 has no general-register 64-bit load or store. A 64-bit register pair is accessed as two
// 32-bit accesses, low dword first, in a fixed order (a volatile 64-bit access would leave the
// order to the compiler).
UINT64 HwMemRead64(UINTN address) {
  volatile const UINT32* dwords = reinterpret_cast<volatile const UINT32*>(address);
  const UINT32 low = dwords[0];
  const UINT32 high = dwords[1];
  return (UINT64(high) << 32) | low;
}

void HwMemWrite64(UINTN address, UINT64 value) {
  volatile UINT32* dwords = reinterpret_cast<volatile UINT32*>(address);
  dwords[0] = UINT32(value);
  dwords[1] = UINT32(value >> 32);
}

#endif

UINT64 HwReadMsr(UINT32 index) {
  UINT32 low;
  UINT32 high;
  __asm__ __volatile__("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
  return (UINT64(high) << 32) | low;
}

void HwCpuid(UINT32 leaf, UINT32 subLeaf, UINT32 regs[4]) {
  UINT32 eax;
  UINT32 ebx;
  UINT32 ecx;
  UINT32 edx;
  __asm__ __volatile__("cpuid"
                       : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx)
                       : "a"(leaf), "c"(subLeaf));
  regs[0] = eax;
  regs[1] = ebx;
  regs[2] = ecx;
  regs[3] = edx;
}

UINT64 HwReadTsc() {
  UINT32 low;
  UINT32 high;
  __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
  return (UINT64(high) << 32) | low;
}

// Interrupts off, then halt; the loop catches a wake-up by NMI or SMI, after which the
// processor returns to the instruction after HLT.
void HwDeadLoop() {
  for (;;) __asm__ __volatile__("cli\n\thlt" : : : "memory");
}

}  // extern "C"
