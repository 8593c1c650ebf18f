// A stand-in for the silicon vendor's memory-initialisation code, as far as SaEarlyInit meets
// it: it takes its configuration from the memory-initialisation policy PPI and asks the
// graphics-memory PPI how much memory the integrated graphics needs. It trains no memory; it
// records what it was handed, so a simulated boot can show it.
#pragma once

#include "Base.h"
#include "PiPei.h"

namespace host::components {

// What the memory code read from the policy and learnt from the graphics-memory PPI.
struct MemoryInitView {
  bool PolicyFound = false;
  UINT8 Revision = 0;
  // SaMemoryConfig
  UINT8 MemoryControllerOption = 0;
  UINT16 DdrFrequency = 0;
  UINT8 MemoryCeilingCode = 0;
  UINT32 MemoryProfile = 0;
  UINT8 MemoryClockRatio = 0;
  // SaGraphicsConfig
  UINT16 MmioSizeMb = 0;
  UINT8 GraphicsChoice = 0;
  UINT8 DisplayMode = 0;
  // SaPlatformData, SaPegConfig, SaGpuSignalConfig
  UINT8 HostBridgeType = 0;
  UINT8 PegPortMode = 0;
  bool DualGraphics = false;
  // The saved variables attached by pointer.
  bool S3ResumeData = false;
  bool PresetSearchData = false;
  // The graphics-memory PPI's answer (its four outputs), when it was installed.
  bool GraphicsMemoryAsked = false;
  UINT32 GraphicsMemory[4] = {};
};

// Locates the policy (a missing record of it is skipped) and calls the graphics-memory PPI.
// Returns EFI_NOT_FOUND without the policy PPI, else EFI_SUCCESS.
EFI_STATUS RunMemoryInit(const EFI_PEI_SERVICES** PeiServices, MemoryInitView* View);

}  // namespace host::components
