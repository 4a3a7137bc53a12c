/*
 * Holds the backends that run the lowered plan against OpenCV DNN on 200 random ONNX graphs. For
 * each seed, RandomGraph grows a graph from one input "x": each step reads values made earlier and
 * records its result with its shape, so later steps can pick partners that fit, and the last value
 * becomes the output. The test opens the serialized bytes with OpenCV DNN, then XNNPACK and
 * oneDNN, and gives all three the same random input. The seed drives both graph and input, so a
 * seed named in a failure can be run again alone.
 */
#include "platform/ml/InferenceSession.h"

#include <gtest/gtest.h>

#include <random>

#include <onnx/onnx_pb.h>

using namespace platform::ml;

namespace {

// Builds random graphs of the operators the lowering takes, with consistent shapes.
class RandomGraph {
public:
    explicit RandomGraph(unsigned seed)
        : m_random(seed)
    {
        m_model.set_ir_version(6);
        m_model.add_opset_import()->set_version(10);
        m_graph = m_model.mutable_graph();
        m_graph->set_name("fuzz");
    }

    // Call once, and before outputShape(): a second call would add to the same graph, with a
    // second input named "x".
    std::string build()
    {
        Shape input { pick(1, 6), pick(4, 12), pick(4, 12) };
        declare(m_graph->add_input(), "x", input);
        m_values.push_back({ "x", input });
        const int steps = pick(3, 10);
        for (int i = 0; i < steps; ++i) {
            switch (pick(0, 4)) {
            case 0:
            case 1:
                convolution(m_values[size_t(pick(0, int(m_values.size()) - 1))].name, false);
                break;
            case 2:
                convolution(m_values[size_t(pick(0, int(m_values.size()) - 1))].name, true);
                break;
            case 3:
                concatIntoConvolution();
                break;
            default:
                add();
            }
        }
        // The output must not be the input itself, so a second value is needed. A convolution on
        // "x" is sure to fit, as its sides are at least 4 and the kernel at most 3.
        while (m_values.size() < 2)
            convolution("x", false);
        const auto& last = m_values.back();
        declare(m_graph->add_output(), last.name, last.shape);
        return m_model.SerializeAsString();
    }

    const std::vector<int64_t>& outputShape() const { return m_outputShape; }

private:
    struct Shape {
        int64_t c, h, w;
    };
    struct Value {
        std::string name;
        Shape shape;
    };

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_random); }

    void declare(onnx::ValueInfoProto* info, const std::string& name, const Shape& shape)
    {
        info->set_name(name);
        auto* type = info->mutable_type()->mutable_tensor_type();
        type->set_elem_type(onnx::TensorProto::FLOAT);
        for (int64_t dim : { int64_t(1), shape.c, shape.h, shape.w })
            type->mutable_shape()->add_dim()->set_dim_value(dim);
        // Set for the input too, but build() declares the output last, so the output's shape is
        // what stays.
        m_outputShape = { 1, shape.c, shape.h, shape.w };
    }

    // Constants and node outputs take their numbers from the same counter, so each name is used
    // once.
    std::string constant(std::vector<int64_t> dims, float scale)
    {
        auto* tensor = m_graph->add_initializer();
        tensor->set_name("c" + std::to_string(m_counter++));
        tensor->set_data_type(onnx::TensorProto::FLOAT);
        int64_t count = 1;
        for (int64_t d : dims) {
            tensor->add_dims(d);
            count *= d;
        }
        std::normal_distribution<float> value(0.0f, scale);
        for (int64_t i = 0; i < count; ++i)
            tensor->add_float_data(value(m_random));
        return tensor->name();
    }

    onnx::NodeProto* node(const std::string& op, std::vector<std::string> inputs)
    {
        auto* n = m_graph->add_node();
        n->set_op_type(op);
        for (const auto& input : inputs)
            n->add_input(input);
        n->add_output("v" + std::to_string(m_counter++));
        return n;
    }

    static void ints(onnx::NodeProto* n, const char* name, std::vector<int64_t> values)
    {
        auto* a = n->add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INTS);
        for (int64_t v : values)
            a->add_ints(v);
    }

    // Half of the time `name` becomes the output of a new Relu. Callers record only the name they
    // get back, so nothing else reads the value before the Relu.
    void maybeRelu(std::string& name)
    {
        if (pick(0, 1))
            name = node("Relu", { name })->output(0);
    }

    // Conv or ConvTranspose over `input` (a value or a concat of `channels` channels).
    void convolution(const std::string& input, bool transposed, std::optional<Shape> concatShape = std::nullopt)
    {
        // A concat's output is not in m_values, so its shape is handed in. `input` may refer to a
        // name inside m_values and must not be read after the push_back at the end, which can move
        // the elements.
        Shape in = concatShape ? *concatShape : shapeOf(input);
        const int64_t out = pick(1, 8), k = pick(1, 3), stride = pick(1, 2);
        const int64_t pad = pick(0, int(k) - 1);
        Shape result;
        if (transposed) {
            const int64_t outputPadding = pick(0, int(stride) - 1);
            // A height of 5 with stride 2, pad 1, kernel 3 and output padding 1 gives 4 * 2 - 2 +
            // 3 + 1 = 10.
            result = { out, (in.h - 1) * stride - 2 * pad + k + outputPadding,
                (in.w - 1) * stride - 2 * pad + k + outputPadding };
            // Nothing has been added yet, so returning leaves the graph as it was. The bound of 40
            // stops repeated upsampling: stride 2 can take 12 to 26 in one step and 26 to 54 in
            // the next.
            if (result.h < 1 || result.w < 1 || result.h > 40 || result.w > 40)
                return;
            // ONNX lays weights out as {in, out, k, k} here and {out, in, k, k} for Conv. The
            // deviation of 1 / sqrt(in * k * k) keeps results about as large as the inputs: 4
            // channels and a 3x3 kernel give 1/6.
            auto* n = node("ConvTranspose",
                { input, constant({ in.c, out, k, k }, 1.0f / std::sqrt(float(in.c * k * k))),
                    constant({ out }, 0.2f) });
            ints(n, "kernel_shape", { k, k });
            ints(n, "strides", { stride, stride });
            ints(n, "pads", { pad, pad, pad, pad });
            if (outputPadding)
                ints(n, "output_padding", { outputPadding, outputPadding });
        } else {
            // Tested before the division, which truncates: height 2, kernel 3, no padding and
            // stride 2 give -1 / 2 = 0, and the size would come out as 1 although the kernel does
            // not fit.
            if (in.h + 2 * pad < k || in.w + 2 * pad < k)
                return;
            result = { out, (in.h + 2 * pad - k) / stride + 1, (in.w + 2 * pad - k) / stride + 1 };
            if (result.h < 1 || result.w < 1)
                return;
            auto* n = node("Conv", { input, constant({ out, in.c, k, k }, 1.0f / std::sqrt(float(in.c * k * k))) });
            if (pick(0, 1))
                n->add_input(constant({ out }, 0.2f));
            ints(n, "kernel_shape", { k, k });
            ints(n, "strides", { stride, stride });
            ints(n, "pads", { pad, pad, pad, pad });
        }
        std::string name = m_graph->node(m_graph->node_size() - 1).output(0);
        maybeRelu(name);
        m_values.push_back({ name, result });
    }

    void concatIntoConvolution()
    {
        const Value a = m_values[size_t(pick(0, int(m_values.size()) - 1))];
        std::vector<Value> partners;
        // `a` matches itself, so there is a partner to draw even when no other value has its
        // height and width. Channels may differ.
        for (const auto& v : m_values) {
            if (v.shape.h == a.shape.h && v.shape.w == a.shape.w)
                partners.push_back(v);
        }
        const Value b = partners[size_t(pick(0, int(partners.size()) - 1))];
        auto* concat = node("Concat", { a.name, b.name });
        auto* axis = concat->add_attribute();
        axis->set_name("axis");
        axis->set_type(onnx::AttributeProto::INT);
        axis->set_i(1);
        // The joined name is not recorded in m_values, so no later Add can read it; the lowering
        // refuses a concat that feeds an Add.
        const std::string joined = concat->output(0);
        // Counted with the concat in place. If the count stays the same, convolution() returned
        // early and the concat is still the last node, which is the one RemoveLast() takes.
        const size_t before = size_t(m_graph->node_size());
        convolution(joined, pick(0, 1), Shape { a.shape.c + b.shape.c, a.shape.h, a.shape.w });
        if (size_t(m_graph->node_size()) == before)
            m_graph->mutable_node()->RemoveLast(); // no convolution fitted: drop the concat
    }

    void add()
    {
        const Value a = m_values[size_t(pick(0, int(m_values.size()) - 1))];
        std::vector<Value> partners;
        for (const auto& v : m_values) {
            if (v.shape.c == a.shape.c && v.shape.h == a.shape.h && v.shape.w == a.shape.w)
                partners.push_back(v);
        }
        const Value b = partners[size_t(pick(0, int(partners.size()) - 1))];
        std::string name = node("Add", { a.name, b.name })->output(0);
        maybeRelu(name);
        m_values.push_back({ name, a.shape });
    }

    Shape shapeOf(const std::string& name) const
    {
        for (const auto& v : m_values) {
            if (v.name == name)
                return v.shape;
        }
        return {};
    }

    std::mt19937 m_random;
    onnx::ModelProto m_model;
    // Points into m_model, which owns the graph: a copy of this object would go on writing to the
    // graph of the first.
    onnx::GraphProto* m_graph;
    std::vector<Value> m_values;
    std::vector<int64_t> m_outputShape;
    int m_counter = 0;
};

} // namespace

TEST(XnnpackFuzz, RandomGraphsAgreeWithOpenCv)
{
    int lowered = 0;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        RandomGraph graph(seed);
        ModelFile file;
        file.name = "fuzz";
        file.onnxPath = "fuzz" + std::to_string(seed) + ".onnx";
        file.onnxBytes = graph.build();
        auto reference = open(file, SessionOptions { .backend = Backend::OpenCvDnn });
        ASSERT_TRUE(reference.ok()) << seed << ": " << reference.error().message.toStdString();
        const auto& outShape = graph.outputShape();
        std::vector<float> expected(size_t(outShape[1] * outShape[2] * outShape[3])), actual(expected.size());
        std::vector<float> input;
        // Both backends that run the lowered plan, against the same reference.
        for (const Backend backend : { Backend::Xnnpack, Backend::OneDnn }) {
            auto fast = open(file, SessionOptions { .backend = backend, .threads = 1 });
            ASSERT_TRUE(fast.ok()) << seed << ": " << fast.error().message.toStdString();
            const auto& inShape = fast.value()->inputs()[0].shape;
            const std::string outName = fast.value()->outputs()[0].name;
            // True for the first backend only: input and reference output are made once per seed,
            // and the second backend is held against the same numbers. `lowered` therefore counts
            // graphs, not sessions.
            if (input.empty()) {
                ++lowered;
                input.resize(size_t(inShape[1] * inShape[2] * inShape[3]));
                std::mt19937 random(seed);
                std::uniform_real_distribution<float> value(-1, 1);
                for (float& v : input)
                    v = value(random);
                std::vector<Tensor> in { Tensor { "x", input, { 1, inShape[1], inShape[2], inShape[3] } } };
                std::vector<Tensor> out { Tensor { outName, expected, { 1, outShape[1], outShape[2], outShape[3] } } };
                ASSERT_TRUE(reference.value()->run(in, out).ok()) << seed;
            }
            std::vector<Tensor> in { Tensor { "x", input, { 1, inShape[1], inShape[2], inShape[3] } } };
            std::vector<Tensor> out { Tensor { outName, actual, { 1, outShape[1], outShape[2], outShape[3] } } };
            ASSERT_TRUE(fast.value()->run(in, out).ok()) << seed;
            // The limit is absolute while the reference stays within -1 to 1, and relative to its
            // largest value beyond that: at a peak of 50, differences up to about 0.005 pass.
            double worst = 0, scale = 1;
            for (size_t i = 0; i < expected.size(); ++i) {
                worst = std::max(worst, double(std::abs(expected[i] - actual[i])));
                scale = std::max(scale, double(std::abs(expected[i])));
            }
            EXPECT_LE(worst / scale, 1e-4) << "seed " << seed << " on " << fast.value()->backendName();
        }
    }
    EXPECT_EQ(lowered, 200);
}
