#include "BuildInfo.h"

// Rewritten when the commit changes: only this source includes it, so only it recompiles.
#include "KalvoBuildInfo.h"

namespace kalvo {

QString BuildInfo::version()
{
    return QString::fromLatin1(buildinfo::version);
}

QString BuildInfo::build()
{
    return QString::fromLatin1(buildinfo::build);
}

} // namespace kalvo
