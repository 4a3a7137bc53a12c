/*
 * Turns a picture into the float values an image input of a model expects. inputImageConstraint
 * settles size and normalisation from the session's declared shape and the manifest;
 * inputFeatureValue then turns the image upright, stretches it and writes the pixels plane by
 * plane. The overload for a path reads the image and hands over to the other.
 */
#include "platform/ml/ImageFeature.h"

#include "platform/media/ImageFileReader.h"

#include <QTransform>

namespace platform::ml {

namespace {

Error featureError(const std::string& message)
{
    return Error { "platform.ml.ImageFeature", 1, QString::fromStdString(message) };
}

} // namespace

std::optional<ImageConstraint> inputImageConstraint(
    const InferenceSession& session, const ModelManifest& manifest, const std::string& name)
{
    for (const auto& input : session.inputs()) {
        if (input.name != name)
            continue;
        if (input.shape.size() != 4 || input.shape[1] != 3)
            return std::nullopt;
        ImageConstraint constraint;
        constraint.height = input.shape[2];
        constraint.width = input.shape[3];
        // Sizes are held as width, then height, while the shape has height first: a [1, 3, -1, -1]
        // input with a first size of (640, 480) gets height 480 and width 640.
        if (!manifest.inputSizes.empty()) {
            if (constraint.height < 0)
                constraint.height = manifest.inputSizes.front().second;
            if (constraint.width < 0)
                constraint.width = manifest.inputSizes.front().first;
        }
        if (constraint.width <= 0 || constraint.height <= 0)
            return std::nullopt;
        constraint.channelOrder = manifest.channelOrder;
        constraint.pixelScale = manifest.pixelScale;
        constraint.mean = manifest.mean;
        constraint.std = manifest.std;
        return constraint;
    }
    return std::nullopt;
}

QImage orientedUpright(const QImage& image, int orientation)
{
    QTransform transform;
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        transform.rotate(180);
        break;
    case 4:
        return image.mirrored(false, true);
    case 5: // transpose
        transform.rotate(-90);
        // Mirroring sends (x, y) to (w-1-x, y) and the quarter turn anticlockwise then gives (y,
        // x), which is the transpose; turning clockwise instead gives the transverse of case 7.
        return image.mirrored(true, false).transformed(transform);
    case 6:
        transform.rotate(90);
        break;
    case 7: // transverse
        transform.rotate(90);
        return image.mirrored(true, false).transformed(transform);
    case 8:
        transform.rotate(-90);
        break;
    default:
        return image;
    }
    return image.transformed(transform);
}

Result<std::vector<float>> inputFeatureValue(const InferenceSession& session, const ModelManifest& manifest,
    const std::string& name, const QImage& image, int orientation)
{
    auto constraint = inputImageConstraint(session, manifest, name);
    if (!constraint)
        return featureError("Error: could not get image constraint for input named '" + name + "'");
    if (image.isNull() || orientation < 1 || orientation > 8) {
        return featureError("Error: could not get feature value for image " + std::to_string(image.width()) + "x"
            + std::to_string(image.height()) + " (orientation " + std::to_string(orientation) + ")");
    }
    // Turned before scaling, because orientations 5 to 8 swap the sides and the constraint's size
    // is that of the upright picture. RGB888 fixes three bytes a pixel in the order the loop
    // indexes.
    const QImage upright
        = orientedUpright(image, orientation)
              .scaled(int(constraint->width), int(constraint->height), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
              .convertToFormat(QImage::Format_RGB888);
    const int64_t plane = constraint->width * constraint->height;
    std::vector<float> values(size_t(3 * plane));
    const bool bgr = constraint->channelOrder == "BGR";
    for (int64_t y = 0; y < constraint->height; ++y) {
        // Taken line by line, since QImage pads each line to a multiple of 4 bytes: 5 pixels take
        // 16 bytes, not 15.
        const uint8_t* row = upright.constScanLine(int(y));
        for (int64_t x = 0; x < constraint->width; ++x) {
            for (int64_t c = 0; c < 3; ++c) {
                const double pixel = row[x * 3 + (bgr ? 2 - c : c)];
                // At 4 x 2 a plane has 8 values, so channel 1 at x 2, y 1 lands at 8 + 4 + 2 = 14.
                // Mean and std go by the output channel, hence in BGR order for a BGR model.
                values[size_t(c * plane + y * constraint->width + x)] = float(
                    (pixel * constraint->pixelScale - constraint->mean[size_t(c)]) / constraint->std[size_t(c)]);
            }
        }
    }
    return values;
}

Result<std::vector<float>> inputFeatureValue(const InferenceSession& session, const ModelManifest& manifest,
    const std::string& name, const QString& imagePath, int orientation)
{
    // Checked ahead of the file, so a wrong input name is reported without decoding an image.
    if (!inputImageConstraint(session, manifest, name))
        return featureError("Error: could not get image constraint for input named '" + name + "'");
    const QImage image = platform::ImageFileReader::read(imagePath);
    if (image.isNull())
        return featureError("Error: could not get feature value for image at '" + imagePath.toStdString() + "'");
    return inputFeatureValue(session, manifest, name, image, orientation);
}

} // namespace platform::ml
