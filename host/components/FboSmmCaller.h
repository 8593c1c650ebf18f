// A stand-in for the SMM code of the fixed-boot-order feature: inside a system management
// interrupt it reads both device-data variables through FboDevDataSmmProtocol and writes them
// as that feature does. On a first boot (no "DefaultFBODevData") it stores its boot order
// there; whenever "DualFBODevData" differs from "DefaultFBODevData", it copies the default
// order into it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Base.h"
#include "DxeCore.h"

namespace host::components {

// The order the feature stores on a first boot: one byte per boot-device group (hard disk,
// optical drive, USB storage, network), in boot order.
inline constexpr UINT8 FirstBootDeviceOrder[] = {0x01, 0x02, 0x03, 0x04};

struct FboAccess {
  std::string Operation;    // "get" or "set"
  std::string Variable;     // "DefaultFBODevData" or "DualFBODevData"
  std::string Status;       // "EFI_SUCCESS", ...
  std::vector<UINT8> Data;  // bytes read or written (read: up to the size reported)
};

struct FboSmmResult {
  bool ProtocolFound = false;
  std::vector<FboAccess> Accesses;
};

// How a call reaches one of the protocol's functions (Protocol: the located interface; Offset:
// the function pointer's place in it). Empty: the function is called directly, as host code.
using FboSmmCall = std::function<EFI_STATUS(const void* Protocol, size_t Offset, UINT32 Index,
                                            VOID** Data, UINTN* DataSize)>;

// Locates the protocol (before the interrupt, as an SMM driver does at its entry) and makes
// its calls inside core.RunInSmm.
FboSmmResult RunFboSmmCaller(host::dxe::DxeCore& core, const FboSmmCall& call = {});

}  // namespace host::components
