// Runs the VarDefaultsProvider image on the host DXE core and a strict virtual board, with a
// board-information stand-in that a test installs when the board should have one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BoardInfoStandIn.h"
#include "BoardTestSupport.h"
#include "DxeCore.h"
#include "VarDefaultsProvider.h"

class VarDefaultsTest : public host::board::testing::BoardTest {
 protected:
  static constexpr UINT8 kUntouched = 0xA5;

  struct Result {
    EFI_STATUS Status;
    UINTN Size;                 // *DataSize after the call
    std::vector<UINT8> Buffer;  // the caller's whole buffer after the call
  };

  // Loads a fresh copy of the driver and returns its installed interface.
  VarDefaultsProtocol* Load() {
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = core_.RunDriver(VAR_DEFAULTS_PROVIDER_IMAGE, &image);
    EXPECT_EQ(status, EFI_SUCCESS) << core_.LastImageError();
    protocol_ =
        static_cast<VarDefaultsProtocol*>(core_.FindProtocolOn(image, VarDefaultsProtocolGuid));
    EXPECT_NE(protocol_, nullptr);
    return protocol_;
  }

  void InstallBoardInfo() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(core_.InstallProtocol(&handle, BoardInfoProtocolGuid, boardInfo_.Interface()),
              EFI_SUCCESS);
  }

  // GetVariableDefault with a buffer of bufferSize bytes prefilled with kUntouched.
  Result Get(std::u16string name, const EFI_GUID& guid, UINTN bufferSize = 4096) {
    Result r{EFI_SUCCESS, bufferSize, std::vector<UINT8>(bufferSize, kUntouched)};
    EFI_GUID vendor = guid;
    r.Status = protocol_->GetVariableDefault(core_.SystemTable(), name.data(), &vendor, &r.Size,
                                             r.Buffer.data());
    return r;
  }

  // The default as handed out, cut to the size reported.
  std::vector<UINT8> Default(std::u16string name, const EFI_GUID& guid) {
    Result r = Get(std::move(name), guid);
    EXPECT_EQ(r.Status, EFI_SUCCESS);
    r.Buffer.resize(r.Status == EFI_SUCCESS ? r.Size : 0);
    return r.Buffer;
  }

  // Board-configuration flags.
  UINT8 Flag(UINTN offset) { return boardInfo_.Config()[offset]; }

  host::nvram::VariableStore store_;
  host::dxe::DxeCore core_{store_};
  host::components::BoardInfoStandIn boardInfo_;
  VarDefaultsProtocol* protocol_ = nullptr;
};

// A vendor GUID that names none of the variables.
inline constexpr EFI_GUID OtherVendorGuid = {
    0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
