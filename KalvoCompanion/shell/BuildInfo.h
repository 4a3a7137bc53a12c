#pragma once

#include <QString>

namespace kalvo {

// The program's version and build as the build recorded them: the project's version, and the
// build number given at configure time or else the commit's short hash. Neither is ever empty.
class BuildInfo {
public:
    static QString version();
    static QString build();
};

} // namespace kalvo
