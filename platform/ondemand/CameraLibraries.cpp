#include "OnDemandLibraries.h"

namespace {

// In the order they depend on one another. Their file names are read from the libraries at
// configure time.
enum { GSTREAMER, GSTVIDEO, GSTAPP };

[[maybe_unused]] constexpr const char* kalvo_camera_libraries[] = {
    KALVO_SONAME_GSTREAMER,
    KALVO_SONAME_GSTVIDEO,
    KALVO_SONAME_GSTAPP,
};

} // namespace

#define KALVO_ON_DEMAND_SET camera
#define KALVO_ON_DEMAND_LIST "CameraFunctionList.h"
#define KALVO_ON_DEMAND_LOADER loadCameraLibraries
#include "OnDemandJumps.h"
