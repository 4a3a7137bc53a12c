/*
 * Turns a frame into a face rectangle. A frame is fitted to a size the network accepts, unpacked
 * into float planes and run through the model; the outputs become scored boxes, of which one is
 * chosen, scaled back and adjusted by the insets. The frame's own size goes along to the last
 * step, which picks the model size again by the same rule to undo the stretch. Finding no face is
 * a success with a zero rectangle, while unusable input or output is an error.
 */
#include "FaceDetect.h"

#include "platform/media/PixelBufferUtilities.h"

#include <cmath>

namespace kalvo {

namespace {

// A null model gives an empty list, and detectFace() then stops before it would use the model.
std::vector<QSizeF> sizesOf(const FaceDetectionModel* model)
{
    std::vector<QSizeF> sizes;
    if (model) {
        for (const auto& size : model->inputSizes())
            sizes.emplace_back(size);
    }
    return sizes;
}

platform::Error detectError(int code, const QString& message)
{
    return { QStringLiteral("FaceDetect"), code, message };
}

} // namespace

platform::Result<std::unique_ptr<FaceDetect>> FaceDetect::create(
    int computeUnits, float nmsIoUThreshold, float faceScoreThreshold, EdgeInsets detectedBoxInsets)
{
    (void)computeUnits;
    auto model = S3fdFaceDetectionModel::load();
    if (!model)
        return model.error();
    return std::make_unique<FaceDetect>(
        std::move(model.value()), nmsIoUThreshold, faceScoreThreshold, detectedBoxInsets);
}

// The sizes are read from the model before it is moved into m_model; this relies on
// model_input_sizes being declared first in the class.
FaceDetect::FaceDetect(std::unique_ptr<FaceDetectionModel> model, float nmsIoUThreshold, float faceScoreThreshold,
    EdgeInsets detectedBoxInsets)
    : model_input_sizes(sizesOf(model.get()))
    , nms_iou_threshold(nmsIoUThreshold)
    , face_score_threshold(faceScoreThreshold)
    , detected_box_insets(detectedBoxInsets)
    , m_model(std::move(model))
{
}

bool FaceDetect::isModelInputSize(double width, double height) const
{
    for (const auto& size : model_input_sizes) {
        if (size.width() == width && size.height() == height)
            return true;
    }
    return false;
}

// An empty size means that there is nothing to choose from. With 720x1024 and 1024x720 on offer, a
// 1920x1080 frame has ratio 0.5625, which is 0.86 away from the first and 0.14 from the second, so
// 1024x720 wins.
QSizeF FaceDetect::bestModelInputSize(double width, double height) const
{
    if (model_input_sizes.empty())
        return {};
    const double ratio = height / width;
    QSizeF best = model_input_sizes.front();
    double bestDifference = std::abs(best.height() / best.width() - ratio);
    for (size_t i = 1; i < model_input_sizes.size(); ++i) {
        const auto& size = model_input_sizes[i];
        const double difference = std::abs(size.height() / size.width() - ratio);
        if (difference < bestDifference) {
            best = size;
            bestDifference = difference;
        }
    }
    return best;
}

platform::PixelBufferRef FaceDetect::resizedForModel(
    const platform::PixelBufferRef& frame, double width, double height) const
{
    if (isModelInputSize(width, height))
        return frame;
    const QSizeF target = bestModelInputSize(width, height);
    if (target.isEmpty())
        return nullptr;
    // The aspect ratio is not kept: 1920x1080 to 1024x720 shrinks x by 0.533 and y by 0.667, so
    // faceRect() must scale each axis on its own.
    return platform::scalePixelBuffer(*frame, int(target.width()), int(target.height()));
}

// Writes one full plane per channel, in the order B, G, R, instead of interleaved pixels. Assumes
// 4 bytes per pixel, which detectFace() checks; any format other than argb32 is read as B, G, R,
// A.
std::vector<float> FaceDetect::makeInputTensor(const platform::PixelBuffer& buffer)
{
    const int width = buffer.width();
    const int height = buffer.height();
    const size_t plane = size_t(width) * height;
    std::vector<float> tensor(plane * 3);
    const bool argb = buffer.pixelFormat() == platform::PixelFormat::argb32;
    // B, G, R byte offsets inside a pixel.
    const int offsets[3] = { argb ? 3 : 0, argb ? 2 : 1, argb ? 1 : 2 };
    const float means[3] = { 104.f, 117.f, 123.f };
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by the buffer's stride, which can be larger than width * 4, while the
        // tensor is packed tightly.
        const uint8_t* row = buffer.data() + size_t(y) * buffer.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c)
                tensor[plane * c + size_t(y) * width + x] = float(row[x * 4 + offsets[c]]) - means[c];
        }
    }
    return tensor;
}

platform::Result<Rect> FaceDetect::detectFace(const platform::PixelBuffer& frame)
{
    if (platform::bytesPerPixel(frame.pixelFormat()) != 4)
        return detectError(5, QStringLiteral("Face detection needs a 4-byte-per-pixel frame"));
    if (model_input_sizes.empty())
        return detectError(6, QStringLiteral("The face detection model declares no input size"));
    const double width = frame.width();
    const double height = frame.height();
    // resizedForModel() takes a reference and may hand the same frame back, so the caller's frame
    // is wrapped in one.
    auto borrowed = platform::PixelBufferRef::retain(const_cast<platform::PixelBuffer*>(&frame));
    const auto input = resizedForModel(borrowed, width, height);
    if (!input)
        return detectError(7, QStringLiteral("Unable to scale the frame for face detection"));
    auto outputs = m_model->run(makeInputTensor(*input), input->width(), input->height());
    if (!outputs)
        return outputs.error();
    // Passes the original frame size, not the scaled one, so that the box can be mapped back.
    return faceRect(outputs.value(), width, height);
}

// Each level is a grid of cells with one anchor per cell, the stride doubling from 4 to 128. The
// box is the anchor, shifted and resized by the four regression values. At level 2 the stride is
// 16 and the anchor 64; cell 5 of a grid 4 columns wide is row 1, column 1, centred at (24, 24),
// and zero regression gives a 64x64 box from (-8, -8).
platform::Result<std::vector<BoundingBox>> FaceDetect::decodeCandidates(const S3fdOutputs& outputs)
{
    std::vector<BoundingBox> candidates;
    for (int level = 0; level < 6; ++level) {
        const auto& out = outputs[size_t(level)];
        const int64_t rows = out.clsShape[2];
        const int64_t columns = out.clsShape[3];
        // Checked before multiplying, since two negative sizes would give a positive cell count.
        if (rows < 0 || columns < 0)
            return detectError(8, QStringLiteral("Face detection output cls%1 has a negative size").arg(level + 1));
        const int64_t cells = rows * columns;
        if (int64_t(out.cls.size()) < 2 * cells || int64_t(out.reg.size()) < 4 * cells)
            return detectError(8, QStringLiteral("Face detection output cls%1 or reg%1 is too short").arg(level + 1));
        const float stride = float(4 << level);
        const float anchor = 4 * stride;
        for (int64_t j = 0; j < cells; ++j) {
            // Scores come from the second channel, which starts after the first channel's cells.
            const float score = out.cls[size_t(cells + j)];
            // Written as a negation so that a NaN score is skipped too; NaN would break the
            // ordering that the later sort relies on.
            if (!(score > 0.05f))
                continue;
            const float row = float(j / columns);
            const float column = float(j % columns);
            const float cx = stride / 2 + stride * column;
            const float cy = stride / 2 + stride * row;
            const float dx = out.reg[size_t(j)];
            const float dy = out.reg[size_t(cells + j)];
            const float dw = out.reg[size_t(2 * cells + j)];
            const float dh = out.reg[size_t(3 * cells + j)];
            const float w = anchor * std::exp(0.2f * dw);
            const float h = anchor * std::exp(0.2f * dh);
            const float x1 = cx + 0.1f * anchor * dx - 0.5f * w;
            const float y1 = cy + 0.1f * anchor * dy - 0.5f * h;
            // The level is stored as the class, but faceRect() suppresses without regard to class,
            // so boxes of different levels compete. The extents come from float corners and can
            // differ from w and h by rounding.
            candidates.push_back({ level, score, Rect { x1, y1, double((x1 + w) - x1), double((y1 + h) - y1) } });
        }
    }
    return candidates;
}

platform::Result<Rect> FaceDetect::faceRect(const S3fdOutputs& outputs, double width, double height) const
{
    auto decoded = decodeCandidates(outputs);
    if (!decoded)
        return decoded.error();
    const auto& candidates = decoded.value();
    if (candidates.empty())
        return Rect {};
    const auto kept = nonMaximumSuppression(candidates, int64_t(candidates.size()), nms_iou_threshold);
    const BoundingBox* best = nullptr;
    // The kept positions are in descending score order, so the first one above the threshold is
    // the best.
    for (const int64_t position : kept) {
        if (candidates[size_t(position)].score > face_score_threshold) {
            best = &candidates[size_t(position)];
            break;
        }
    }
    if (!best)
        return Rect {};
    double minX = best->rect.x;
    double maxX = best->rect.x + best->rect.width;
    double minY = best->rect.y;
    double maxY = best->rect.y + best->rect.height;
    // Undoes the stretch of resizedForModel(). For a 1920x1080 frame run at 1024x720, x 512
    // becomes 960 and y 360 becomes 540.
    if (!isModelInputSize(width, height)) {
        const QSizeF size = bestModelInputSize(width, height);
        // detectFace() has already ruled this out, but faceRect() can also be called directly.
        if (size.isEmpty())
            return detectError(6, QStringLiteral("The face detection model declares no input size"));
        minX *= width / size.width();
        maxX *= width / size.width();
        minY *= height / size.height();
        maxY *= height / size.height();
    }
    // Insets are added to the edges, so negative left and top and positive right and bottom widen
    // the box. Edges 100 and 300 with insets -20 and 20 become 80 and 320. Clamping comes
    // afterwards, so widening cannot push the left or top edge below 0 or the right or bottom edge
    // past the frame.
    double x = minX + detected_box_insets.left;
    if (x <= 0)
        x = 0;
    double y = minY + detected_box_insets.top;
    if (y <= 0)
        y = 0;
    double right = maxX + detected_box_insets.right;
    if (right > width)
        right = width;
    double bottom = maxY + detected_box_insets.bottom;
    if (bottom > height)
        bottom = height;
    return Rect { x, y, right - x, bottom - y };
}

} // namespace kalvo
