/*
 * Reads input files up to a size cap, and writes output files by staging a temporary file beside
 * the target, syncing it, renaming it over the target and then syncing the folder. While a staged
 * file exists, its path sits in a fixed table, and RemoveRegisteredPaths deletes every path in
 * that table from a signal handler. Commit or the StagedFile destructor takes the path out of the
 * table again. CheckPathName and CanCreate check a name before any file is made. FolderLock opens
 * the folder of each file, drops duplicate folders by device and inode, sorts them and flocks each
 * in that order, keeping the descriptors open for as long as the lock lives.
 */
#include "Files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace host::files {

namespace fs = std::filesystem;

namespace {

// Every error text goes through here, so a caller that passes a null error pointer simply gets no
// text.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// A bare name such as "out.bin" has an empty parent, so "." stands for the working folder;
// "a/b.bin" gives "a".
std::string Folder(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The name of a temporary file beside path: the file's own name and ".XXXXXX" where that
// fits a name of the file system, the name cut short where it does not.
std::string TemporaryBeside(const std::string& path) {
  const fs::path p(path);
  std::string name = p.filename().string();
  constexpr size_t kSuffix = 7;  // ".XXXXXX"
  // Example with NAME_MAX 255: a 250-byte name is cut to 248 bytes, so the name plus the 7-byte
  // suffix is exactly 255.
  if (name.size() + kSuffix > NAME_MAX) name.resize(NAME_MAX - kSuffix);
  const fs::path folder = p.parent_path();
  // mkstemp replaces the six trailing X's, so the returned name must end in exactly them.
  return (folder.empty() ? name : (folder / name).string()) + ".XXXXXX";
}

}  // namespace

bool CheckPathName(const std::string& path, std::string* error) {
  // The check is made on the whole path first, and the message quotes only its first 64 bytes to
  // stay short.
  if (path.size() >= PATH_MAX) {
    SetError(error, path.substr(0, 64) + "...: a path longer than " +
                        std::to_string(PATH_MAX - 1) + " bytes");
    return false;
  }
  for (size_t start = 0; start < path.size();) {
    // find returns npos when no slash is left, and min turns that into the string's end, so the
    // last part is measured too; an empty part from "//" or a leading "/" measures zero.
    const size_t end = std::min(path.find('/', start), path.size());
    if (end - start > NAME_MAX) {
      SetError(error, path + ": a name longer than " + std::to_string(NAME_MAX) + " bytes");
      return false;
    }
    // end + 1 steps past the slash; after the last part it exceeds size() and ends the loop.
    start = end + 1;
  }
  return true;
}

ReadResult ReadFileLimited(const std::string& path, size_t maxBytes, std::string* contents,
                           std::string* error) {
  if (!CheckPathName(path, error)) return ReadResult::Unreadable;
  // O_CLOEXEC keeps the descriptor out of any program started by exec while the file is open.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    SetError(error, path + ": " + (e == ENOENT ? std::string("no such file") : std::strerror(e)));
    // Only ENOENT counts as Missing, so a caller can tell an absent file from one it cannot open.
    return e == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
  }
  struct stat st;
  // Opening a folder read-only succeeds, so the folder is recognised on the open descriptor.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    SetError(error, path + ": is a folder, not a file");
    return ReadResult::Unreadable;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      SetError(error, path + ": " + std::strerror(e));
      return ReadResult::Unreadable;
    }
    if (n == 0) break;
    // The limit is checked before appending, so data never exceeds maxBytes. A file of exactly
    // maxBytes still reads, because the final zero-length read ends the loop before any further
    // bytes arrive.
    if (data.size() + size_t(n) > maxBytes) {
      close(fd);
      SetError(error, path + ": larger than " + std::to_string(maxBytes) + " bytes");
      return ReadResult::TooLarge;
    }
    data.append(buffer, size_t(n));
  }
  close(fd);
  *contents = std::move(data);
  return ReadResult::Read;
}

// Blocks every signal while it lives: a file made and its registration for removal happen
// together, or neither does.
class SignalsBlocked {
 public:
  // The previous mask is saved in before_, and the destructor restores exactly that mask, so
  // blocking nests inside a caller's own mask.
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

// Removes a staged file that was never committed. After Commit, temp_ is empty, so the renamed
// output is left alone; UnregisterForRemoval ignores slot -1.
StagedFile::~StagedFile() {
  if (!temp_.empty()) unlink(temp_.c_str());
  UnregisterForRemoval(slot_);
}

bool StagedFile::Stage(const std::string& path, const std::string& contents, std::string* error) {
  // Staging again first discards any earlier temporary file and its slot, so one StagedFile holds
  // at most one staged file.
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  UnregisterForRemoval(slot_);
  slot_ = -1;
  if (!CanCreate(path, error)) return false;
  std::string temp = TemporaryBeside(path);
  int fd;
  {
    // A fatal signal cannot arrive after mkstemp has made the file but before the file is in the
    // removal table.
    const SignalsBlocked blocked;
    fd = mkstemp(temp.data());
    // When the table is full, slot_ stays -1; the file is still written, but the signal handler
    // will not remove it.
    if (fd >= 0) slot_ = RegisterForRemoval(temp);
  }
  if (fd < 0) {
    SetError(error, path + ": cannot create a file beside it: " + std::strerror(errno));
    return false;
  }
  // errno is saved first, because close and unlink may change it before the message is built.
  auto fail = [&](const char* step) {
    const int e = errno;
    close(fd);
    unlink(temp.c_str());
    UnregisterForRemoval(slot_);
    slot_ = -1;
    SetError(error, path + ": " + step + ": " + std::strerror(e));
    return false;
  };
  for (size_t done = 0; done < contents.size();) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop always makes progress or stops.
    if (n <= 0) return fail("write");
    done += size_t(n);
  }
  // mkstemp creates the file with mode 0600; fchmod gives it 0644 before it takes the place of
  // path.
  if (fchmod(fd, 0644) != 0) return fail("chmod");
  // The contents reach the disk before the rename makes path point at them.
  if (fsync(fd) != 0) return fail("fsync");
  // The fail lambda cannot be used here, because it would close fd a second time.
  if (close(fd) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    UnregisterForRemoval(slot_);
    slot_ = -1;
    SetError(error, path + ": close: " + std::strerror(e));
    return false;
  }
  // path_ and temp_ are set only on success, so Commit after any failed Stage reports nothing
  // staged.
  path_ = path;
  temp_ = temp;
  return true;
}

bool StagedFile::Commit(std::string* error) {
  if (temp_.empty()) {
    SetError(error, path_ + ": nothing staged");
    return false;
  }
  // A rename within one file system replaces path in a single step, which is why the temporary
  // file is made beside it.
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    SetError(error, path_ + ": rename: " + std::strerror(errno));
    return false;
  }
  // temp_ is cleared only after a successful rename; if the rename fails, the destructor still
  // removes the temporary file.
  temp_.clear();
  UnregisterForRemoval(slot_);
  slot_ = -1;
  // The rename itself reaches the disk with the folder.
  const int dir = open(Folder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& contents, std::string* error) {
  StagedFile file;
  // When Stage succeeds but Commit fails, the local StagedFile's destructor removes the temporary
  // file.
  return file.Stage(path, contents, error) && file.Commit(error);
}

bool CanCreate(const std::string& path, std::string* error) {
  std::error_code ec;
  if (path.empty()) {
    SetError(error, "empty file name");
    return false;
  }
  if (!CheckPathName(path, error)) return false;
  // The error_code overloads report failure by returning false rather than throwing, so an
  // unreadable path falls through to the later checks.
  if (fs::is_directory(path, ec)) {
    SetError(error, path + ": is a folder, not a file");
    return false;
  }
  // A device or pipe is never replaced by a rename.
  if (fs::exists(path, ec) && !fs::is_regular_file(path, ec)) {
    SetError(error, path + ": not a regular file");
    return false;
  }
  // For a path with no slash, Folder gives ".", so the working folder is checked.
  if (!fs::is_directory(Folder(path), ec)) {
    SetError(error, path + ": folder " + Folder(path) + " does not exist");
    return false;
  }
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // For existing paths, equivalent compares device and inode, so hard links and symbolic links to
  // one file count as the same. Otherwise both paths are normalised, following links only through
  // the part of each path that exists.
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace host::files

namespace host::files {

namespace {

// Fixed-size buffers let the handler read paths without allocating; used is set only once path
// holds a complete, terminated string.
struct RegisteredPath {
  std::atomic<bool> used{false};
  char path[PATH_MAX];
};
RegisteredPath gRegistered[kMaxRegisteredPaths];

// The layout of one record in the buffer the getdents64 system call fills; d_reclen is the
// record's full length, including the name and any padding.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Removes name below the folder at, a folder with everything in it; async-signal-safe (no
// allocation, no locks: system calls on a stack buffer).
void RemoveTree(int at, const char* name, int depth) {
  // unlinkat without AT_REMOVEDIR removes anything but a folder; a folder makes it fail and falls
  // through, and a name that is already gone counts as done.
  if (unlinkat(at, name, 0) == 0 || errno == ENOENT) return;
  // Depth past 16 stops the descent, which bounds the stack: each level holds a 2 KiB buffer.
  if (depth > 16) return;
  // O_NOFOLLOW keeps the walk from entering a folder through a symbolic link.
  const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Entries removed while the folder is read may make the reading skip others: read it again
  // from the start until a pass finds nothing to remove.
  for (int pass = 0; pass < 64; ++pass) {
    bool removed = false;
    // Rewinding restarts the directory listing for each pass.
    lseek(fd, 0, SEEK_SET);
    alignas(8) char buffer[2048];
    for (;;) {
      const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long offset = 0; offset < n;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
        // offset advances before the entry is used, so a skipped "." or ".." entry still moves the
        // scan on.
        offset += entry->d_reclen;
        const char* e = entry->d_name;
        if (e[0] == '.' && (e[1] == '\0' || (e[1] == '.' && e[2] == '\0'))) continue;
        RemoveTree(fd, e, depth + 1);
        removed = true;
      }
    }
    if (!removed) break;
  }
  close(fd);
  // Removes the folder itself once it is emptied; a failure goes unreported, since the handler has
  // nowhere to report it.
  unlinkat(at, name, AT_REMOVEDIR);
}

}  // namespace

int RegisterForRemoval(const std::string& path) {
  // A path of PATH_MAX bytes or more would not fit, with its terminator, in a slot's buffer.
  if (path.empty() || path.size() >= PATH_MAX) return -1;
  // Takes the first free slot, scanning from 0.
  for (int slot = 0; slot < kMaxRegisteredPaths; ++slot) {
    RegisteredPath& r = gRegistered[slot];
    if (r.used.load()) continue;
    // Filled, then published: the handler reads only published slots.
    std::memcpy(r.path, path.c_str(), path.size() + 1);
    r.used.store(true);
    return slot;
  }
  return -1;
}

void UnregisterForRemoval(int slot) {
  // Out-of-range slots, including the -1 from a full table, are ignored, so callers may pass slot_
  // unchecked.
  if (slot < 0 || slot >= kMaxRegisteredPaths) return;
  gRegistered[slot].used.store(false);
}

void RemoveRegisteredPaths() {
  // AT_FDCWD resolves relative paths against the working folder at the moment the signal arrives.
  for (RegisteredPath& r : gRegistered)
    if (r.used.load()) RemoveTree(AT_FDCWD, r.path, 0);
}

FolderLock::~FolderLock() {
  for (int fd : fds_) close(fd);  // closing releases the lock
}

bool FolderLock::Lock(const std::vector<std::string>& files, Mode mode,
                      const std::function<void(const std::string& folder)>& waiting,
                      std::string* error) {
  struct Held {
    std::string path;
    dev_t dev;
    ino_t ino;
    int fd;
  };
  std::vector<Held> folders;
  auto closeAll = [&] {
    for (const Held& f : folders) close(f.fd);
    folders.clear();
  };
  for (const std::string& file : files) {
    // Empty names lock nothing.
    if (file.empty()) continue;
    const std::string folder = Folder(file);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      SetError(error, file + ": folder " + folder + ": " + std::strerror(errno));
      if (fd >= 0) close(fd);
      closeAll();
      return false;
    }
    bool seen = false;
    // Two names for one folder, such as "a" and "./a", are matched by device and inode. Locking
    // the same folder through two descriptors would make the second flock wait on the first.
    for (const Held& f : folders) seen = seen || (f.dev == st.st_dev && f.ino == st.st_ino);
    if (seen) {
      close(fd);
      continue;
    }
    folders.push_back({folder, st.st_dev, st.st_ino, fd});
  }
  // Every locker sorts by device, then inode, so two processes take any shared folders in the same
  // order.
  std::sort(folders.begin(), folders.end(), [](const Held& a, const Held& b) {
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
  });
  const int kind = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
  for (const Held& f : folders) {
    // The non-blocking try comes first, so waiting is called only when another holder actually
    // makes this process wait.
    if (flock(f.fd, kind | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK && waiting) waiting(f.path);
      int r;
      // Then blocks until the lock is granted, retrying when a signal interrupts the wait.
      while ((r = flock(f.fd, kind)) != 0 && errno == EINTR) {
      }
      if (r != 0) {
        SetError(error, "folder " + f.path + ": lock: " + std::strerror(errno));
        closeAll();
        return false;
      }
    }
  }
  // fds_ takes the descriptors only once every lock is held; on failure, closeAll releases those
  // already locked.
  for (const Held& f : folders) fds_.push_back(f.fd);
  return true;
}

}  // namespace host::files
