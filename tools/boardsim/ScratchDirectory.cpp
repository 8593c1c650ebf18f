#include "ScratchDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Files.h"

namespace boardsim {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOwner = "owner.lock";

// Whether name is one that ScratchDirectory makes: "boardsim", more, "." and six characters.
bool ScratchName(const std::string& name) {
  return name.rfind("boardsim", 0) == 0 && name.size() >= 15 && name[name.size() - 7] == '.';
}

}  // namespace

unsigned RemoveAbandonedScratchFolders(const std::string& tmp) {
  unsigned removed = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(tmp, ec)) {
    const std::string folder = e.path().string();
    struct stat st;
    if (!ScratchName(e.path().filename().string()) || lstat(folder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != getuid())
      continue;
    // Without an owner file it is not (yet) a folder whose owner can be asked.
    const int fd = open((folder + "/" + kOwner).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      ++removed;
    }
    close(fd);
  }
  return removed;
}

ScratchDirectory::ScratchDirectory(const std::string& prefix) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  std::string pattern = (tmp / (prefix + ".XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return;
  slot_ = host::files::RegisterForRemoval(pattern);
  // The owner file is locked under another name and then renamed into place, so that no other
  // process ever finds it unlocked while this one lives.
  const std::string staged = pattern + "/owner.new";
  owner_ = open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (owner_ < 0 || flock(owner_, LOCK_EX) != 0 ||
      rename(staged.c_str(), (pattern + "/" + kOwner).c_str()) != 0) {
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    host::files::UnregisterForRemoval(slot_);
    slot_ = -1;
    if (owner_ >= 0) close(owner_);
    owner_ = -1;
    return;
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
  host::files::UnregisterForRemoval(slot_);
  if (owner_ >= 0) close(owner_);
}

}  // namespace boardsim
