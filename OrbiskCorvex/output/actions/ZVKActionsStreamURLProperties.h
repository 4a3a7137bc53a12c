#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <string>

// What a probe of a web page found, as a flag set: 1 a secure connection failed or was not
// kept, 2 it answered securely with a trusted certificate, 4 no framing restriction, 8 framing
// restricted; 0 nothing known.
enum ZVKActionsStreamURLProperties : unsigned {
    ZVKActionsStreamURLPropertiesSSLFailed = 1,
    ZVKActionsStreamURLPropertiesSSLTrusted = 2,
    ZVKActionsStreamURLPropertiesFramingAllowed = 4,
    ZVKActionsStreamURLPropertiesFramingBlocked = 8,
};

// "ssl:1" (bit 2) or "ssl:0" (bit 1), then "iframe-blocking:1" (8) or "iframe-blocking:0" (4),
// joined by ";".
ZVK_EXPORT std::string ZVKSerializeActionStreamURLProperties(unsigned properties);
// The flag set of such a text; 0 for a blank text or one of more than two parts.
ZVK_EXPORT unsigned ZVKActionsStreamURLPropertiesFromString(const std::string& text);
// The flag reading of texts: after white space, a sign and zeros, Y, y, T, t or 1-9.
ZVK_EXPORT bool ZVKBoolValueOfString(const std::string& text);
