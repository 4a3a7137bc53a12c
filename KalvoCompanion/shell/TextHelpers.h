#pragma once

#include <QString>

namespace kalvo {

// Upper-case initials of a person's name: given and family name when the text reads as a name,
// otherwise the first letters of the first and last blank-separated words. Empty gives empty.
QString initials(const QString& name);

// 32 lower-case hex digits of the MD5 of the UTF-8 text; empty when the text is not valid
// UTF-16 (an unpaired surrogate), rather than hashing a lossy conversion.
QString md5(const QString& text);

} // namespace kalvo
