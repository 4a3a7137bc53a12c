#include "platform/ml/InferenceSession.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <onnx/onnx_pb.h>

using namespace platform::ml;

namespace {

constexpr int64_t big = int64_t(1) << 31;

// A small model that loads: x [1,2,6,6] -> Conv (w, b) -> BatchNormalization -> Relu -> y [1,3,6,6].
// Each case below breaks one thing in it the way a damaged or hostile file could.
class SmallModel {
public:
    SmallModel()
    {
        m_model.set_ir_version(7);
        m_model.add_opset_import()->set_version(13);
        auto& g = graph();
        g.set_name("small");
        declare(g.add_input(), "x", { 1, 2, 6, 6 });
        declare(g.add_output(), "y", { 1, 3, 6, 6 });
        constant("w", { 3, 2, 3, 3 });
        constant("b", { 3 });
        for (const char* name : { "scale", "shift", "mean", "var" })
            constant(name, { 3 });
        auto& conv = node("Conv", { "x", "w", "b" }, "c");
        ints(conv, "kernel_shape", { 3, 3 });
        ints(conv, "pads", { 1, 1, 1, 1 });
        node("BatchNormalization", { "c", "scale", "shift", "mean", "var" }, "n");
        node("Relu", { "n" }, "y");
    }

    onnx::GraphProto& graph() { return *m_model.mutable_graph(); }
    onnx::TensorProto& tensor(const std::string& name)
    {
        for (auto& t : *graph().mutable_initializer()) {
            if (t.name() == name)
                return t;
        }
        throw std::logic_error("no initialiser " + name);
    }
    onnx::NodeProto& node(int index) { return *graph().mutable_node(index); }
    onnx::NodeProto& conv() { return node(0); }

    static void declare(onnx::ValueInfoProto* info, const std::string& name, std::vector<int64_t> dims)
    {
        info->set_name(name);
        auto* type = info->mutable_type()->mutable_tensor_type();
        type->set_elem_type(onnx::TensorProto::FLOAT);
        for (int64_t dim : dims)
            type->mutable_shape()->add_dim()->set_dim_value(dim);
    }
    static void setDims(onnx::ValueInfoProto& info, std::vector<int64_t> dims)
    {
        info.mutable_type()->mutable_tensor_type()->clear_shape();
        for (int64_t dim : dims)
            info.mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(dim);
    }
    static void ints(onnx::NodeProto& n, const char* name, std::vector<int64_t> values)
    {
        for (auto& a : *n.mutable_attribute()) {
            if (a.name() == name) {
                a.clear_ints();
                for (int64_t v : values)
                    a.add_ints(v);
                return;
            }
        }
        auto* a = n.add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INTS);
        for (int64_t v : values)
            a->add_ints(v);
    }
    static void integer(onnx::NodeProto& n, const char* name, int64_t value)
    {
        auto* a = n.add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(value);
    }

    // Turns the last node (the Relu) into `op` over the normalised value and `extra` inputs.
    onnx::NodeProto& replaceLast(const std::string& op, std::vector<std::string> extra)
    {
        auto& last = node(2);
        last.set_op_type(op);
        last.set_name(op + "_y");
        for (const auto& input : extra)
            last.add_input(input);
        return last;
    }
    std::string int64s(const std::string& name, std::vector<int64_t> values)
    {
        auto* t = graph().add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::INT64);
        t->add_dims(int64_t(values.size()));
        for (int64_t v : values)
            t->add_int64_data(v);
        return name;
    }
    std::string floats(const std::string& name, std::vector<float> values)
    {
        auto* t = graph().add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::FLOAT);
        t->add_dims(int64_t(values.size()));
        for (float v : values)
            t->add_float_data(v);
        return name;
    }

    ModelFile file() const
    {
        ModelFile file;
        file.name = "Small";
        file.onnxPath = "/models/Small.onnx";
        file.onnxBytes = m_model.SerializeAsString();
        return file;
    }

private:
    void constant(const std::string& name, std::vector<int64_t> dims)
    {
        auto* t = graph().add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::FLOAT);
        int64_t count = 1;
        for (int64_t d : dims) {
            t->add_dims(d);
            count *= d;
        }
        for (int64_t i = 0; i < count; ++i)
            t->add_float_data(name == "var" ? 1.0f : 0.01f * float(i % 7 + 1));
    }
    onnx::NodeProto& node(const std::string& op, std::vector<std::string> inputs, const std::string& output)
    {
        auto* n = graph().add_node();
        n->set_op_type(op);
        n->set_name(op + "_" + output);
        for (const auto& input : inputs)
            n->add_input(input);
        n->add_output(output);
        return *n;
    }

    onnx::ModelProto m_model;
};

struct HostileCase {
    const char* what;
    std::function<void(SmallModel&)> breakIt;
    const char* reason; // part of the error message
};

std::string openMessage(const ModelFile& file, Backend backend)
{
    auto session = open(file, SessionOptions { .backend = backend, .threads = 1 });
    return session.ok() ? std::string("opened") : session.error().message.toStdString();
}

// Both routes refuse each broken model with an error naming the file and the reason.
template <size_t N> void expectRefused(const HostileCase (&cases)[N])
{
    for (const auto& c : cases) {
        SmallModel model;
        c.breakIt(model);
        for (Backend backend : { Backend::Auto, Backend::OpenCvDnn }) {
            const std::string message = openMessage(model.file(), backend);
            EXPECT_EQ(message.rfind("Small.onnx: ", 0), 0u) << c.what << ": " << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << c.what << ": " << message;
        }
    }
}

} // namespace

TEST(HostileModel, TheUnbrokenModelOpensOnBothBackends)
{
    for (Backend backend : { Backend::Xnnpack, Backend::OpenCvDnn })
        EXPECT_EQ(openMessage(SmallModel().file(), backend), "opened");
}

// Tensors whose data disagrees with their dims: the BatchNormalization folding used to write past
// the weights or the bias it sized from the dims.
TEST(HostileModel, TensorsWhoseDataDisagreesWithTheirDimsAreRefused)
{
    const HostileCase cases[] = {
        { "weights shorter than their dims", [](SmallModel& m) { m.tensor("w").mutable_float_data()->Truncate(10); },
            "\"w\" holds 10 values, its dims [3,2,3,3] make 54" },
        { "bias shorter than its dims", [](SmallModel& m) { m.tensor("b").mutable_float_data()->Truncate(1); },
            "\"b\" holds 1 values, its dims [3] make 3" },
        { "kernel taller than its data",
            [](SmallModel& m) {
                m.tensor("w").set_dims(2, 30);
                m.conv().mutable_attribute(0)->set_ints(0, 30);
            },
            "\"w\" holds 54 values, its dims [3,2,30,3] make 540" },
        { "raw data shorter than the dims",
            [](SmallModel& m) {
                auto& w = m.tensor("w");
                w.clear_float_data();
                w.set_raw_data(std::string(8, '\0'));
            },
            "\"w\" holds 2 values, its dims [3,2,3,3] make 54" },
        { "raw and typed data at once", [](SmallModel& m) { m.tensor("b").set_raw_data(std::string(12, '\0')); },
            "\"b\" has both raw and typed data" },
        { "dims whose product overflows",
            [](SmallModel& m) {
                auto& w = m.tensor("w");
                for (int d = 0; d < 4; ++d)
                    w.set_dims(d, big);
            },
            "\"w\" has dims [2147483648,2147483648,2147483648,2147483648], too many elements" },
        { "a negative dim", [](SmallModel& m) { m.tensor("b").set_dims(0, -3); }, "\"b\" has a negative dimension" },
        { "data in another file", [](SmallModel& m) { m.tensor("b").set_data_location(onnx::TensorProto::EXTERNAL); },
            "\"b\" keeps its data in another file" },
        { "batch norm parameters shorter than the channels",
            [](SmallModel& m) {
                auto& scale = m.tensor("scale");
                scale.set_dims(0, 2);
                scale.mutable_float_data()->Truncate(2);
            },
            "BatchNormalization \"BatchNormalization_n\": \"scale\" holds 2 values for 3 channels" },
    };
    expectRefused(cases);
}

// Convolution attributes that divided by zero in the XNNPACK lowering, or sized its buffers from
// wrapped-around numbers.
TEST(HostileModel, ConvolutionAttributesOutOfRangeAreRefused)
{
    const HostileCase cases[] = {
        { "strides of zero",
            [](SmallModel& m) {
                SmallModel::ints(m.conv(), "strides", { 0, 0 });
            },
            "Conv \"Conv_c\": strides [0,0]" },
        { "a dilation of zero",
            [](SmallModel& m) {
                SmallModel::ints(m.conv(), "dilations", { 1, 0 });
            },
            "Conv \"Conv_c\": dilations [1,0]" },
        { "a huge stride",
            [](SmallModel& m) {
                SmallModel::ints(m.conv(), "strides", { big, 1 });
            },
            "Conv \"Conv_c\": strides [2147483648,1]" },
        { "pads of 2^31",
            [](SmallModel& m) {
                SmallModel::ints(m.conv(), "pads", { big, big, big, big });
            },
            "Conv \"Conv_c\": pads [2147483648,2147483648,2147483648,2147483648]" },
        { "negative pads",
            [](SmallModel& m) {
                SmallModel::ints(m.conv(), "pads", { -1, 1, 1, 1 });
            },
            "Conv \"Conv_c\": pads [-1,1,1,1]" },
        { "pads for another rank",
            [](SmallModel& m) {
                SmallModel::ints(m.conv(), "pads", { 1, 1 });
            },
            "Conv \"Conv_c\": pads [1,1]" },
        { "group of zero", [](SmallModel& m) { SmallModel::integer(m.conv(), "group", 0); },
            "Conv \"Conv_c\": group 0" },
        { "group not dividing the channels", [](SmallModel& m) { SmallModel::integer(m.conv(), "group", 2); },
            "Conv \"Conv_c\": group 2 does not divide 3 output channels" },
        { "kernel shape unlike the weights",
            [](SmallModel& m) {
                SmallModel::ints(m.conv(), "kernel_shape", { 5, 5 });
            },
            "Conv \"Conv_c\": kernel_shape [5,5] but the weights are [3,2,3,3]" },
    };
    expectRefused(cases);
}

// Nodes without their values, a normalised constant (OpenCV crashed importing it) and inputs too
// large to allocate used to crash or throw out of open().
TEST(HostileModel, NodesAndInputsTheBackendsCannotTakeAreRefused)
{
    const HostileCase cases[] = {
        { "a node with no output", [](SmallModel& m) { m.node(2).clear_output(); }, "Relu \"Relu_y\" has no output" },
        { "a node with no input", [](SmallModel& m) { m.node(2).clear_input(); },
            "Relu \"Relu_y\" has 0 inputs, takes 1" },
        { "a convolution with no weights", [](SmallModel& m) { m.conv().mutable_input()->DeleteSubrange(1, 2); },
            "Conv \"Conv_c\" has 1 inputs, takes 2 to 3" },
        { "a required input left empty", [](SmallModel& m) { m.conv().set_input(1, ""); },
            "Conv \"Conv_c\" lacks its input 1" },
        { "a batch norm over a constant", [](SmallModel& m) { m.node(1).set_input(0, "scale"); },
            "BatchNormalization \"BatchNormalization_n\" normalises a constant" },
        { "a value nothing makes", [](SmallModel& m) { m.node(2).set_input(0, "nowhere"); },
            "Relu \"Relu_y\" reads \"nowhere\", which nothing before it makes" },
        { "an input of 65536 x 65536",
            [](SmallModel& m) {
                SmallModel::setDims(*m.graph().mutable_input(0), { 1, 2, 65536, 65536 });
            },
            "input \"x\" [1,2,65536,65536] is too large" },
        { "an input of 2^31 x 2^31",
            [](SmallModel& m) {
                SmallModel::setDims(*m.graph().mutable_input(0), { 1, 2, big, big });
            },
            "input \"x\" [1,2,2147483648,2147483648] is too large" },
        { "an output of 2^31 x 2^31",
            [](SmallModel& m) {
                SmallModel::setDims(*m.graph().mutable_output(0), { 1, 3, big, big });
            },
            "output \"y\" [1,3,2147483648,2147483648] is too large" },
    };
    expectRefused(cases);
}

// Constants that size a tensor, and layers OpenCV would make at the size their inputs imply: a
// model used to ask for terabytes (or, worse, a few gigabytes that the system would hand out).
TEST(HostileModel, TensorsTooLargeToMakeAreRefused)
{
    const int64_t mega = int64_t(1) << 20;
    const HostileCase cases[] = {
        { "pads of 2^20",
            [&](SmallModel& m) {
                m.replaceLast("Pad", { m.int64s("p", { 0, 0, mega, mega, 0, 0, mega, mega }) });
            },
            "Pad \"Pad_y\": pads [0,0,1048576,1048576,0,0,1048576,1048576] out of range" },
        { "an expansion to 2^42 elements",
            [&](SmallModel& m) {
                m.replaceLast("Expand", { m.int64s("s", { 1, 3, mega, mega }) });
            },
            "Expand \"Expand_y\": shape [1,3,1048576,1048576] out of range" },
        { "a resize by a million",
            [](SmallModel& m) {
                m.replaceLast("Resize", { "", m.floats("s", { 1, 1, 1e6f, 1e6f }) });
            },
            "Resize \"Resize_y\": scales [1.000000,1.000000,1000000.000000,1000000.000000] out of range" },
        { "a transposed convolution striding 2000",
            [](SmallModel& m) {
                auto& up = m.replaceLast("ConvTranspose", { "w" });
                SmallModel::ints(up, "strides", { 2000, 2000 });
                SmallModel::ints(up, "kernel_shape", { 3, 3 });
            },
            "makes [1,2,10003,10003], too large" },
    };
    expectRefused(cases);
}

// NaN in the weights has no int8 step (casting it was undefined): the model runs fp32, on either
// backend that runs it in int8.
TEST(HostileModel, WeightsThatAreNotFiniteRunFp32RatherThanInt8)
{
    for (const auto& [backend, name] :
        { std::pair { Backend::Xnnpack, "XNNPACK" }, std::pair { Backend::OneDnn, "oneDNN" } }) {
        for (float poison : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() }) {
            SmallModel model;
            ModelFile file = model.file();
            file.manifest.activationRanges = { { "x", { 0.0f, 1.0f } }, { "y", { 0.0f, 4.0f } } };
            auto calibrated = open(file, SessionOptions { .backend = backend, .threads = 1 });
            ASSERT_TRUE(calibrated.ok()) << calibrated.error().message.toStdString();
            EXPECT_EQ(calibrated.value()->backendName(), std::string(name) + " int8");

            model.tensor("w").set_float_data(4, poison);
            file.onnxBytes = model.file().onnxBytes;
            auto poisoned = open(file, SessionOptions { .backend = backend, .threads = 1 });
            ASSERT_TRUE(poisoned.ok()) << poisoned.error().message.toStdString();
            EXPECT_EQ(poisoned.value()->backendName(), name);
        }
    }
}
