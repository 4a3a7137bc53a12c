#pragma once

#include <QString>

namespace platform {

// The program's own folder in the user's caches (<XDG cache>/<bundle identifier>): every cache
// the program keeps lives under it. Empty when the user has no cache location.
QString cachesDirectory();

} // namespace platform
