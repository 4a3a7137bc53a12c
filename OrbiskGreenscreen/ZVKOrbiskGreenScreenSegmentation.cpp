#include "OrbiskGreenscreen/ZVKOrbiskGreenScreenSegmentation.h"

#include "platform/ml/ImageFeature.h"
#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace {

constexpr const char* kInputName = "inputImage";
constexpr const char* kOutputName = "outputImage";

cv::Mat matOf(platform::PixelBuffer& buffer, int type)
{
    return cv::Mat(buffer.height(), buffer.width(), type, buffer.baseAddress(), size_t(buffer.bytesPerRow()));
}

const platform::ml::TensorDesc* find(const std::vector<platform::ml::TensorDesc>& list, const char* name)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& desc) { return desc.name == name; });
    return it == list.end() ? nullptr : &*it;
}

} // namespace

std::shared_ptr<ZVKOrbiskGreenScreenSegmentation> ZVKOrbiskGreenScreenSegmentation::initWithModelURL(
    const std::filesystem::path& model)
{
    auto file = platform::ml::ModelStore({ model.parent_path() }).resolve(model.stem().string());
    if (!file)
        return nullptr;
    auto session = platform::ml::open(file.value(), {});
    if (!session)
        return nullptr;
    auto constraint = platform::ml::inputImageConstraint(*session.value(), file.value().manifest, kInputName);
    const auto* output = find(session.value()->outputs(), kOutputName);
    // The pool needs a fixed size on both sides; the mask is one component.
    if (!constraint || constraint->width <= 0 || constraint->height <= 0 || !output || output->shape.size() != 4
        || output->shape[1] != 1 || output->shape[2] <= 0 || output->shape[3] <= 0)
        return nullptr;
    auto pool = ZVKPixelBufferPool::newWithPixelBufferAttributes(ZVKPixelBuffer::defaultAttributesWithWidth(
        std::uint64_t(constraint->width), std::uint64_t(constraint->height)));
    if (!pool)
        return nullptr;
    std::shared_ptr<ZVKOrbiskGreenScreenSegmentation> segmentation(new ZVKOrbiskGreenScreenSegmentation());
    segmentation->m_segmentationModel = std::move(session.value());
    segmentation->m_input = std::make_unique<platform::ml::ImageConstraint>(*constraint);
    segmentation->m_scaledInputPixelBufferPool = std::move(pool);
    segmentation->m_inputSize = { double(constraint->width), double(constraint->height) };
    segmentation->m_outputSize = { double(output->shape[3]), double(output->shape[2]) };
    return segmentation;
}

ZVKOrbiskGreenScreenSegmentation::~ZVKOrbiskGreenScreenSegmentation() = default;

PixelBufferRef ZVKOrbiskGreenScreenSegmentation::createScaledPixelBuffer(platform::PixelBuffer* frame)
{
    if (!frame || frame->pixelFormat() != platform::PixelFormat::bgra32 || frame->width() <= 0 || frame->height() <= 0)
        return nullptr;
    auto scaled = m_scaledInputPixelBufferPool->requestPixelBuffer();
    if (!scaled)
        return nullptr;
    const cv::Mat source = matOf(*frame, CV_8UC4);
    cv::Mat target = matOf(*scaled, CV_8UC4);
    const bool shrinking = scaled->width() < frame->width() && scaled->height() < frame->height();
    cv::resize(source, target, target.size(), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    return scaled;
}

PixelBufferRef ZVKOrbiskGreenScreenSegmentation::runWithPixelBuffer(platform::PixelBuffer* frame, ZVKErrorRef* error)
{
    const auto scaled = createScaledPixelBuffer(frame);
    if (!scaled)
        return nullptr;
    const int width = scaled->width(), height = scaled->height();
    const size_t plane = size_t(width) * size_t(height);

    // "inputImage": planes in the model's channel order, (pixel x scale - mean) / std.
    m_inputValues.resize(3 * plane);
    const bool rgb = m_input->channelOrder != "BGR";
    for (int c = 0; c < 3; ++c) {
        const int byte = rgb ? 2 - c : c; // BGRA bytes
        const float scale = float(m_input->pixelScale / m_input->std[size_t(c)]);
        const float offset = float(-m_input->mean[size_t(c)] / m_input->std[size_t(c)]);
        float* out = m_inputValues.data() + size_t(c) * plane;
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = scaled->baseAddress() + size_t(y) * size_t(scaled->bytesPerRow());
            for (int x = 0; x < width; ++x)
                *out++ = float(row[4 * x + byte]) * scale + offset;
        }
    }
    const int maskWidth = int(m_outputSize.width), maskHeight = int(m_outputSize.height);
    m_outputValues.assign(size_t(maskWidth) * size_t(maskHeight), 0.f);
    const platform::ml::Tensor input { kInputName, m_inputValues, { 1, 3, height, width } };
    platform::ml::Tensor output { kOutputName, m_outputValues, { 1, 1, maskHeight, maskWidth } };
    if (auto ran = m_segmentationModel->run({ &input, 1 }, { &output, 1 }); !ran) {
        if (error)
            *error = std::make_shared<ZVKError>(kErrorDomain, kErrorPrediction, ran.error().message.toStdString());
        return nullptr;
    }
    auto mask = platform::PixelBuffer::create(maskWidth, maskHeight, platform::PixelFormat::oneComponent8);
    if (!mask)
        return nullptr;
    const float* values = m_outputValues.data();
    for (int y = 0; y < maskHeight; ++y) {
        uint8_t* row = mask->baseAddress() + size_t(y) * size_t(mask->bytesPerRow());
        for (int x = 0; x < maskWidth; ++x) {
            const float v = *values++;
            row[x] = std::isfinite(v) ? uint8_t(std::lround(std::clamp(v, 0.f, 1.f) * 255.f)) : 0;
        }
    }
    return mask;
}
