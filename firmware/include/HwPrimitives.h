// The lowest hardware primitives: each is exactly one processor instruction on silicon
// (IN, OUT, one load or store, RDMSR, CPUID, RDTSC). Everything else in the firmware reaches
// the hardware through these.
//
// Two backends provide them: real instructions for the firmware images, and the virtual
// board for host builds. Firmware code cannot tell which one it runs on.
#pragma once

#include "Base.h"

extern "C" {

UINT8 HwIoRead8(UINT16 port);
UINT16 HwIoRead16(UINT16 port);
UINT32 HwIoRead32(UINT16 port);
void HwIoWrite8(UINT16 port, UINT8 value);
void HwIoWrite16(UINT16 port, UINT16 value);
void HwIoWrite32(UINT16 port, UINT32 value);

// Physical-address loads and stores (device registers, the memory-mapped configuration
// window, and memory that other firmware hands over by physical address).
UINT8 HwMemRead8(UINTN address);
UINT16 HwMemRead16(UINTN address);
UINT32 HwMemRead32(UINTN address);
UINT64 HwMemRead64(UINTN address);
void HwMemWrite8(UINTN address, UINT8 value);
void HwMemWrite16(UINTN address, UINT16 value);
void HwMemWrite32(UINTN address, UINT32 value);
void HwMemWrite64(UINTN address, UINT64 value);

UINT64 HwReadMsr(UINT32 index);
// CPUID with EAX = leaf and ECX = subLeaf; regs receives EAX, EBX, ECX, EDX.
void HwCpuid(UINT32 leaf, UINT32 subLeaf, UINT32 regs[4]);
UINT64 HwReadTsc();

// Stops the processor for good: what firmware does after it has asked the hardware for a
// reset or power-off that has not happened yet.
[[noreturn]] void HwDeadLoop();

}  // extern "C"
