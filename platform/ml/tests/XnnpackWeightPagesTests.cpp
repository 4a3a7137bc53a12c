#include "platform/ml/InferenceSession.h"
#include "platform/ml/XnnpackFoldingCheck.h"
#include "platform/ml/XnnpackWeightPages.h"

#include <QString>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <onnx/onnx_pb.h>

using namespace platform::ml;
using namespace platform::ml::xnnpack;

namespace {

// A model of two 3x3 convolutions over 64 channels, the second split into `groups`: filters large
// enough (over 64 KiB packed) to be given pages of their own.
ModelFile convolutions(int64_t groups)
{
    onnx::ModelProto model;
    model.set_ir_version(6);
    model.add_opset_import()->set_version(10);
    auto* graph = model.mutable_graph();
    graph->set_name("pages");
    auto declare = [](onnx::ValueInfoProto* info, const char* name) {
        info->set_name(name);
        auto* type = info->mutable_type()->mutable_tensor_type();
        type->set_elem_type(onnx::TensorProto::FLOAT);
        for (int64_t dim : { 1, 64, 8, 8 })
            type->mutable_shape()->add_dim()->set_dim_value(dim);
    };
    declare(graph->add_input(), "x");
    declare(graph->add_output(), "y");
    std::mt19937 random(5);
    std::normal_distribution<float> weight(0.0f, 0.05f);
    const char* names[][3] = { { "x", "w1", "h" }, { "h", "w2", "y" } };
    for (int k = 0; k < 2; ++k) {
        const int64_t group = k == 1 ? groups : 1;
        auto* filter = graph->add_initializer();
        filter->set_name(names[k][1]);
        filter->set_data_type(onnx::TensorProto::FLOAT);
        for (int64_t dim : { int64_t(64), 64 / group, int64_t(3), int64_t(3) })
            filter->add_dims(dim);
        for (int64_t i = 0; i < 64 * 64 / group * 9; ++i)
            filter->add_float_data(weight(random));
        auto* conv = graph->add_node();
        conv->set_op_type("Conv");
        conv->add_input(names[k][0]);
        conv->add_input(names[k][1]);
        conv->add_output(names[k][2]);
        for (const auto& [name, values] :
            { std::pair<const char*, std::vector<int64_t>> { "kernel_shape", { 3, 3 } }, { "pads", { 1, 1, 1, 1 } } }) {
            auto* attribute = conv->add_attribute();
            attribute->set_name(name);
            attribute->set_type(onnx::AttributeProto::INTS);
            for (int64_t v : values)
                attribute->add_ints(v);
        }
        auto* attribute = conv->add_attribute();
        attribute->set_name("group");
        attribute->set_type(onnx::AttributeProto::INT);
        attribute->set_i(group);
    }
    ModelFile file;
    file.name = "pages";
    file.onnxPath = groups > 1 ? "grouped.onnx" : "plain.onnx";
    file.onnxBytes = model.SerializeAsString();
    return file;
}

QString logged;

void note(QtMsgType, const QMessageLogContext&, const QString& message)
{
    logged += message + '\n';
}

} // namespace

// The folding is on only for the library the build was made with, when that is the version it was
// verified with, and for the node kinds verified with it.
TEST(XnnpackFoldingCheck, FoldsOnlyTheVerifiedLibraryAndNodeKinds)
{
    const XnnpackBuild verified { "0.0~git20220216.ae108ef-2", "d1e1" };
    const std::string_view plain[] = { convolutionF32, addF32, sigmoidF32 };
    const std::string_view int8[] = { convolutionQc8, deconvolutionQs8, addQs8, convert, clampF32, leakyReluF32 };
    const std::string_view grouped[] = { convolutionF32, convolutionGroupedF32 };
    struct Case {
        XnnpackBuild built;
        std::string_view loaded;
        std::span<const std::string_view> kinds;
        const char* refusal; // a part of the reason, or nothing when folded
    };
    const Case cases[] = {
        { verified, "d1e1", plain, nullptr },
        { verified, "d1e1", int8, nullptr },
        { verified, "d1e1", grouped, "grouped convolution fp32" },
        { verified, "77aa", plain, "build ID 77aa" },
        { verified, "", plain, "build ID unknown" },
        { { "0.0~git20230120.1f6e8a9-1", "d1e1" }, "d1e1", plain, "0.0~git20230120.1f6e8a9-1" },
        { { "0.0~git20220216.ae108ef-2", "" }, "", plain, "not the one built with" },
        { {}, "d1e1", plain, "unknown" },
    };
    for (const auto& c : cases) {
        const auto refusal = foldingRefusal(c.built, c.loaded, c.kinds);
        SCOPED_TRACE(c.built.version + " " + std::string(c.loaded) + ": " + refusal.value_or("folded"));
        ASSERT_EQ(refusal.has_value(), c.refusal != nullptr);
        if (c.refusal) {
            EXPECT_NE(refusal->find(c.refusal), std::string::npos);
        }
    }
}

// On this system (Debian's XNNPACK, the one verified): a sibling's runtime maps its filters onto
// the session's copy. A model with a node kind the folding was not verified with keeps a copy in
// each runtime and says so once in the log.
TEST(XnnpackFoldingCheck, SessionsShareWeightsOnlyWhereVerified)
{
    const SessionOptions lane { .backend = Backend::Xnnpack, .threads = 1 };
    logged.clear();
    const auto previous = qInstallMessageHandler(note);
    for (const int64_t groups : { 1, 2 }) {
        SCOPED_TRACE(groups);
        const auto before = weightPagesFigures();
        auto session = open(convolutions(groups), lane);
        ASSERT_TRUE(session.ok()) << session.error().message.toStdString();
        const auto first = weightPagesFigures();
        auto sibling = session.value()->sibling(lane);
        ASSERT_TRUE(sibling.ok()) << sibling.error().message.toStdString();
        const auto second = weightPagesFigures();
        if (groups == 1) {
            EXPECT_EQ(loadedXnnpackBuildId(), builtXnnpack().buildId);
            EXPECT_GT(first.sharedBytes - before.sharedBytes, size_t(2 * 64 * 64 * 9 * 4) - 4096);
            EXPECT_EQ(second.sharedBytes, first.sharedBytes) << "the sibling made copies of its own";
            EXPECT_GE(second.mappedBytes - first.mappedBytes, first.sharedBytes - before.sharedBytes);
        } else {
            EXPECT_EQ(second.sharedBytes, before.sharedBytes);
            EXPECT_EQ(second.mappedBytes, before.mappedBytes);
        }
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(logged.count("keep their own copies"), 1) << logged.toStdString();
    EXPECT_TRUE(logged.contains("grouped convolution fp32")) << logged.toStdString();
}

// XNNPACK's large blocks: those holding the same bytes after a runtime is built end on one copy,
// untouched (zero) ones stay the runtime's own and writable, and a copy goes with its last block.
// A refused runtime's blocks stay its own, and the reason is said once.
TEST(XnnpackWeightPages, BlocksHoldingTheSameBytesShareOneCopy)
{
    const xnn_allocator* allocator = weightPagesAllocator();
    const size_t size = 300 * 1024 + 12;
    auto allocate = [&](int fill) {
        auto* block = static_cast<unsigned char*>(allocator->aligned_allocate(allocator->context, 64, size));
        EXPECT_NE(block, nullptr);
        if (block && fill >= 0)
            std::memset(block, fill, size);
        return block;
    };
    const auto start = weightPagesFigures();
    unsigned char *first, *second, *other, *workspace, *small, *refused[2];
    {
        WeightPagesScope scope(std::nullopt);
        first = allocate(7);
        workspace = allocate(-1);
        scope.fold();
    }
    {
        WeightPagesScope scope(std::nullopt);
        second = allocate(7);
        other = allocate(9);
        small = static_cast<unsigned char*>(allocator->aligned_allocate(allocator->context, 64, 1000));
        std::memset(small, 7, 1000);
        scope.fold();
    }
    logged.clear();
    const auto previous = qInstallMessageHandler(note);
    for (auto*& block : refused) {
        WeightPagesScope scope(std::string("a test's reason"));
        block = allocate(7);
        scope.fold();
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(logged.count("a test's reason"), 1) << logged.toStdString();
    const auto folded = weightPagesFigures();
    const size_t pages = (size + 4095) / 4096 * 4096;
    EXPECT_EQ(folded.sharedBytes - start.sharedBytes, 2 * pages); // the 7s and the 9s
    EXPECT_EQ(folded.mappedBytes - start.mappedBytes, 3 * pages);
    for (auto* block : { first, second })
        EXPECT_TRUE(block[0] == 7 && block[size - 1] == 7);
    EXPECT_EQ(other[size / 2], 9);
    for (auto* block : { workspace, refused[0], refused[1] })
        block[size - 1] = 1; // still its own, writable
    small[999] = 1;

    allocator->aligned_deallocate(allocator->context, first);
    EXPECT_EQ(weightPagesFigures().sharedBytes - start.sharedBytes, 2 * pages) << "the 7s are still used";
    for (auto* block : { second, other, workspace, small, refused[0], refused[1] })
        allocator->aligned_deallocate(allocator->context, block);
    const auto end = weightPagesFigures();
    EXPECT_EQ(end.sharedBytes, start.sharedBytes);
    EXPECT_EQ(end.mappedBytes, start.mappedBytes);
}
