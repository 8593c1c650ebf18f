// Checks of the simulator's command line that need nothing booted: they refuse, before any
// phase runs, what would otherwise show only after the boot or not at all.
#pragma once

#include <string>

namespace boardsim {

struct BootFiles {
  std::string Board, Nvram, State, Images;
};

// The files of a boot: the outputs (NVRAM store, state) can be created where they are named,
// no two of board, NVRAM and state are one file (one would overwrite the other), and an
// images folder that is named exists. Returns the message, or "".
std::string CheckBootFiles(const BootFiles& files);

}  // namespace boardsim
