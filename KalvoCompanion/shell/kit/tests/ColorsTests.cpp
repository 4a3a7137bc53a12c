/*
 * Pins down how colour text is parsed and written, how colours and fonts pass through JSON, and
 * how a KitImage is tinted. Parsed and named colours are compared as whole components from 0 to
 * 255, which keeps the tables readable. The last test swaps Qt's global message handler and
 * collects warnings through a file-level pointer, so both have to be put back before it ends.
 */
#include "KalvoCompanion/shell/kit/CodableStyle.h"
#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/KitImage.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <optional>

using kalvo::Colors;

namespace {

struct Rgba {
    int r, g, b, a;
};

// Passes a rejected text on as an empty result. The components are rounded, not cut, because a
// float such as 0xA3 / 255 may scale back to slightly less than 163.
std::optional<Rgba> parsed(const char* text)
{
    const auto color = Colors::fromHex(QString::fromUtf8(text));
    if (!color)
        return std::nullopt;
    return Rgba { qRound(color->redF() * 255), qRound(color->greenF() * 255), qRound(color->blueF() * 255),
        qRound(color->alphaF() * 255) };
}

struct HexCase {
    const char* text;
    std::optional<Rgba> expected;
};

TEST(ColorsTests, hexTextIsReadLikeAppKit)
{
    const Rgba violet { 0xA3, 0x47, 0xF8, 255 };
    // Spaces and then hash signs are stripped from both ends, and exactly six or eight characters
    // must remain. The value is read as one number and fills the components from the right:
    // "12GG34" stops after 0x12, giving 0, 0, 0x12. "0x123456" has eight characters, so its value
    // 0x00123456 is split into red 0, green 0x12, blue 0x34 and alpha 0x56. A sign or a first
    // character that is no digit fails.
    const HexCase cases[] = {
        { "#A347F8", violet },
        { "A347F8", violet },
        { " A347F8 ", violet },
        { "\n\tA347F8 \n", violet },
        { "##A347F8##", violet },
        { "a347f8", violet },
        { "A347F880", Rgba { 0xA3, 0x47, 0xF8, 0x80 } },
        // Only the leading hexadecimal run is read; the rest of the six characters is ignored.
        { "12GG34", Rgba { 0, 0, 0x12, 255 } },
        { "0x1234", Rgba { 0, 0x12, 0x34, 255 } },
        { "0x123456", Rgba { 0, 0x12, 0x34, 0x56 } },
        { "A347F", std::nullopt },
        { "A347F80", std::nullopt },
        { "", std::nullopt },
        { "#", std::nullopt },
        { "ZZZZZZ", std::nullopt },
        { "-12345", std::nullopt },
        { "+12345", std::nullopt },
        { "# A347F8", std::nullopt },
        { "A3 4F8", Rgba { 0, 0, 0xA3, 255 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parsed(c.text);
        // This check has to be fatal, since an empty result would be dereferenced below.
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(result->r, c.expected->r);
            EXPECT_EQ(result->g, c.expected->g);
            EXPECT_EQ(result->b, c.expected->b);
            EXPECT_EQ(result->a, c.expected->a);
        }
    }
}

TEST(ColorsTests, namedColoursHaveTheirValues)
{
    const struct {
        const char* name;
        QColor color;
        Rgba expected;
    } cases[] = {
        { "silver", Colors::silver(), { 0xC0, 0xC0, 0xC0, 255 } },
        { "mediumGray", Colors::mediumGray(), { 0x80, 0x80, 0x80, 255 } },
        { "charcoal", Colors::charcoal(), { 0x50, 0x50, 0x50, 255 } },
        { "coral", Colors::coral(), { 0xEF, 0x80, 0x63, 255 } },
        { "nearBlack", Colors::nearBlack(), { 0x1A, 0x1A, 0x1A, 255 } },
        { "signalGreen", Colors::signalGreen(), { 37, 144, 25, 255 } },
        { "signalRed", Colors::signalRed(), { 255, 68, 58, 255 } },
        { "violet", Colors::violet(), { 171, 75, 227, 255 } },
        { "translucentBlack", Colors::translucentBlack(), { 0, 0, 0, 153 } },
        { "opaqueWhite", Colors::opaqueWhite(), { 255, 255, 255, 255 } },
    };
    // The name is traced because a failed component alone would not tell which colour was wrong.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qRound(c.color.redF() * 255), c.expected.r);
        EXPECT_EQ(qRound(c.color.greenF() * 255), c.expected.g);
        EXPECT_EQ(qRound(c.color.blueF() * 255), c.expected.b);
        EXPECT_EQ(qRound(c.color.alphaF() * 255), c.expected.a);
    }
    // Text that cannot be parsed gives red instead of an empty result.
    EXPECT_EQ(Colors::fromHexOrRed(QStringLiteral("nope")), Colors::red());
    // Fatal, because the next line reads the second entry.
    ASSERT_EQ(Colors::overlaySymbolColors().size(), 2);
    // QColor keeps 16-bit components and 0.75 * 65535 = 49151.25 is not whole, so an exact
    // comparison could fail.
    EXPECT_NEAR(Colors::overlaySymbolColors()[1].alphaF(), 0.75, 1e-3);
}

TEST(ColorsTests, codedColoursRoundTrip)
{
    const nlohmann::json encoded = kalvo::CodableColor { *Colors::fromHex(QStringLiteral("A347F8")) };
    // The alpha is written out even though the source text had six digits.
    EXPECT_EQ(encoded, "#A347F8FF");
    const auto decoded = encoded.get<kalvo::CodableColor>();
    EXPECT_EQ(decoded.wrappedValue.alphaF(), 1.0f);
    EXPECT_EQ(Colors::codedText(decoded.wrappedValue), QStringLiteral("#A347F8FF"));

    // Components are rounded half away from zero: 0.5 * 255 = 127.5 -> 0x80.
    EXPECT_EQ(Colors::codedText(QColor::fromRgbF(0.5f, 0, 1, 0.5f)), QStringLiteral("#8000FF80"));
    // An alpha of 153, as in the table of named colours, is 0x99.
    EXPECT_EQ(Colors::codedText(Colors::translucentBlack()), QStringLiteral("#00000099"));
}

TEST(ColorsTests, codedColourErrors)
{
    // Five digits are neither six nor eight. FAIL returns from the test without throwing by
    // default, so the handler below does not swallow it.
    try {
        (void)platform::json::decode<kalvo::CodableColor>(nlohmann::json("#12345"));
        FAIL() << "expected an error";
    } catch (const platform::DecodingError& error) {
        EXPECT_EQ(error.kind(), platform::DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.debugDescription(), "Invalid color");
    }
    // A value of the wrong JSON type is reported with the same error type as a malformed text.
    EXPECT_THROW((void)platform::json::decode<kalvo::CodableColor>(nlohmann::json(12)), platform::DecodingError);

    // An empty optional colour is written as null.
    const nlohmann::json none = kalvo::CodableOptionalColor {};
    EXPECT_TRUE(none.is_null());
    // The optional form reads anything here that is not a string as no colour. A string is still
    // parsed strictly, so "blue" throws below: colour names are not understood.
    for (const auto& value : { nlohmann::json(nullptr), nlohmann::json(5), nlohmann::json::object() })
        EXPECT_FALSE(value.get<kalvo::CodableOptionalColor>().wrappedValue.has_value()) << value.dump();
    EXPECT_TRUE(nlohmann::json("#C0C0C0").get<kalvo::CodableOptionalColor>().wrappedValue.has_value());
    try {
        (void)nlohmann::json("blue").get<kalvo::CodableOptionalColor>();
        FAIL() << "expected an error";
    } catch (const platform::DecodingError& error) {
        EXPECT_EQ(error.debugDescription(), "Invalid color");
    }
}

TEST(ColorsTests, fontRecordMissingMembersFail)
{
    // One record lacks its size and the other has a number for its name; neither is filled in with
    // a default.
    EXPECT_THROW((void)platform::json::decode<kalvo::CodableFont>(nlohmann::json { { "name", "Sans" } }),
        platform::DecodingError);
    EXPECT_THROW((void)platform::json::decode<kalvo::CodableFont>(nlohmann::json { { "name", 3 }, { "size", 12 } }),
        platform::DecodingError);
}

TEST(ColorsTests, tintingColoursOnlyOpaquePixels)
{
    // One opaque pixel, one half transparent pixel with a colour of its own, and two that stay
    // fully transparent.
    QImage mask(4, 1, QImage::Format_ARGB32);
    mask.fill(Qt::transparent);
    mask.setPixelColor(0, 0, QColor(0, 0, 0, 255));
    mask.setPixelColor(1, 0, QColor(10, 20, 30, 128));
    const kalvo::KitImage original { mask, QStringLiteral("mask"), true };

    const kalvo::KitImage tinted = original.tinted(QColor(255, 0, 0));
    // The result is no longer a template, while the source keeps both its flag and its pixels.
    EXPECT_FALSE(tinted.isTemplate);
    EXPECT_TRUE(original.isTemplate);
    EXPECT_EQ(original.image, mask);
    const QImage pixels = tinted.image.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(pixels.pixelColor(0, 0), QColor(255, 0, 0, 255));
    EXPECT_EQ(pixels.pixelColor(1, 0).alpha(), 128);
    // Compared loosely, because half transparent pixels can lose a little in rounding when stored
    // premultiplied.
    EXPECT_GT(pixels.pixelColor(1, 0).red(), 250);
    EXPECT_EQ(pixels.pixelColor(2, 0).alpha(), 0);
}

// Qt's message handler is a plain function pointer without user data, so the list has to be
// reached through a global.
QStringList* capturedMessages = nullptr;
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (capturedMessages)
        capturedMessages->append(message);
}

TEST(ColorsTests, tintingANonTemplateImageWarnsOncePerCall)
{
    QStringList messages;
    capturedMessages = &messages;
    const auto previous = qInstallMessageHandler(captureMessage);
    QImage pixel(1, 1, QImage::Format_ARGB32);
    pixel.fill(Qt::black);
    (void)kalvo::KitImage { pixel, std::nullopt, true }.tinted(Qt::red);
    EXPECT_TRUE(messages.isEmpty());
    (void)kalvo::KitImage { pixel, std::nullopt, false }.tinted(Qt::red);
    (void)kalvo::KitImage { pixel, QStringLiteral("photo"), false }.tinted(Qt::red);
    // The old handler goes back before the fatal check below; leaving early with the capture in
    // place would keep a pointer to a list that no longer exists.
    qInstallMessageHandler(previous);
    capturedMessages = nullptr;
    // One message for each of the two non-template calls, none for the template. An image without
    // a name appears as 'nil'.
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0], QStringLiteral("WARNING: Attempting to apply tint color to a non-template image 'nil'"));
    EXPECT_TRUE(messages[1].contains(QStringLiteral("photo")));
}

} // namespace
