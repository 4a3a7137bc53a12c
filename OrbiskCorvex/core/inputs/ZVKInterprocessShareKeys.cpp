/*
 * Defines the channel name and announcement keys of frame sharing, checking at build time that one
 * key's length matches the platform's.
 */
#include "OrbiskCorvex/core/inputs/ZVKInterprocessShareKeys.h"

#include "platform/engine/SharedFrameWire.h"

const char kDefaultChannelName[] = "ZVKDefaultIPCChannel";
const char kShareOutputNotificationIOSurfaceIDKey[] = "IOSurfaceIDKey";
const char kShareOutputNotificationWidthKey[] = "width";
const char kShareOutputNotificationHeightKey[] = "height";

static_assert(sizeof kShareOutputNotificationIOSurfaceIDKey == sizeof platform::sharedframe::kSurfaceIDKey);
