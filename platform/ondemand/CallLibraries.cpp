#include "OnDemandLibraries.h"

namespace {

// In the order they depend on one another. Their file names are read from the libraries at
// configure time.
enum { SRTP, VPX };

[[maybe_unused]] constexpr const char* kalvo_call_libraries[] = {
    KALVO_SONAME_SRTP,
    KALVO_SONAME_VPX,
};

} // namespace

#define KALVO_ON_DEMAND_SET call
#define KALVO_ON_DEMAND_LIST "CallFunctionList.h"
#define KALVO_ON_DEMAND_LOADER loadCallLibraries
#include "OnDemandJumps.h"
