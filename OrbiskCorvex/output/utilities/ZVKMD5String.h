#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <string>

// The MD5 digest of the text's UTF-8 bytes as 32 lower-case hexadecimal digits.
ZVK_EXPORT std::string ZVKMD5String(const std::string& text);
// A fresh identifier: the MD5 text of a new UUID's upper-case text form. Every identifier the
// engine makes up has this form.
ZVK_EXPORT std::string ZVKRandomMD5String();
