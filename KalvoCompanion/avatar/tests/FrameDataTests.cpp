/*
 * Pins down the JSON written and read for frame lists and crop indexes, and the rules by which a
 * FrameData is compared and picks its display file. Encoded bytes are checked as text and then fed
 * back to the decoders. The two decoders refuse input differently: decodeFrameList throws
 * platform::DecodingError, while decodeCropIndex returns a result that tests false. The tests
 * share no state and touch no files.
 */
#include "KalvoCompanion/avatar/FrameData.h"
#include "platform/core/Error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

namespace {

using kalvo::FrameData;

TEST(FrameData, EncodesExactKeysWithEscapedSlashes)
{
    // A name that is not set leaves out its key altogether, so the smallest record has just these
    // three.
    EXPECT_EQ(kalvo::encodeFrameList({ std::make_shared<FrameData>(7) }),
        QByteArray(R"([{"index":7,"valid":false,"valid_hd":false}])"));

    auto full = std::make_shared<FrameData>(0, QStringLiteral("frames/000000.jpg"));
    full->maskFileName = QStringLiteral("m/0.png");
    full->hasValidWav2LipHDFrame = true;
    full->frameFileURL = QStringLiteral("/never/stored.jpg");
    const QByteArray bytes = kalvo::encodeFrameList({ full });
    EXPECT_TRUE(bytes.contains(R"("frame":"frames\/000000.jpg")")) << bytes.toStdString();
    // The word occurs only in frameFileURL, so its absence shows that this field is not written;
    // after decoding it is unset again. The check for "null" does the same for the names left
    // unset.
    EXPECT_FALSE(bytes.contains("never"));
    EXPECT_FALSE(bytes.contains("null"));
    EXPECT_FALSE(bytes.contains(' '));

    const auto back = kalvo::decodeFrameList(bytes);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->frameFileName, QStringLiteral("frames/000000.jpg"));
    EXPECT_EQ(back[0]->maskFileName, QStringLiteral("m/0.png"));
    EXPECT_FALSE(back[0]->hasValidWav2LipFrame);
    EXPECT_TRUE(back[0]->hasValidWav2LipHDFrame);
    EXPECT_FALSE(back[0]->frameFileURL);
}

TEST(FrameData, DecodingRules)
{
    // Accepted indexes are whole numbers from 0 to 10000000. The value 18446744073709551615 is the
    // largest unsigned 64-bit number and would turn into -1 in a signed one, and 2e41 fits no
    // 64-bit integer, so a check made after conversion could miss them.
    const struct {
        const char* json;
        bool decodes;
    } cases[] = {
        { R"([{"index":3,"frame":null,"valid":false,"valid_hd":true}])", true },
        { R"([{"valid_hd":true,"other":1,"frame":"frames/000003.jpg","valid":false,"index":3}])", true },
        { R"([{"index":3,"valid":false}])", false }, // "valid_hd" is required
        { R"([{"index":3,"valid_hd":false}])", false },
        { R"([{"valid":false,"valid_hd":false}])", false },
        { R"([{"index":"3","valid":false,"valid_hd":false}])", false },
        { R"([{"index":3.5,"valid":false,"valid_hd":false}])", false },
        { R"([{"index":3,"valid":0,"valid_hd":false}])", false },
        { R"([{"index":3,"frame":5,"valid":false,"valid_hd":false}])", false },
        { R"([{"index":0,"valid":true,"valid_hd":true},{"index":1,"valid":true}])", false }, // one bad record fails all
        { R"({"index":0,"valid":true,"valid_hd":true})", false },
        // Indexes are bounded before they are converted.
        { R"([{"index":2e41,"valid":false,"valid_hd":false}])", false },
        { R"([{"index":-1,"valid":false,"valid_hd":false}])", false },
        { R"([{"index":10000001,"valid":false,"valid_hd":false}])", false },
        { R"([{"index":18446744073709551615,"valid":false,"valid_hd":false}])", false },
        { R"([{"index":10000000,"valid":false,"valid_hd":false}])", true },
    };
    for (const auto& c : cases) {
        bool decoded = true;
        // Only a DecodingError counts as a refusal; an exception of another type escapes and fails
        // the test.
        try {
            const auto frames = kalvo::decodeFrameList(QByteArray(c.json));
            if (frames.size() == 1) {
                // The case's own text supplies the expectation: a name must come back just where
                // the JSON holds frames/000003.jpg, so a null "frame" decodes as no name.
                EXPECT_EQ(frames[0]->frameFileName.has_value(), QByteArray(c.json).contains("000003")) << c.json;
            }
        } catch (const platform::DecodingError&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes) << c.json;
    }
}

// Equality, hash and order look at the index alone, so a and b are equal despite different file
// names and flags. Equal values must also hash alike, or an unordered_set could hold the same
// frame twice.
TEST(FrameData, IdentityIsTheIndex)
{
    FrameData a(5, QStringLiteral("frames/a.jpg"));
    FrameData b(5, QStringLiteral("frames/b.jpg"));
    b.hasValidWav2LipFrame = true;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<FrameData>()(a), std::hash<FrameData>()(b));
    EXPECT_TRUE(FrameData(4) < a);
    EXPECT_FALSE(a < b);
}

TEST(FrameData, DisplayFileFollowsNamePriorityAndStaysInsideTheCache)
{
    // Takes the names in order of priority, whereas the constructor takes plain before norm and
    // the background name is set afterwards.
    auto frame = [](std::optional<QString> bg, std::optional<QString> norm, std::optional<QString> plain) {
        FrameData f(0, std::move(plain), std::move(norm));
        f.replacedBackgroundFileName = std::move(bg);
        return f.displayFileURL(QStringLiteral("/c"));
    };
    const QString bg = QStringLiteral("bg/0.png"), norm = QStringLiteral("norm/0.png"),
                  plain = QStringLiteral("frames/0.jpg");
    EXPECT_EQ(frame(bg, norm, plain), QStringLiteral("/c/bg/0.png"));
    EXPECT_EQ(frame({}, norm, plain), QStringLiteral("/c/norm/0.png"));
    EXPECT_EQ(frame({}, {}, plain), QStringLiteral("/c/frames/0.jpg"));
    // No name at all gives nullopt, but a name that would lead out of the cache folder gives an
    // empty string, as the last two checks show. Callers have to tell the two apart.
    EXPECT_EQ(frame({}, {}, {}), std::nullopt);
    EXPECT_EQ(frame(QString(), norm, plain), QStringLiteral("/c")) << "an empty name counts as present";
    EXPECT_EQ(frame({}, {}, QStringLiteral("../other/0.jpg")), QString());
    EXPECT_EQ(frame({}, {}, QStringLiteral("/etc/passwd")), QString());
}

TEST(CropIndex, WholePixelsRoundTripAndMalformedFilesGiveNothing)
{
    // Whole coordinates are written without a decimal point and the keys come in alphabetical
    // order, so the bytes can be compared exactly.
    const QByteArray bytes = kalvo::encodeCropIndex({ QRectF(100, 50, 80, 90), QRectF(102, 51, 81, 90) });
    EXPECT_EQ(
        bytes, QByteArray(R"([{"Height":90,"Width":80,"X":100,"Y":50},{"Height":90,"Width":81,"X":102,"Y":51}])"));
    const auto crops = kalvo::decodeCropIndex(bytes);
    ASSERT_TRUE(crops);
    EXPECT_EQ(crops->at(1), QRectF(102, 51, 81, 90));

    // An entry that lacks keys is left out and the others are kept, so one crop remains here. A
    // value of the wrong type, an entry that is no object or a top level that is no array refuses
    // the whole index.
    EXPECT_EQ(kalvo::decodeCropIndex(R"([{"X":1,"Y":2}, {"X":1.5,"Y":2,"Width":3,"Height":4}])")->size(), 1u);
    EXPECT_FALSE(kalvo::decodeCropIndex(R"([{"X":"1","Y":2,"Width":3,"Height":4}])"));
    EXPECT_FALSE(kalvo::decodeCropIndex(R"({"X":1})"));
    EXPECT_FALSE(kalvo::decodeCropIndex("[1,2]"));
    EXPECT_FALSE(kalvo::decodeCropIndex("not json"));
    // A crop no frame can hold spoils the whole index: the crops are numbered by position.
    for (const char* bad : { R"([{"X":0,"Y":0,"Width":1e308,"Height":10}])", R"([{"X":0,"Y":0,"Width":0,"Height":10}])",
             R"([{"X":0,"Y":0,"Width":10,"Height":-4}])", R"([{"X":-1e9,"Y":0,"Width":10,"Height":10}])",
             R"([{"X":0,"Y":0,"Width":10,"Height":10},{"X":0,"Y":1e300,"Width":10,"Height":10}])" })
        EXPECT_FALSE(kalvo::decodeCropIndex(bad)) << bad;
    // Blanks between brackets are still a valid, empty JSON array. Only the length, two bytes over
    // maximumFrameFileBytes, gives a reason to refuse it.
    EXPECT_FALSE(kalvo::decodeCropIndex("[" + QByteArray(kalvo::maximumFrameFileBytes, ' ') + "]"));

    const QSizeF frame(640, 480);
    // The edges belong to the frame: a crop that fills it fits, while 600 + 41 = 641 is one pixel
    // too wide for 640.
    EXPECT_TRUE(kalvo::isCropInsideFrame(QRectF(0, 0, 640, 480), frame));
    EXPECT_FALSE(kalvo::isCropInsideFrame(QRectF(600, 0, 41, 10), frame));
    EXPECT_FALSE(kalvo::isCropInsideFrame(QRectF(-1, 0, 10, 10), frame));
    EXPECT_FALSE(kalvo::isCropInsideFrame(QRectF(0, 0, 0, 10), frame));
    // Every ordered comparison with NaN is false, so a check that only looks for values that are
    // too large or too small would let this one through.
    EXPECT_FALSE(kalvo::isCropInsideFrame(QRectF(0, 0, qQNaN(), 10), frame));
}

} // namespace
