// A private scratch directory (mkdtemp under the system's temporary folder) for the files that
// the simulator's processes hand each other; removed with everything in it when it goes, or when
// a fatal signal ends the process. A process killed outright (SIGKILL) cannot remove it: each
// folder holds a lock file, "owner.lock", that its process keeps locked while it lives, and
// boardsim removes at its start the folders of this user whose owner is gone.
#pragma once

#include <string>

namespace boardsim {

class ScratchDirectory {
 public:
  // prefix names the folder: <tmp>/<prefix>.XXXXXX; it starts with "boardsim".
  explicit ScratchDirectory(const std::string& prefix = "boardsim");
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int owner_ = -1;  // the locked owner.lock
  int slot_ = -1;   // registered for removal on a fatal signal
};

// Removes the scratch folders below tmp whose process has died: folders named boardsim*.XXXXXX,
// owned by this user, holding an owner.lock that nobody holds. Returns how many it removed.
unsigned RemoveAbandonedScratchFolders(const std::string& tmp);

}  // namespace boardsim
