#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace host::files {

namespace fs = std::filesystem;

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string Folder(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

ReadResult ReadFileLimited(const std::string& path, size_t maxBytes, std::string* contents,
                           std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    SetError(error, path + ": " + (e == ENOENT ? std::string("no such file") : std::strerror(e)));
    return e == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    SetError(error, path + ": is a folder, not a file");
    return ReadResult::Unreadable;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      SetError(error, path + ": " + std::strerror(e));
      return ReadResult::Unreadable;
    }
    if (n == 0) break;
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

StagedFile::~StagedFile() {
  if (!temp_.empty()) unlink(temp_.c_str());
}

bool StagedFile::Stage(const std::string& path, const std::string& contents, std::string* error) {
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  if (!CanCreate(path, error)) return false;
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    SetError(error, path + ": cannot create a file beside it: " + std::strerror(errno));
    return false;
  }
  auto fail = [&](const char* step) {
    const int e = errno;
    close(fd);
    unlink(temp.c_str());
    SetError(error, path + ": " + step + ": " + std::strerror(e));
    return false;
  };
  for (size_t done = 0; done < contents.size();) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += size_t(n);
  }
  if (fchmod(fd, 0644) != 0) return fail("chmod");
  if (fsync(fd) != 0) return fail("fsync");
  if (close(fd) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    SetError(error, path + ": close: " + std::strerror(e));
    return false;
  }
  path_ = path;
  temp_ = temp;
  return true;
}

bool StagedFile::Commit(std::string* error) {
  if (temp_.empty()) {
    SetError(error, path_ + ": nothing staged");
    return false;
  }
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    SetError(error, path_ + ": rename: " + std::strerror(errno));
    return false;
  }
  temp_.clear();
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
  return file.Stage(path, contents, error) && file.Commit(error);
}

bool CanCreate(const std::string& path, std::string* error) {
  std::error_code ec;
  if (path.empty()) {
    SetError(error, "empty file name");
    return false;
  }
  if (fs::is_directory(path, ec)) {
    SetError(error, path + ": is a folder, not a file");
    return false;
  }
  // A device or pipe is never replaced by a rename.
  if (fs::exists(path, ec) && !fs::is_regular_file(path, ec)) {
    SetError(error, path + ": not a regular file");
    return false;
  }
  if (!fs::is_directory(Folder(path), ec)) {
    SetError(error, path + ": folder " + Folder(path) + " does not exist");
    return false;
  }
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace host::files
