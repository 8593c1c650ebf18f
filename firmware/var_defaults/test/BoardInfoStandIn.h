// A stand-in for the board-support component's BoardInfoProtocol: SMBIOS structures and a
// board configuration block that a test sets up, with counts of the calls made to them.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "BoardInfoProtocol.h"

namespace host::components {

class BoardInfoStandIn {
 public:
  static constexpr size_t kConfigBlockSize = 512;

  BoardInfoStandIn();
  ~BoardInfoStandIn();
  BoardInfoStandIn(const BoardInfoStandIn&) = delete;
  BoardInfoStandIn& operator=(const BoardInfoStandIn&) = delete;

  // The protocol's functions serve the stand-in constructed last, or the one made active here.
  void MakeActive() { active_ = this; }

  // The interface to install under BoardInfoProtocolGuid.
  BoardInfoProtocol* Interface() { return &protocol_; }

  // The structure that ReadSmbiosStructure returns for a type; a type without one reads
  // EFI_NOT_FOUND.
  void SetStructure(UINT8 type, std::vector<UINT8> bytes) { structures_[type] = std::move(bytes); }

  // Type 11 (OEM Strings) holding these strings.
  static std::vector<UINT8> OemStrings(const std::vector<std::string>& strings);
  // Type 1 (System Information): manufacturer, product name, version and serial number as
  // strings 1..4; versionNumber is the string number in the Version field (byte 6).
  static std::vector<UINT8> SystemInformation(const std::string& version, UINT8 versionNumber = 3);

  // A board-support driver that falls short: no SMBIOS reader; no configuration block
  // (GetBoardConfig returns NULL); a reader that, given too small a buffer, fills it and
  // reports success with the structure's whole size.
  void DropReader() { protocol_.Reader = nullptr; }
  void DropConfigBlock() { configBlock_ = false; }
  void OverstateSizes() { overstate_ = true; }

  std::array<UINT8, kConfigBlockSize>& Config() { return config_; }
  unsigned Reads(UINT8 type) const;
  unsigned ConfigCalls() const { return configCalls_; }

 private:
  static EFI_STATUS EFIAPI ReadSmbiosStructure(UINT8 type, VOID* buffer, UINTN* bufferSize);
  static UINT8* EFIAPI GetBoardConfig();
  static BoardInfoStandIn* active_;  // the protocol's functions carry no context

  BoardInfoProtocol protocol_{};
  SmbiosReader reader_{};
  std::map<UINT8, std::vector<UINT8>> structures_;
  std::map<UINT8, unsigned> reads_;
  std::array<UINT8, kConfigBlockSize> config_{};
  unsigned configCalls_ = 0;
  bool configBlock_ = true;
  bool overstate_ = false;
};

}  // namespace host::components
