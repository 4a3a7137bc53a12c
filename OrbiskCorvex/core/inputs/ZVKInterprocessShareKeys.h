#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

// The names both ends of frame sharing use: the channel when none is given and the keys of a
// frame announcement's user information.
ZVK_EXPORT extern const char kDefaultChannelName[];
ZVK_EXPORT extern const char kShareOutputNotificationIOSurfaceIDKey[];
ZVK_EXPORT extern const char kShareOutputNotificationWidthKey[];
ZVK_EXPORT extern const char kShareOutputNotificationHeightKey[];
