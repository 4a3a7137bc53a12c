#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <string>

// File extensions a watermark may have, in any letter case.
ZVK_EXPORT bool ZVKIsValidExtensionForVideoWatermark(const std::string& extension); // mp4, mov
ZVK_EXPORT bool ZVKIsValidExtensionForImageWatermark(const std::string& extension); // png, jpg, jpeg
