// The boot on a time line: one bar per PEI step and per DXE driver or component, placed on the
// virtual clock, as an SVG picture.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace boardsim {

std::string TimelineSvg(const nlohmann::json& boot);

}  // namespace boardsim
