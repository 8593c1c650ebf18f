// Moves a PE32 / PE32+ image to another base address: every base-relocation fix-up gets the
// difference of the bases added (HIGHLOW: 32 bits, DIR64: 64 bits) and the optional header's
// ImageBase becomes the new base, as a loader does in memory; an image checksum, where the
// linker wrote one, is computed again. The flash build uses it for PEI
// modules, which execute in place at their address in flash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace formats::pe {

struct RebaseResult {
  std::vector<std::uint8_t> Bytes;  // the rebased file; empty on error
  std::size_t FixUps = 0;           // fix-ups applied (ABSOLUTE padding entries not counted)
  std::string Error;                // names the field or the fix-up that stopped the rebase
  bool Ok() const { return Error.empty(); }
};

// Fix-ups are applied to the file bytes, so every fix-up must lie within the raw data of a
// section (an image that executes in place has nothing beyond it). A PE32 image must end
// below 4 GiB at its new base.
RebaseResult RebaseImage(std::span<const std::uint8_t> file, std::uint64_t newBase);

}  // namespace formats::pe
