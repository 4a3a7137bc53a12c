/*
 * Runs an ONNX model with OpenCV's DNN module on the CPU and checks a caller's tensors against the
 * model's descriptions. create() parses the model's bytes into a net; run() then takes the tensors
 * through checkTensors, checkLayerSizes, setInput and forward, in that order, before it copies the
 * results out. outputShapes() takes a similar path with blobs of zeros to learn which sizes come
 * out. Both share the net, the result blobs and the last accepted input shapes with no lock around
 * them, so calls on one session must not overlap. What OpenCV throws while loading or running
 * becomes an Error.
 */
#include "platform/ml/OpenCvDnnSession.h"

#include "platform/ml/OnnxModelCheck.h"

#include <algorithm>
#include <mutex>

#include <opencv2/core/utility.hpp>

namespace platform::ml {

namespace {

constexpr const char* errorDomain = "platform.ml.InferenceSession";

Error sessionError(int64_t code, const std::string& what)
{
    return Error { errorDomain, code, QString::fromStdString(what) };
}

// An empty shape gives 1, the product of no factors, and a single dimension of 0 makes the whole
// count 0.
int64_t elementCount(std::span<const int64_t> shape)
{
    int64_t count = 1;
    for (int64_t dim : shape)
        count *= dim;
    return count;
}

} // namespace

// An option of 0 or below leaves the choice to this function, and only then does the limit of 8
// apply. On 16 cores an option of 12 gives 12 and an option of 0 gives 8; on 4 cores both give 4.
int sessionThreads(const SessionOptions& options)
{
    // More threads than the CPUs this process may use would wait at every layer for one of
    // them to get a CPU back.
    if (options.threads > 0)
        return std::min(options.threads, availableCores());
    return std::min(availableCores(), 8);
}

// The shapes are checked first, so the batch compared with maxBatch is one that all tensors agree
// on. Only the batch error carries the caller's domain; a failure of checkTensors keeps its own
// domain and code.
Result<int64_t> checkBatch(const InferenceSession& session, std::span<const Tensor> in, std::span<Tensor> out,
    int maxBatch, const char* domain)
{
    auto checked
        = checkTensors(session.inputs(), session.outputs(), in, std::span<const Tensor>(out.data(), out.size()));
    if (!checked)
        return checked.error();
    if (checked.value() > maxBatch) {
        return Error { domain, 23,
            QString::fromStdString("batch " + std::to_string(checked.value()) + " is above the session's maxBatch "
                + std::to_string(maxBatch)) };
    }
    return checked;
}

// Inputs and outputs go through one loop, so the batch of the first tensor binds every later one
// on both sides. Tensors are matched by name, so the caller may pass them in any order.
Result<int64_t> checkTensors(const std::vector<TensorDesc>& inputs, const std::vector<TensorDesc>& outputs,
    std::span<const Tensor> in, std::span<const Tensor> out)
{
    int64_t batch = -1;
    struct Side {
        const char* kind;
        const std::vector<TensorDesc>& descs;
        std::span<const Tensor> given;
    };
    for (const Side& side : { Side { "input", inputs, in }, Side { "output", outputs, out } }) {
        // With equal counts, finding each described name below leaves no place for an extra
        // tensor, as long as the described names differ.
        if (side.given.size() != side.descs.size()) {
            return sessionError(2,
                std::string("the model has ") + std::to_string(side.descs.size()) + " " + side.kind + "s, "
                    + std::to_string(side.given.size()) + " given");
        }
        for (const auto& desc : side.descs) {
            auto it = std::find_if(
                side.given.begin(), side.given.end(), [&](const Tensor& t) { return t.name == desc.name; });
            if (it == side.given.end())
                return sessionError(2, std::string("no ") + side.kind + " \"" + desc.name + "\" given");
            const size_t rank = desc.shape.size();
            // Dimension 0 is the batch and is checked separately below. A negative described size
            // is free: {-1, 3, -1, -1} accepts {2, 3, 480, 640} and refuses {2, 1, 480, 640}.
            for (size_t i = 1; i < rank; ++i) {
                if (desc.shape[i] >= 0 && it->shape[i] != desc.shape[i]) {
                    std::vector<int64_t> given(it->shape.begin(), it->shape.begin() + long(rank));
                    return sessionError(2,
                        std::string(side.kind) + " \"" + desc.name + "\" has shape " + shapeText(given)
                            + ", the model wants " + shapeText(desc.shape));
                }
            }
            // The batch is -1 until the first tensor sets it, so that tensor may bring any
            // positive size.
            if (it->shape[0] <= 0 || (batch >= 0 && it->shape[0] != batch))
                return sessionError(2, std::string("\"") + desc.name + "\" has another batch size");
            batch = it->shape[0];
            const int64_t count = elementCount(std::span(it->shape.data(), rank));
            // A free dimension passes the loop above with any size, so a 0 there is caught here:
            // {2, 3, 0, 640} counts 0 values.
            if (count <= 0 || int64_t(it->data.size()) != count) {
                return sessionError(2,
                    std::string(side.kind) + " \"" + desc.name + "\" holds " + std::to_string(it->data.size())
                        + " values for " + std::to_string(count));
            }
        }
    }
    return batch;
}

// The names are kept in the order of the model's outputs and handed to forward() that way, so
// m_results[i] belongs to m_outputNames[i]. The model must not be null.
OpenCvDnnSession::OpenCvDnnSession(std::shared_ptr<const OnnxModel> model, cv::dnn::Net net)
    : m_model(std::move(model))
    , m_net(std::move(net))
{
    for (const auto& output : m_model->outputs())
        m_outputNames.push_back(output.name);
}

Result<std::unique_ptr<InferenceSession>> OpenCvDnnSession::create(
    std::shared_ptr<const OnnxModel> model, const SessionOptions& options)
{
    static std::once_flag threadsSet;
    std::call_once(threadsSet, [&] { cv::setNumThreads(sessionThreads(options)); });
    cv::dnn::Net net;
    try {
        const std::string& bytes = model->bytes();
        net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    } catch (const cv::Exception& error) {
        return sessionError(3, model->fileName() + ": OpenCV DNN cannot load it: " + error.msg);
    } catch (const std::exception& error) {
        // Its importer also throws what the standard library throws (allocations, protobuf checks).
        return sessionError(3, model->fileName() + ": OpenCV DNN cannot load it: " + error.what());
    }
    // A net without layers can come back without an exception, so it is refused separately.
    if (net.empty())
        return sessionError(3, model->fileName() + ": OpenCV DNN cannot load it");
    // std::make_unique could not reach the private constructor.
    return std::unique_ptr<InferenceSession>(new OpenCvDnnSession(std::move(model), std::move(net)));
}

Result<void> OpenCvDnnSession::run(std::span<const Tensor> in, std::span<Tensor> out)
{
    // Passing this check is what lets the lookups by name below use find_if's result without
    // comparing it to end().
    auto checked = checkTensors(inputs(), outputs(), in, std::span<const Tensor>(out.data(), out.size()));
    if (!checked)
        return checked.error();
    try {
        std::vector<const Tensor*> tensors;
        std::vector<cv::dnn::MatShape> shapes;
        // Puts the tensors in the order of inputs(), which is the order checkLayerSizes hands
        // their shapes to OpenCV, whatever order the caller used.
        for (const auto& desc : inputs()) {
            tensors.push_back(
                &*std::find_if(in.begin(), in.end(), [&](const Tensor& t) { return t.name == desc.name; }));
            // checkTensors bounded the sizes by the data given.
            shapes.emplace_back(tensors.back()->shape.begin(), tensors.back()->shape.begin() + long(desc.shape.size()));
        }
        // This stands inside the try because OpenCV's shape inference can throw as well as
        // forward().
        auto sized = checkLayerSizes(shapes);
        if (!sized)
            return sized.error();
        for (size_t i = 0; i < tensors.size(); ++i) {
            // OpenCV only reads the blob; the cast keeps it from copying.
            cv::Mat blob(int(shapes[i].size()), shapes[i].data(), CV_32F, const_cast<float*>(tensors[i]->data.data()));
            m_net.setInput(blob, inputs()[i].name);
        }
        m_net.forward(m_results, m_outputNames);
    } catch (const cv::Exception& error) {
        return sessionError(4, m_model->fileName() + ": inference failed: " + error.msg);
    } catch (const std::exception& error) {
        return sessionError(4, m_model->fileName() + ": inference failed: " + error.what());
    }
    // The outputs are copied one by one, so an error at a later one leaves the earlier ones
    // already written.
    for (size_t i = 0; i < m_outputNames.size(); ++i) {
        Tensor& tensor
            = *std::find_if(out.begin(), out.end(), [&](const Tensor& t) { return t.name == m_outputNames[i]; });
        const cv::Mat& result = m_results[i];
        // The number of values and the type are compared, not the dimensions: a {1, 10, 1, 1}
        // result fills a {1, 10} tensor. The type matters because the values are read as float
        // below.
        if (int64_t(result.total()) != int64_t(tensor.data.size()) || result.type() != CV_32F) {
            return sessionError(5,
                m_model->fileName() + ": output \"" + m_outputNames[i] + "\" has " + std::to_string(result.total())
                    + " values, " + std::to_string(tensor.data.size()) + " expected");
        }
        // copy_n reads one flat run of floats, so a result with gaps between its rows is first
        // cloned into a packed one.
        cv::Mat continuous = result.isContinuous() ? result : result.clone();
        std::copy_n(continuous.ptr<float>(), tensor.data.size(), tensor.data.begin());
    }
    return {};
}

// Inference is skipped when the shapes equal the last accepted ones: batches 4, 4 infer once,
// batches 4, 2, 4 three times. Refused shapes are not remembered, so they are inferred and refused
// again.
Result<void> OpenCvDnnSession::checkLayerSizes(const std::vector<cv::dnn::MatShape>& inputShapes)
{
    if (inputShapes == m_checkedShapes)
        return {};
    std::vector<int> layers;
    std::vector<std::vector<cv::dnn::MatShape>> layerInputs, layerOutputs;
    m_net.getLayersShapes(inputShapes, layers, layerInputs, layerOutputs);
    for (size_t l = 0; l < layerOutputs.size() && l < layers.size(); ++l) {
        for (const auto& shape : layerOutputs[l]) {
            const std::vector<int64_t> dims(shape.begin(), shape.end());
            if (!OnnxModelCheck::elementCount(dims)) {
                std::string inputsText;
                for (const auto& input : inputShapes)
                    inputsText += (inputsText.empty() ? "" : ", ") + shapeText({ input.begin(), input.end() });
                return sessionError(6,
                    m_model->fileName() + ": for inputs " + inputsText + " its layer \""
                        + m_net.getLayer(layers[l])->name + "\" makes " + shapeText(dims) + ", too large");
            }
        }
    }
    m_checkedShapes = inputShapes;
    return {};
}

// The input values do not matter, as only the sizes of the results are read. The results replace
// those of an earlier run in m_results.
Result<std::vector<std::vector<int64_t>>> OpenCvDnnSession::outputShapes(
    const std::vector<std::vector<int64_t>>& inputShapes)
{
    std::vector<std::vector<int64_t>> shapes;
    std::vector<cv::dnn::MatShape> sizes;
    for (const auto& shape : inputShapes) {
        // Each shape needs 1 to 4 dimensions and no 0 among them, so {1, 3, 0, 0} is refused
        // before OpenCV sees it.
        if (!OnnxModelCheck::elementCount(shape) || shape.empty() || shape.size() > 4
            || std::find(shape.begin(), shape.end(), 0) != shape.end())
            return sessionError(2, m_model->fileName() + ": cannot run inputs of shape " + shapeText(shape));
        sizes.emplace_back(shape.begin(), shape.end());
    }
    // The loop below indexes the shapes by input number, so the counts have to agree first.
    if (sizes.size() != inputs().size())
        return sessionError(2,
            m_model->fileName() + ": " + std::to_string(sizes.size()) + " input shapes for "
                + std::to_string(inputs().size()) + " inputs");
    try {
        auto sized = checkLayerSizes(sizes);
        if (!sized)
            return sized.error();
        for (size_t i = 0; i < inputs().size(); ++i)
            m_net.setInput(cv::Mat(int(sizes[i].size()), sizes[i].data(), CV_32F, cv::Scalar(0)), inputs()[i].name);
        m_net.forward(m_results, m_outputNames);
    } catch (const cv::Exception& error) {
        return sessionError(4, m_model->fileName() + ": inference failed: " + error.msg);
    } catch (const std::exception& error) {
        return sessionError(4, m_model->fileName() + ": inference failed: " + error.what());
    }
    // The sizes come from the blobs themselves, so a dimension the model leaves free appears here
    // as the number it took.
    for (const auto& result : m_results) {
        std::vector<int64_t> shape;
        for (int d = 0; d < result.dims; ++d)
            shape.push_back(result.size[d]);
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

} // namespace platform::ml
