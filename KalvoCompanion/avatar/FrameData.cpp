/*
 * Turns frame records and face crops into JSON bytes and back, and picks the image path to show
 * for a frame. Both decoders check the byte count, parse, check that the top level is an array and
 * then check each element before keeping it. They differ in how they fail: the frame list throws
 * an error that says where the problem is, while the crop index just comes back as nothing. Both
 * encoders end in dumpWithEscapedSlashes, so the two files share one slash style.
 */
#include "FrameData.h"

#include "platform/core/Json.h"

#include <cmath>

namespace kalvo {

namespace pj = platform::json;

FrameData::FrameData(int64_t index, std::optional<QString> frameFileName, std::optional<QString> normalizedFileName)
    : index(index)
    , frameFileName(std::move(frameFileName))
    , normalizedFileName(std::move(normalizedFileName))
{
}

// Works on the text alone. Only a whole component equal to ".." is refused, so "a..b/0.jpg" passes
// and "a/../0.jpg" does not; a backslash or a NUL is refused wherever it stands.
bool isSafeRelativeName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.contains(QChar(0)))
        return false;
    const auto parts = name.split(QLatin1Char('/'));
    for (const auto& part : parts) {
        if (part == QLatin1String(".."))
            return false;
    }
    return true;
}

QString joinPath(const QString& folder, const QString& name)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

std::optional<QString> FrameData::displayFileURL(const QString& folder) const
{
    // Chosen by presence, not content: a background name that is present but empty still wins over
    // a normalised name, and the call then returns the folder.
    const std::optional<QString>* chosen = replacedBackgroundFileName ? &replacedBackgroundFileName
        : normalizedFileName                                          ? &normalizedFileName
        : frameFileName                                               ? &frameFileName
                                                                      : nullptr;
    if (!chosen)
        return std::nullopt;
    const QString& name = **chosen;
    if (name.isEmpty())
        return folder; // an empty name names the folder itself, which is no readable image
    // The null QString is a present value, so a caller can tell a refused name from a frame with
    // no names, which gives nullopt.
    if (!isSafeRelativeName(name))
        return QString();
    return joinPath(folder, name);
}

nlohmann::json FrameData::encode() const
{
    nlohmann::json object = nlohmann::json::object();
    object["index"] = index;
    pj::putOptional(object, "frame", frameFileName);
    pj::putOptional(object, "norm", normalizedFileName);
    pj::putOptional(object, "mask", maskFileName);
    pj::putOptional(object, "bg", replacedBackgroundFileName);
    object["valid"] = hasValidWav2LipFrame;
    object["valid_hd"] = hasValidWav2LipHDFrame;
    return object;
}

std::shared_ptr<FrameData> FrameData::decode(const nlohmann::json& object)
{
    // Checked before it is read: nlohmann would read 2.5 as 2, and a number like 2e41 does not
    // convert at all.
    if (object.is_object() && object.contains("index")) {
        const auto& value = object.at("index");
        if (value.is_number_float())
            throw platform::DecodingError(platform::DecodingError::Kind::typeMismatch,
                "Expected to decode Int64 but found a fractional number instead.", { "index" });
        bool inRange = true;
        // nlohmann also answers true to is_number_integer for unsigned values, so the unsigned
        // case comes first and is compared in its own type. 10000000 passes, 10000001 is refused
        // here, and -1 is refused by the signed branch.
        if (value.is_number_unsigned())
            inRange = value.get<uint64_t>() <= uint64_t(maximumFrameIndex);
        else if (value.is_number_integer())
            inRange = value.get<int64_t>() >= 0 && value.get<int64_t>() <= maximumFrameIndex;
        if (!inRange)
            throw platform::DecodingError(
                platform::DecodingError::Kind::dataCorrupted, "The frame index is out of range.", { "index" });
    }
    // An absent index, or one that is not a number, passes the checks above untouched and is left
    // to this call.
    const auto index = pj::required<int64_t>(object, "index");
    auto frame = std::make_shared<FrameData>(index);
    frame->frameFileName = pj::optional<QString>(object, "frame");
    frame->normalizedFileName = pj::optional<QString>(object, "norm");
    frame->maskFileName = pj::optional<QString>(object, "mask");
    frame->replacedBackgroundFileName = pj::optional<QString>(object, "bg");
    frame->hasValidWav2LipFrame = pj::required<bool>(object, "valid");
    frame->hasValidWav2LipHDFrame = pj::required<bool>(object, "valid_hd");
    return frame;
}

QByteArray dumpWithEscapedSlashes(const nlohmann::json& value)
{
    // Outside strings JSON has no '/', so every one found is inside a string.
    const std::string text = pj::dump(value);
    QByteArray out;
    // Room for one slash in every eight characters, so 800 bytes reserve 900. It is only a
    // starting capacity: more slashes make the array grow.
    out.reserve(qsizetype(text.size() + text.size() / 8));
    for (const char c : text) {
        if (c == '/')
            out.append('\\');
        out.append(c);
    }
    return out;
}

// Each pointer is dereferenced unchecked, so the list must hold no null entries. Records keep the
// order of the vector.
QByteArray encodeFrameList(const std::vector<FrameDataRef>& frames)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& frame : frames)
        array.push_back(frame->encode());
    return dumpWithEscapedSlashes(array);
}

std::vector<FrameDataRef> decodeFrameList(const QByteArray& bytes)
{
    if (bytes.size() > maximumFrameFileBytes)
        throw platform::DecodingError(
            platform::DecodingError::Kind::dataCorrupted, "The frame list is larger than any cache needs.");
    const auto j = pj::parse(bytes);
    if (!j.is_array())
        throw platform::DecodingError(platform::DecodingError::Kind::typeMismatch,
            "Expected to decode Array but found " + std::string(j.type_name()) + " instead.");
    std::vector<FrameDataRef> frames;
    frames.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
        // One bad record fails the whole list; the prefix adds its zero-based position to the
        // error before it goes on to the caller.
        try {
            frames.push_back(FrameData::decode(j[i]));
        } catch (const platform::DecodingError& error) {
            throw error.prefixed("Index " + std::to_string(i));
        }
    }
    return frames;
}

QByteArray encodeCropIndex(const std::vector<QRectF>& crops)
{
    // Whole values are written as integers, so 12.0 becomes 12 while 12.5 stays as it is. The
    // limit lies just below 2^53, up to which a double holds every integer exactly, and it keeps
    // the cast within int64_t.
    auto number = [](double value) -> nlohmann::json {
        if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 9.0e15)
            return int64_t(value);
        return value;
    };
    nlohmann::json array = nlohmann::json::array();
    for (const auto& crop : crops) {
        // nlohmann makes an object, not an array, of a list whose items are all pairs starting
        // with a string.
        array.push_back({ { "X", number(crop.x()) }, { "Y", number(crop.y()) }, { "Width", number(crop.width()) },
            { "Height", number(crop.height()) } });
    }
    return dumpWithEscapedSlashes(array);
}

std::optional<std::vector<QRectF>> decodeCropIndex(const QByteArray& bytes)
{
    if (bytes.size() > maximumFrameFileBytes)
        return std::nullopt;
    nlohmann::json j;
    // Bytes that do not parse give nothing instead of an exception. An empty array is different:
    // it gives an empty vector.
    try {
        j = pj::parse(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!j.is_array())
        return std::nullopt;
    std::vector<QRectF> crops;
    for (const auto& object : j) {
        if (!object.is_object())
            return std::nullopt;
        // Runs over every key, not just the four used, and before the test for missing ones: {"X":
        // 1} is skipped, but {"X": 1, "note": "a"} rejects the whole index. The reads as double
        // below rely on it.
        for (const auto& [key, value] : object.items()) {
            (void)key;
            if (!value.is_number())
                return std::nullopt;
        }
        if (!object.contains("X") || !object.contains("Y") || !object.contains("Width") || !object.contains("Height"))
            continue;
        const QRectF crop(object["X"].get<double>(), object["Y"].get<double>(), object["Width"].get<double>(),
            object["Height"].get<double>());
        // Crops index frames by number: one that cannot be a face in a frame spoils the index.
        if (!isPlausibleCrop(crop))
            return std::nullopt;
        crops.push_back(crop);
    }
    return crops;
}

bool isPlausibleCrop(const QRectF& crop)
{
    const double bound = double(maximumCropCoordinate);
    const double values[] = { crop.x(), crop.y(), crop.width(), crop.height() };
    for (const double value : values) {
        // The finite test is needed besides the bound: a NaN compares false with everything, so a
        // NaN x would otherwise pass. Negative positions down to the bound are accepted, as no
        // frame size is known here.
        if (!std::isfinite(value) || std::abs(value) > bound)
            return false;
    }
    return crop.width() > 0 && crop.height() > 0;
}

bool isCropInsideFrame(const QRectF& crop, const QSizeF& frameSize)
{
    const double values[] = { crop.x(), crop.y(), crop.width(), crop.height() };
    for (const double value : values) {
        if (!std::isfinite(value))
            return false;
    }
    // Touching the edge counts as inside: in a frame 1280 wide, x 1000 with width 280 passes and
    // width 281 does not.
    return crop.width() > 0 && crop.height() > 0 && crop.x() >= 0 && crop.y() >= 0
        && crop.x() + crop.width() <= frameSize.width() && crop.y() + crop.height() <= frameSize.height();
}

} // namespace kalvo
