// Reading and writing the simulator's files as a careful program does: inputs are read up to a
// size limit (a device such as /dev/zero or a huge file is refused, not read forever), and
// outputs are written beside their final name, flushed to disk and renamed over it, so that the
// old contents stay whole until the new ones are complete.
#pragma once

#include <cstddef>
#include <string>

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
};

// Stage and Commit in one.
bool WriteFileAtomically(const std::string& path, const std::string& contents, std::string* error);

// Whether a file can be created at path: its folder exists and path is not a folder. False
// with error (naming the path) otherwise.
bool CanCreate(const std::string& path, std::string* error);

// Whether two paths name the same file (for files that exist) or the same place (for files
// that do not exist yet).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace host::files
