// Checks of the simulator's command line that need nothing booted: they refuse, before any
// phase runs, what would otherwise show only after the boot or not at all.
#pragma once

#include <string>

namespace boardsim {

struct BootFiles {
  std::string Board, Nvram, State, Images;
  std::string Timeline;     // an output only
  std::string ChromeTrace;  // an output only
};

// The files of a boot: every name is one the file system can take; the outputs (NVRAM store,
// state, timeline, Chrome trace) can be created where they are named; no two of the files are one file (an
// output would overwrite an input or another output); an images folder that is named exists.
// Returns the message, or "".
std::string CheckBootFiles(const BootFiles& files);

// Says on stderr that the files in folder are locked by another boardsim and this one waits.
void SayWaitingFor(const std::string& folder);

}  // namespace boardsim
