// The dispatch in the record, for both phases' runners: why each part ran, and what never ran.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BootDescription.h"
#include "Dispatcher.h"

namespace boardsim {

inline nlohmann::json GuidLabels(const std::vector<EFI_GUID>& guids) {
  nlohmann::json labels = nlohmann::json::array();
  for (const EFI_GUID& g : guids) labels.push_back(formats::fv::GuidLabel(g));
  return labels;
}

// Why the dispatcher ran a part: the expression and the interfaces that satisfied it.
inline nlohmann::json DispatchJson(const formats::fv::DispatchReason& why) {
  nlohmann::json j = {
      {"reason", why.Text()}, {"depex", why.Depex}, {"satisfiedBy", GuidLabels(why.SatisfiedBy)}};
  if (!why.Anchor.empty()) j["anchor"] = why.Anchor;
  return j;
}

// A part that never ran: its expression, what it lacked and why.
inline nlohmann::json NotDispatchedJson(const host::boot::Part& part, const std::string& depex,
                                        const std::vector<EFI_GUID>& lacked,
                                        const std::string& why) {
  nlohmann::json j = {{"name", part.Name},
                      {"kind", host::boot::ToString(part.Kind)},
                      {"depex", depex},
                      {"lacked", GuidLabels(lacked)},
                      {"why", why}};
  if (!part.Volume.empty()) j["volume"] = part.Volume;
  return j;
}

}  // namespace boardsim
