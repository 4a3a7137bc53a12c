#include "OnDemandLibraries.h"

namespace {

// In the order they depend on one another. Their file names are read from the libraries at
// configure time.
enum { SRTP, VPX };

[[maybe_unused]] constexpr platform::OnDemandLibrary kalvo_call_libraries[] = {
    { KALVO_SONAME_SRTP },
    { KALVO_SONAME_VPX },
};

} // namespace

#define KALVO_ON_DEMAND_SET call
#define KALVO_ON_DEMAND_LIST "CallFunctionList.h"
#include "OnDemandJumps.h"

void platform::loadCallLibraries()
{
    KALVO_ON_DEMAND_LOAD();
}
