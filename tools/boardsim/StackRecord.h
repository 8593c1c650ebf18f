// The stack figures of the record, shared by both phases' runners: the routines that ran with
// their deepest use, and what build measured them.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FirmwareStack.h"

namespace boardsim {

// What the stack figures were measured on: the sanitizers' red zones and an unoptimised build
// make frames larger than in the image.
inline std::string HostStackBuild() {
  std::string build = sizeof(void*) == 4 ? "i386 host build" : "x86-64 host build";
#if defined(__OPTIMIZE__)
  build += ", optimised";
#else
  build += ", unoptimised";
#endif
#if defined(__SANITIZE_ADDRESS__)
  build += ", AddressSanitizer";
#endif
  return build;
}

// The firmware routines that ran, with the deepest stack use of each (a nested call, such as a
// callback or notification fired by what the routine installed, counts in its caller's figure
// too); *most is the deepest of them.
inline nlohmann::json StackJson(const std::vector<host::stack::StackUse>& uses, size_t* most) {
  nlohmann::json list = nlohmann::json::array();
  *most = 0;
  for (const host::stack::StackUse& u : uses) {
    list.push_back({{"routine", u.Name}, {"bytes", u.Bytes}, {"nesting", u.Depth}});
    *most = std::max(*most, u.Bytes);
  }
  return list;
}

}  // namespace boardsim
