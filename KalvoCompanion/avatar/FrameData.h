#pragma once

#include <QByteArray>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// Far above any video a cache is made from (an hour at 25 frames a second is 90,000 frames).
constexpr int64_t maximumFrameIndex = 10'000'000;
// The frame list and the crop index of a long video stay far below this; a larger file is
// refused before it is parsed.
constexpr qsizetype maximumFrameFileBytes = 8 * 1024 * 1024;
// Crop coordinates and sizes, in pixels, beyond any frame.
constexpr int maximumCropCoordinate = 65536;

// One frame of an avatar cache: its image names (relative to the cache folder) and whether each
// lip-sync model has a face crop for it. Shared by reference between the full frame list and the
// valid-frame list. Identity, hashing and order go by `index` alone.
class FrameData {
public:
    explicit FrameData(int64_t index, std::optional<QString> frameFileName = std::nullopt,
        std::optional<QString> normalizedFileName = std::nullopt);

    const int64_t index;
    std::optional<QString> frameFileName; // "frame"
    std::optional<QString> normalizedFileName; // "norm"
    std::optional<QString> maskFileName; // "mask"
    std::optional<QString> replacedBackgroundFileName; // "bg"
    bool hasValidWav2LipFrame = false; // "valid"
    bool hasValidWav2LipHDFrame = false; // "valid_hd"
    // Absolute paths filled for the valid frames of one model; never stored.
    std::optional<QString> frameFileURL;
    std::optional<QString> maskFileURL;

    // `folder` joined with the background-replaced, else normalised, else frame name; nothing
    // when all three are absent. A name that is absolute or climbs out with ".." gives an empty
    // path, which is never readable, so a tampered list cannot point outside its cache.
    std::optional<QString> displayFileURL(const QString& folder) const;

    nlohmann::json encode() const;
    // Throws platform::DecodingError: "index" (a whole number from 0 to maximumFrameIndex), "valid"
    // and "valid_hd" are required, names must be strings or null.
    static std::shared_ptr<FrameData> decode(const nlohmann::json& object);

    bool operator==(const FrameData& other) const { return index == other.index; }
    bool operator<(const FrameData& other) const { return index < other.index; }
};

using FrameDataRef = std::shared_ptr<FrameData>;

// A relative name that stays inside its folder: not empty, not absolute, no ".." component.
bool isSafeRelativeName(const QString& name);
// `folder` joined with a relative name (no normalisation: the caller checked the name).
QString joinPath(const QString& folder, const QString& name);

// "frames.json": a compact JSON array of records, slashes written escaped ("frames\/000000.jpg").
QByteArray encodeFrameList(const std::vector<FrameDataRef>& frames);
// Throws platform::DecodingError when the bytes are not an array of valid records or are more
// than maximumFrameFileBytes.
std::vector<FrameDataRef> decodeFrameList(const QByteArray& bytes);

// "frames_data.json": one {"X","Y","Width","Height"} object per crop, top-left origin, pixels.
QByteArray encodeCropIndex(const std::vector<QRectF>& crops);
// Nothing when the bytes are not a JSON array of objects whose values are all numbers, when a
// crop is not plausible, or when they are more than maximumFrameFileBytes; objects without the
// four keys are skipped.
std::optional<std::vector<QRectF>> decodeCropIndex(const QByteArray& bytes);
// Finite, a size above zero, every value within maximumCropCoordinate.
bool isPlausibleCrop(const QRectF& crop);
// A crop that may index a frame of `frameSize`: finite, positive size, inside the frame.
bool isCropInsideFrame(const QRectF& crop, const QSizeF& frameSize);

// Compact JSON with every '/' written as "\/", as the frame files have always been written.
QByteArray dumpWithEscapedSlashes(const nlohmann::json& value);

} // namespace kalvo

template <> struct std::hash<kalvo::FrameData> {
    size_t operator()(const kalvo::FrameData& frame) const noexcept { return std::hash<int64_t>()(frame.index); }
};
