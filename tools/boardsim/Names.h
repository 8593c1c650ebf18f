// Names as users type them: the nearest known names to a misspelt one, and the machine
// descriptions and scenarios that a short name stands for.
#pragma once

#include <string>
#include <vector>

namespace boardsim {

// Up to three of names nearest to given, nearest first: letters compared without case, names a
// few letters added, dropped or changed away, or failing those, names that given starts.
std::vector<std::string> NearestNames(const std::string& given,
                                      const std::vector<std::string>& names);

// " (did you mean A or B?)" for the nearest names, or "" when none is near.
std::string DidYouMean(const std::string& given, const std::vector<std::string>& names);

// The machine descriptions of a folder by the names `boardsim boards` prints (file names
// without ".json"), sorted.
std::vector<std::string> BoardNames(const std::string& dir);

// The description a --board value stands for: the file it names when that exists, else the
// board of boards/ with that name ("s3-resume" or "s3-resume.json"). false with the reason
// (and the nearest board names) when a name without a folder is neither.
bool ResolveBoard(const std::string& given, std::string* path, std::string* error);

}  // namespace boardsim
