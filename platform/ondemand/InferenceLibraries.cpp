#include "OnDemandLibraries.h"

namespace {

// In the order they depend on one another. Their file names are read from the libraries at
// configure time.
enum { PTHREADPOOL, XNNPACK, ONNX, DNN, OBJDETECT, GOMP, DNNL };

[[maybe_unused]] constexpr const char* kalvo_inference_libraries[] = {
    KALVO_SONAME_PTHREADPOOL,
    KALVO_SONAME_XNNPACK,
    KALVO_SONAME_ONNX,
    KALVO_SONAME_DNN,
    KALVO_SONAME_OBJDETECT,
    KALVO_SONAME_GOMP,
    KALVO_SONAME_DNNL,
};

} // namespace

#define KALVO_ON_DEMAND_SET inference
#define KALVO_ON_DEMAND_LIST "InferenceFunctionList.h"
#define KALVO_ON_DEMAND_LOADER loadInferenceLibraries
#include "OnDemandJumps.h"
