// A stand-in for the silicon vendor's memory-initialisation code, as far as SaEarlyInit meets
// it: it takes its configuration from the memory-initialisation policy PPI, asks the
// graphics-memory and memory-type PPIs, reports the memory-error codes the board gives it
// through the error-report PPI, and announces permanent memory by installing
// EFI_PEI_MEMORY_DISCOVERED_PPI. It trains no memory; it records what it was handed, so a
// simulated boot can show it.
#pragma once

#include <cstdint>
#include <vector>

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

// The whole run of the memory code, up to permanent memory.
class MemoryInit {
 public:
  // What the run did beyond the policy view; a PPI that was not there leaves its Found false.
  struct Result {
    bool MemoryTypeFound = false;
    EFI_STATUS MemoryTypeStatus = EFI_NOT_FOUND;
    UINT64 MemoryTypeBytes = 0;
    bool ErrorReportFound = false;
    std::vector<UINT32> ErrorsReported;  // the codes handed to ReportMemoryError
    EFI_STATUS MemoryDiscoveredStatus = EFI_NOT_STARTED;
  };

  // DramTop: the end of the board's DRAM below 4 GiB (0: none), for the memory map programmed
  // into the host bridge (MemoryMap.h).
  explicit MemoryInit(std::vector<uint32_t> memoryErrors = {}, uint64_t dramTop = 0);
  MemoryInit(const MemoryInit&) = delete;
  MemoryInit& operator=(const MemoryInit&) = delete;

  // RunMemoryInit, then the memory-type information, the errors, the memory map in the host
  // bridge, and the memory-discovered installation (whose callbacks run inside this call). Returns the status of that
  // installation.
  EFI_STATUS Run(const EFI_PEI_SERVICES** PeiServices);

  const MemoryInitView& View() const { return view_; }
  const Result& Outcome() const { return result_; }

 private:
  std::vector<uint32_t> errors_;
  uint64_t dramTop_;
  MemoryInitView view_;
  Result result_;
  const UINT32 marker_ = 0;
  EFI_PEI_PPI_DESCRIPTOR memoryDiscovered_;
};

}  // namespace host::components
