#include "OnDemandLibraries.h"

namespace {

// In the order they depend on one another. Their file names are read from the libraries at
// configure time.
enum { CMARK, ZIP, PUGIXML };

[[maybe_unused]] constexpr const char* kalvo_document_libraries[] = {
    KALVO_SONAME_CMARK,
    KALVO_SONAME_ZIP,
    KALVO_SONAME_PUGIXML,
};

} // namespace

#define KALVO_ON_DEMAND_SET document
#define KALVO_ON_DEMAND_LIST "DocumentFunctionList.h"
#define KALVO_ON_DEMAND_LOADER loadDocumentLibraries
#include "OnDemandJumps.h"
