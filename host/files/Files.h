// Reading and writing the simulator's files as a careful program does: inputs are read up to a
// size limit (a device such as /dev/zero or a huge file is refused, not read forever), and
// outputs are written beside their final name, flushed to disk and renamed over it, so that the
// old contents stay whole until the new ones are complete.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace host::files {

enum class ReadResult {
  Read,        // *contents holds the whole file
  Missing,     // no such file
  TooLarge,    // more than maxBytes
  Unreadable,  // a directory, no permission, an I/O error
};

// Reads the whole file at path, at most maxBytes. On anything but Read, error (when not null)
// says why, naming the path.
ReadResult ReadFileLimited(const std::string& path, size_t maxBytes, std::string* contents,
                           std::string* error);

// One output file written in two steps: Stage writes the contents to a temporary file beside
// path and syncs it; Commit renames it over path. An output that was staged but never
// committed is removed, leaving path as it was. Several files staged first and committed
// together change all or none, short of a failing rename.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  bool Stage(const std::string& path, const std::string& contents, std::string* error);
  bool Commit(std::string* error);

 private:
  std::string path_, temp_;
  int slot_ = -1;  // of the temporary file, registered for removal
};

// Stage and Commit in one.
bool WriteFileAtomically(const std::string& path, const std::string& contents, std::string* error);

// Whether the file system can take path as a name: at most PATH_MAX - 1 bytes, no part of it
// longer than NAME_MAX. False with error (naming the path) otherwise.
bool CheckPathName(const std::string& path, std::string* error);

// Whether a file can be created at path: its folder exists and path is not a folder. False
// with error (naming the path) otherwise.
bool CanCreate(const std::string& path, std::string* error);

// Whether two paths name the same file (for files that exist) or the same place (for files
// that do not exist yet).
bool SameFile(const std::string& a, const std::string& b);

// Paths to remove when a fatal signal ends the process (scratch folders, staged outputs): the
// signal handler calls RemoveRegisteredPaths. At most kMaxRegisteredPaths at once; Register
// returns a slot, or -1 when the table is full or the path too long.
inline constexpr int kMaxRegisteredPaths = 32;
int RegisterForRemoval(const std::string& path);
void UnregisterForRemoval(int slot);
// Removes every registered path, folders with everything in them. Only async-signal-safe calls.
void RemoveRegisteredPaths();

// A lock on the folders that hold a set of files, for as long as it lives: exclusive for a
// process that reads and writes them (a boot, an edit of the store), shared for one that only
// reads them. Each folder is locked once, all in one order, so two lockers never wait on each
// other. A folder rather than the files: the files are replaced by renames, and may not exist.
class FolderLock {
 public:
  enum class Mode { Shared, Exclusive };
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Takes the lock on the folders of the non-empty files, waiting while another process holds
  // one; before it waits, waiting(folder) is called (to say so). False with error when a folder
  // cannot be opened or locked.
  bool Lock(const std::vector<std::string>& files, Mode mode,
            const std::function<void(const std::string& folder)>& waiting, std::string* error);

 private:
  std::vector<int> fds_;
};

}  // namespace host::files
