/*
 * Matches names as users type them against known names, and turns a --board value into a file
 * path. NearestNames lowercases both sides, scores each known name by edit distance, and keeps up
 * to three: near ones first, or, only when there are none, names that start with the given text.
 * DidYouMean wraps those into a hint. ResolveBoard uses BoardNames and DidYouMean to find a board
 * in BoardsDirectory() or to explain the failure.
 */
#include "Names.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "Boot.h"

namespace boardsim {

namespace {

namespace fs = std::filesystem;

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Letters to add, drop or change to turn a into b.
size_t EditDistance(const std::string& a, const std::string& b) {
  // Uses a single row: before step i, row[k] is the distance from the first i-1 letters of a to
  // the first k of b. diagonal keeps the old row[k-1] before it is overwritten. Example: "rtc"
  // against "rtx" ends with row[3] == 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t k = 0; k <= b.size(); ++k) row[k] = k;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t k = 1; k <= b.size(); ++k) {
      const size_t above = row[k];
      row[k] = std::min({row[k] + 1, row[k - 1] + 1, diagonal + (a[i - 1] == b[k - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> NearestNames(const std::string& given,
                                      const std::vector<std::string>& names) {
  // The allowed distance is a third of the given length, clamped to 2..5. "s3-resume" (9 letters)
  // allows 3, "ab" allows 2, and a 20-letter name allows 5.
  const std::string want = Lower(given);
  // A third of the letters may be wrong, at least two (short names), at most five.
  const size_t allowed = std::clamp<size_t>(want.size() / 3, 2, 5);
  // Names a few letters away; failing those, names that start with what was given.
  std::vector<std::pair<size_t, std::string>> near, longer;
  for (const std::string& name : names) {
    const std::string have = Lower(name);
    const size_t distance = EditDistance(want, have);
    // The prefix test needs a non-empty given, since every name starts with "".
    if (distance <= allowed)
      near.emplace_back(distance, name);
    else if (!want.empty() && have.rfind(want, 0) == 0)
      longer.emplace_back(distance, name);
  }
  // Prefix matches are offered only when nothing lies within the allowed distance.
  if (near.empty()) near = std::move(longer);
  // A stable sort keeps the input order among equal distances, so with BoardNames' sorted list,
  // ties come out alphabetically.
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> nearest;
  for (const auto& [distance, name] : near)
    if (nearest.size() < 3) nearest.push_back(name);
  return nearest;
}

std::string DidYouMean(const std::string& given, const std::vector<std::string>& names) {
  const std::vector<std::string> nearest = NearestNames(given, names);
  if (nearest.empty()) return "";
  std::string text = " (did you mean ";
  for (size_t i = 0; i < nearest.size(); ++i)
    text += (i == 0 ? "" : i + 1 == nearest.size() ? " or " : ", ") + nearest[i];
  return text + "?)";
}

std::vector<std::string> BoardNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overloads, a missing or unreadable folder gives an empty list instead of
  // throwing.
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json" && e.is_regular_file(ec))
      names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool ResolveBoard(const std::string& given, std::string* path, std::string* error) {
  std::error_code ec;
  *path = given;
  // An empty value, an existing file, or anything with a '/' is passed through unchanged, so only
  // a bare name is looked up.
  if (given.empty() || fs::exists(given, ec) || given.find('/') != std::string::npos) return true;
  const std::string dir = BoardsDirectory();
  // The size check keeps a bare ".json" from becoming an empty stem.
  const std::string stem =
      given.size() > 5 && given.ends_with(".json") ? given.substr(0, given.size() - 5) : given;
  const std::vector<std::string> names = BoardNames(dir);
  // The lookup here is exact and case-sensitive; only the suggestions ignore case.
  if (std::find(names.begin(), names.end(), stem) != names.end()) {
    *path = dir + "/" + stem + ".json";
    return true;
  }
  *error = given + ": no such file, and no board of that name in " + dir + DidYouMean(stem, names) +
           " (boardsim boards lists them)";
  return false;
}

}  // namespace boardsim
