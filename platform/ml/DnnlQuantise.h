#pragma once

// A oneDNN session's int8 forms and filters.

#include "platform/ml/DnnlSharedModel.h"
#include "platform/ml/ModelManifest.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::ml::onednn {

// The forms of the plan's values in int8 from the manifest (see SharedModel::quantised), and the
// filters quantised, a scale per output channel. Without VNNI (see DnnlSession::hasVnni) a pair of
// u8 x s8 products is summed in 16 bits, which two products of 255 and 127 overflow: filters
// reading u8 are scaled so that no two weights summed so come to more than 128.
Result<void> quantiseModel(SharedModel& shared, const ModelManifest& manifest, bool vnni);
// One output channel's filter (`row`, input channels innermost, `channels` of them) into `weights`;
// its scale. `pairs`: no two weights of neighbouring channels (0 and 1, 2 and 3, ... of a tap) come
// to more than 128 together.
float quantiseFilterRow(std::span<const float> row, size_t channels, bool pairs, std::span<int8_t> weights);

} // namespace platform::ml::onednn
