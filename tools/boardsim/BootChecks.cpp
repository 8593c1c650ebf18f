/*
 * Checks a boot's files in a fixed order and returns the first message. Every named path must be a
 * valid name, and no two of the board, store, state and output files may be one file. Every named
 * output must be creatable, and a named images folder must exist. An empty string means all checks
 * passed.
 */
#include "BootChecks.h"

#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "Files.h"

namespace boardsim {

namespace fs = std::filesystem;

std::string CheckBootFiles(const BootFiles& files) {
  const std::vector<std::pair<const char*, const std::string*>> named = {
      {"--board", &files.Board},
      {"--nvram", &files.Nvram},
      {"--state", &files.State},
      {"--timeline", &files.Timeline},
      {"--chrome-trace", &files.ChromeTrace}};
  std::string error;
  for (const auto& [option, path] : named)
    if (!path->empty() && !host::files::CheckPathName(*path, &error))
      return std::string(option) + " " + error;
  if (!files.Images.empty() && !host::files::CheckPathName(files.Images, &error))
    return "--images " + error;
  // Each pair is compared once. The message names both options and the later one's path.
  for (size_t i = 0; i < named.size(); ++i)
    for (size_t k = i + 1; k < named.size(); ++k)
      if (!named[i].second->empty() && !named[k].second->empty() &&
          host::files::SameFile(*named[i].second, *named[k].second))
        return std::string(named[i].first) + " and " + named[k].first + " name the same file " +
               *named[k].second;
  // The board is an input only, so it is not checked for creation.
  for (const std::string* output : {&files.Nvram, &files.State, &files.Timeline, &files.ChromeTrace})
    if (!output->empty() && !host::files::CanCreate(*output, &error)) return error;
  std::error_code ec;
  if (!files.Images.empty() && !fs::is_directory(files.Images, ec))
    return "--images " + files.Images + ": no such folder";
  return "";
}

void SayWaitingFor(const std::string& folder) {
  std::fprintf(stderr, "boardsim: waiting: another boardsim is using the files in %s\n",
               folder.c_str());
}

}  // namespace boardsim
