#include "OnDemandLibraries.h"

namespace {

// In the order they depend on one another. Their file names are read from the libraries at
// configure time.
enum { CRYPTO, SSL };

[[maybe_unused]] constexpr const char* kalvo_tls_libraries[] = {
    KALVO_SONAME_CRYPTO,
    KALVO_SONAME_SSL,
};

} // namespace

#define KALVO_ON_DEMAND_SET tls
#define KALVO_ON_DEMAND_LIST "TlsFunctionList.h"
#define KALVO_ON_DEMAND_LOADER loadTlsLibraries
#include "OnDemandJumps.h"
