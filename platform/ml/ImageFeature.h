#pragma once

#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelManifest.h"

#include <QImage>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace platform::ml {

// What an image input of a model takes: its size and how pixels become values
// (value = (pixel * pixel_scale - mean) / std per channel, in the manifest's channel order).
struct ImageConstraint {
    int64_t width = 0;
    int64_t height = 0;
    std::string channelOrder = "RGB";
    double pixelScale = 1.0 / 255.0;
    std::array<double, 3> mean { 0, 0, 0 };
    std::array<double, 3> std { 1, 1, 1 };
};

// An input is an image when it has three channels; a free height or width takes the manifest's
// first input size. Nothing, without a message, for another name or a non-image input.
std::optional<ImageConstraint> inputImageConstraint(
    const InferenceSession& session, const ModelManifest& manifest, const std::string& name);

// The input's values ([1, 3, H, W]) from an image with an EXIF orientation (1 to 8), stretched to
// the constraint's size. Errors: "Error: could not get image constraint for input named '<name>'",
// "Error: could not get feature value for image <description>".
Result<std::vector<float>> inputFeatureValue(const InferenceSession& session, const ModelManifest& manifest,
    const std::string& name, const QImage& image, int orientation = 1);
// The same from an image file: "Error: could not get feature value for image at '<path>'".
Result<std::vector<float>> inputFeatureValue(const InferenceSession& session, const ModelManifest& manifest,
    const std::string& name, const QString& imagePath, int orientation = 1);

// Turns an image with an EXIF orientation upright.
QImage orientedUpright(const QImage& image, int orientation);

} // namespace platform::ml
