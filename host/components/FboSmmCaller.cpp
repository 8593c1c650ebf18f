/*
 * Simulates the fixed-boot-order SMM code: it locates FboDevDataSmmProtocol, then, inside
 * core.RunInSmm, reads both device-data variables and writes them back as needed. Each get and set
 * goes through the caller's FboSmmCall when one is given, else straight to the protocol function
 * through CallFirmware. Every access is appended to the result in the order made, with its status
 * and bytes. A missing default is seeded from FirstBootDeviceOrder, and the dual copy is then made
 * to match the default.
 */
#include "FboSmmCaller.h"

#include <algorithm>
#include <cstddef>

#include "FboDevDataSmmProtocol.h"
#include "FirmwareStack.h"
#include "Guids.h"

namespace host::components {

namespace {

const char* const VariableNames[] = {"DefaultFBODevData", "DualFBODevData"};

}  // namespace

namespace {

// The protocol's operations take variable arguments; a firmware call (on the measured firmware
// stack) needs a fixed signature. This one adds a frame of its own to the figure.
EFI_STATUS EFIAPI CallOperation(FBO_DEV_DATA_OPERATION operation, UINT32 index, VOID** data,
                                UINTN* size) {
  return operation(index, data, size);
}

}  // namespace

FboSmmResult RunFboSmmCaller(host::dxe::DxeCore& core, const FboSmmCall& call) {
  FboSmmResult result;
  VOID* interface = nullptr;
  // The status is not checked; interface starts null, so a locate that sets nothing yields a
  // result with ProtocolFound false and no accesses.
  core.BootServices()->LocateProtocol(const_cast<EFI_GUID*>(&FboDevDataSmmProtocolGuid), nullptr,
                                      &interface);
  auto* fbo = static_cast<FboDevDataSmmProtocol*>(interface);
  if (fbo == nullptr) return result;
  result.ProtocolFound = true;
  // With a call given, the function is named by its field offset in the protocol; otherwise
  // CallOperation gives it the fixed signature CallFirmware needs.
  const auto get = [&](UINT32 index, VOID** data, UINTN* size) {
    return call ? call(fbo, offsetof(FboDevDataSmmProtocol, GetFboDevData), index, data, size)
                : host::stack::CallFirmware("GetFboDevData", &CallOperation, fbo->GetFboDevData,
                                            index, data, size);
  };
  const auto set = [&](UINT32 index, VOID** data, UINTN* size) {
    return call ? call(fbo, offsetof(FboDevDataSmmProtocol, SetFboDevData), index, data, size)
                : host::stack::CallFirmware("SetFboDevData", &CallOperation, fbo->SetFboDevData,
                                            index, data, size);
  };

  core.RunInSmm([&] {
    // read and present are indexed by the variable index itself, so the loop relies on the two
    // indices being 0 and 1.
    std::vector<UINT8> read[2];
    bool present[2] = {false, false};
    for (UINT32 index : {FboDefaultDevDataIndex, FboDualDevDataIndex}) {
      VOID* data = nullptr;
      UINTN size = 0;
      const EFI_STATUS status = get(index, &data, &size);
      FboAccess access{"get", VariableNames[index], host::dxe::StatusName(status), {}};
      if (!EFI_ERROR(status) && data != nullptr) {
        const auto* bytes = static_cast<const UINT8*>(data);
        // At most FboDevDataBufferSize bytes are copied, whatever size the get reports.
        read[index].assign(bytes, bytes + std::min<UINTN>(size, FboDevDataBufferSize));
        present[index] = true;
        access.Data = read[index];
      }
      result.Accesses.push_back(access);
    }
    // bytes is taken by value: the set gets a pointer into this copy, and the copy is then moved
    // into the recorded access.
    const auto write = [&](UINT32 index, std::vector<UINT8> bytes) {
      VOID* data = bytes.data();
      UINTN size = bytes.size();
      const EFI_STATUS status = set(index, &data, &size);
      result.Accesses.push_back(
          {"set", VariableNames[index], host::dxe::StatusName(status), std::move(bytes)});
      return status;
    };
    if (!present[FboDefaultDevDataIndex]) {
      read[FboDefaultDevDataIndex].assign(std::begin(FirstBootDeviceOrder),
                                          std::end(FirstBootDeviceOrder));
      // If seeding the default fails, the dual variable is left untouched. On a first boot the run
      // makes two gets and two sets.
      if (EFI_ERROR(write(FboDefaultDevDataIndex, read[FboDefaultDevDataIndex]))) return;
    }
    if (!present[FboDualDevDataIndex] || read[FboDualDevDataIndex] != read[FboDefaultDevDataIndex])
      write(FboDualDevDataIndex, read[FboDefaultDevDataIndex]);
  });
  return result;
}

}  // namespace host::components
