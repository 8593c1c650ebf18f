// The board-support component's BoardInfoProtocol, as the simulator installs it before the DXE
// drivers run: an SMBIOS reader serving the System Information (type 1) and OEM Strings (type 11)
// structures built from the board's SMBIOS strings, and the board configuration block, zero at
// power-on, that the protocol owns for the whole boot.
//
// The board's `smbios` strings (boards/README.md) used here:
//   manufacturer, productName, version, serialNumber  type 1 strings (Version is string 3)
//   oem1, oem2, ...                                   type 11 strings, numbered from 1 without gaps
// A board without OEM strings has no type 11 structure.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "BoardInfoProtocol.h"

namespace boardsim {

class BoardInfoService {
 public:
  static constexpr size_t kConfigBlockSize = 512;

  // The SMBIOS strings of the machine description; refused (Error() non-empty) when an oemN key
  // is malformed or the numbering has a gap.
  explicit BoardInfoService(const std::map<std::string, std::string>& smbios);
  ~BoardInfoService();
  BoardInfoService(const BoardInfoService&) = delete;
  BoardInfoService& operator=(const BoardInfoService&) = delete;

  const std::string& Error() const { return error_; }

  // The interface to install under BoardInfoProtocolGuid. Its functions serve this instance
  // (the protocol's functions carry no context: one instance serves at a time).
  BoardInfoProtocol* Interface() { return &protocol_; }

  const std::vector<std::string>& OemStrings() const { return oem_; }
  const std::array<UINT8, kConfigBlockSize>& Config() const { return config_; }
  // SMBIOS structures read, by type, in call order.
  const std::vector<UINT8>& Reads() const { return reads_; }

  // The structure a type reads as, empty when the board has none.
  const std::vector<UINT8>& Structure(UINT8 type) const;

 private:
  static EFI_STATUS EFIAPI ReadSmbiosStructure(UINT8 type, VOID* buffer, UINTN* bufferSize);
  static UINT8* EFIAPI GetBoardConfig();
  static BoardInfoService* active_;

  BoardInfoProtocol protocol_{};
  SmbiosReader reader_{};
  std::string error_;
  std::vector<std::string> oem_;
  std::map<UINT8, std::vector<UINT8>> structures_;
  std::array<UINT8, kConfigBlockSize> config_{};
  std::vector<UINT8> reads_;
};

}  // namespace boardsim
