#pragma once

#include <QString>

namespace kalvo {

// Companion ids and slugs come from the backend, the catalog and deep links. Before one names a
// folder or a URL segment it must be a plain token: letters, digits, '-', '_' and '.', at most
// 128 characters, not starting with '.'. Anything else could climb out of the folder it names.
bool isValidCompanionIdentifier(const QString& identifier);

// The identifier percent-encoded as exactly one URL path segment ('/' and '?' encoded too).
QString companionPathSegment(const QString& identifier);

// The user's cache root (XDG cache home); read anew on each call so a changed environment counts.
QString userCachesDirectory();

} // namespace kalvo
