#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

#include <string>
#include <string_view>

// "{x, y}" with each coordinate in its shortest exact form.
ZVK_EXPORT std::string ZVKStringFromPoint(platform::Point point);
// Reads the first two numbers of the text (as written by ZVKStringFromPoint); a missing one is 0.
ZVK_EXPORT platform::Point ZVKPointFromString(std::string_view text);
