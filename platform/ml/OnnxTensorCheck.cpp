/*
 * Checks that a tensor's stored data matches its type and dims, and reads the values of tensors
 * that passed. A tensor keeps its data either as raw bytes or in one typed field, and both ways
 * are reduced to a number held and a number wanted, which must be equal. The readers at the end do
 * not repeat these tests, so they have to be called after checkTensor() has accepted the tensor.
 */
#include "platform/ml/OnnxTensorCheck.h"

#include "platform/ml/OnnxModelCheck.h"

#include <algorithm>
#include <cstring>

namespace platform::ml::onnxcheck {

namespace {

// Bytes of one element of a fixed-size type; 0 for strings; nothing for a type ONNX does not have.
std::optional<size_t> elementBytes(int32_t type)
{
    switch (type) {
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::BOOL:
        return 1;
    case onnx::TensorProto::UINT16:
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::FLOAT16:
    case onnx::TensorProto::BFLOAT16:
        return 2;
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::UINT32:
        return 4;
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::UINT64:
    case onnx::TensorProto::DOUBLE:
    case onnx::TensorProto::COMPLEX64:
        return 8;
    case onnx::TensorProto::COMPLEX128:
        return 16;
    case onnx::TensorProto::STRING:
        // Strings have no fixed size; the caller must test for 0 before it divides by this.
        return 0;
    default:
        return std::nullopt;
    }
}

// The typed field a tensor of its type keeps its values in: entries held, entries per element.
std::pair<int64_t, int64_t> typedField(const onnx::TensorProto& t)
{
    switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
        return { t.float_data_size(), 1 };
    case onnx::TensorProto::COMPLEX64:
        // Real and imaginary parts are separate entries, hence 2 for each element.
        return { t.float_data_size(), 2 };
    case onnx::TensorProto::DOUBLE:
        return { t.double_data_size(), 1 };
    case onnx::TensorProto::COMPLEX128:
        return { t.double_data_size(), 2 };
    case onnx::TensorProto::INT64:
        return { t.int64_data_size(), 1 };
    case onnx::TensorProto::UINT32:
    case onnx::TensorProto::UINT64:
        return { t.uint64_data_size(), 1 };
    case onnx::TensorProto::STRING:
        return { t.string_data_size(), 1 };
    default:
        // Small integers, booleans and 16-bit floats share int32_data with INT32, one entry each.
        // Unknown types do not get this far, as checkTensor() refuses them first.
        return { t.int32_data_size(), 1 };
    }
}

} // namespace

// Shared by all the checks. The message leaves out the file, which OnnxModel::read() puts in
// front.
Error invalid(const std::string& what)
{
    return Error { "platform.ml.OnnxModel", 2, QString::fromStdString(what) };
}

std::string listText(std::span<const int64_t> values)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i ? "," : "") + std::to_string(values[i]);
    return text + "]";
}

std::vector<int64_t> dimsOf(const onnx::TensorProto& tensor)
{
    return { tensor.dims().begin(), tensor.dims().end() };
}

Result<void> checkTensor(const onnx::TensorProto& t, const std::string& what)
{
    if (t.data_location() == onnx::TensorProto::EXTERNAL || t.external_data_size() > 0)
        return invalid(what + " keeps its data in another file");
    const auto dims = dimsOf(t);
    // elementCount() would refuse a negative dimension too; testing it first gives a message that
    // fits.
    if (std::any_of(dims.begin(), dims.end(), [](int64_t d) { return d < 0; }))
        return invalid(what + " has a negative dimension");
    const auto count = OnnxModelCheck::elementCount(dims);
    if (!count)
        return invalid(what + " has dims " + listText(dims) + ", too many elements");
    const auto bytes = elementBytes(t.data_type());
    if (!bytes)
        return invalid(what + " has an unknown data type " + std::to_string(t.data_type()));
    // Entries in all typed fields together, summed as int64 because each size is an int.
    const int64_t typed = int64_t(t.float_data_size()) + t.double_data_size() + t.int32_data_size()
        + t.int64_data_size() + t.uint64_data_size() + t.string_data_size();
    int64_t held = 0, wanted = *count;
    if (t.has_raw_data()) {
        if (typed > 0)
            return invalid(what + " has both raw and typed data");
        // Must precede the modulo, which would divide by zero for strings.
        if (*bytes == 0)
            return invalid(what + " keeps strings as raw data");
        if (t.raw_data().size() % *bytes)
            return invalid(what + " holds " + std::to_string(t.raw_data().size()) + " bytes, not whole values");
        // A FLOAT tensor of 24 raw bytes holds 6 values, which fits dims [2,3].
        held = int64_t(t.raw_data().size() / *bytes);
    } else {
        const auto [entries, perElement] = typedField(t);
        // The totals differ as soon as another field has entries: a FLOAT tensor with 4 floats and
        // 2 int32 values compares 4 with 6.
        if (entries != typed)
            return invalid(what + " keeps values in a field its type does not use");
        held = entries;
        // COMPLEX64 with dims [2,3] wants 6 * 2 = 12 floats. The count is at most maxElements, so
        // doubling it cannot overflow.
        wanted = *count * perElement;
    }
    // A tensor with no dims is a scalar and needs one value, while a 0 among the dims needs none.
    if (held != wanted) {
        return invalid(what + " holds " + std::to_string(held) + " values, its dims " + listText(dims) + " make "
            + std::to_string(wanted));
    }
    return {};
}

Result<void> checkSparseTensor(const onnx::SparseTensorProto& sparse, const std::string& what)
{
    const std::vector<int64_t> dims(sparse.dims().begin(), sparse.dims().end());
    // These are the dims of the full tensor, bounded because expanding it would take that many
    // elements however few values are stored.
    if (!OnnxModelCheck::elementCount(dims))
        return invalid(what + " has dims " + listText(dims) + ", too many elements or a negative one");
    auto values = checkTensor(sparse.values(), what + " values");
    if (!values)
        return values;
    return checkTensor(sparse.indices(), what + " indices");
}

std::optional<std::vector<int64_t>> int64Values(const onnx::TensorProto& t)
{
    // Another type gives nothing instead of an error, and callers treat that as a value they
    // cannot judge.
    if (t.data_type() != onnx::TensorProto::INT64)
        return std::nullopt;
    if (!t.has_raw_data())
        return std::vector<int64_t>(t.int64_data().begin(), t.int64_data().end());
    std::vector<int64_t> values(t.raw_data().size() / sizeof(int64_t));
    // Copied because raw_data is a byte string with no promise of int64 alignment. checkTensor()
    // has made sure that its length is a whole number of values.
    std::memcpy(values.data(), t.raw_data().data(), values.size() * sizeof(int64_t));
    return values;
}

std::optional<std::vector<float>> floatValues(const onnx::TensorProto& t)
{
    if (t.data_type() != onnx::TensorProto::FLOAT)
        return std::nullopt;
    if (!t.has_raw_data())
        return std::vector<float>(t.float_data().begin(), t.float_data().end());
    std::vector<float> values(t.raw_data().size() / sizeof(float));
    std::memcpy(values.data(), t.raw_data().data(), values.size() * sizeof(float));
    return values;
}

} // namespace platform::ml::onnxcheck
