/*
 * Checks how colours are built from hex text, float components, platform colours and QColor, and
 * how they turn back into text or luma and chroma. The tests share one helper that compares the
 * four components with a tolerance of 1e-6. Two failure results run through the cases: unreadable
 * text gives null, while components or platform colours that cannot be used give the clear colour,
 * all zeros. Formatting truncates to bytes, so several expected values look one lower than
 * rounding would give.
 */
#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "OrbiskCorvex/core/drawing/_ZVKYUVColor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// A failed null check returns from this helper alone, so the calling test carries on with its next
// case; the text in what tells the cases apart.
void expectRGBA(const ZVKColor* color, float r, float g, float b, float a, const std::string& what)
{
    ASSERT_NE(color, nullptr) << what;
    EXPECT_NEAR(color->r(), r, 1e-6) << what;
    EXPECT_NEAR(color->g(), g, 1e-6) << what;
    EXPECT_NEAR(color->b(), b, 1e-6) << what;
    EXPECT_NEAR(color->a(), a, 1e-6) << what;
}

} // namespace

TEST(ZVKColor, ParsesHexForms)
{
    const struct {
        const char* text;
        float r, g, b, a;
    } valid[] = {
        { "#00FF00", 0, 1, 0, 1 },
        { "00ff00", 0, 1, 0, 1 },
        { "0x00ff00", 0, 1, 0, 1 },
        { "0X00FF00", 0, 1, 0, 1 },
        { "  #00ff00 \n", 0, 1, 0, 1 },
        { "#00ff0080", 0, 1, 0, 128 / 255.0f },
        { "#FFFFFFFF", 1, 1, 1, 1 },
        // Pairs that are not hexadecimal read as far as the conversion gets.
        { "#GG0000", 0, 0, 0, 1 },
        { "#1G0000", 1 / 255.0f, 0, 0, 1 },
    };
    for (const auto& c : valid)
        expectRGBA(ZVKColor::colorWithHexString(c.text).get(), c.r, c.g, c.b, c.a, c.text);

    // Rejected text is null, not clear. After the prefix, the digit counts here are 3, 7, 0 and
    // 10, where the accepted forms above have 6 or 8; a second # is not skipped either.
    for (const char* text : { "#0f0", "#00ff00f", "", "#", "0x", "#00ff00ff00", "##00ff00", "green" })
        EXPECT_EQ(ZVKColor::colorWithHexString(text), nullptr) << '"' << text << '"';
}

TEST(ZVKColor, FormatsHexAndRoundTripsEveryByte)
{
    EXPECT_EQ(ZVKColor::greenColor()->hexString(), "#00ff00ff");
    EXPECT_EQ(ZVKColor::clearColor()->hexString(), "#00000000");
    // 0.5 * 255 is 127.5, which is cut to 127, hence 7f and not 80.
    EXPECT_EQ(ZVKColor::colorWithR(0.5, 0.5, 0.5, 1)->hexString(), "#7f7f7fff");
    EXPECT_EQ(ZVKColor::redColor()->hexStringWithAlpha(false), "#ff0000");

    // Because formatting truncates, a byte divided by 255 could come back one too low; trying
    // every value rules that out. For v = 200 the text is #c83764c8, from 200, 55, 100 and 200.
    for (int v = 0; v < 256; ++v) {
        char text[16];
        std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", v, 255 - v, v / 2, v);
        const auto color = ZVKColor::colorWithHexString(text);
        ASSERT_NE(color, nullptr);
        EXPECT_EQ(color->hexString(), text);
    }

    const auto grey = ZVKCGColor::create(ZVKColorSpaceModel::grey, { 0.5, 1 });
    // The single grey component is repeated for red, green and blue. The second argument decides
    // whether alpha digits are written: nullopt leaves them out.
    EXPECT_EQ(ZVKColor::hexStringWithCGColor(grey.get(), 1.0), "#7f7f7fff");
    EXPECT_EQ(ZVKColor::hexStringWithCGColor(grey.get(), std::nullopt), "#7f7f7f");
    const auto cmyk = ZVKCGColor::create(ZVKColorSpaceModel::CMYK, { 0, 0, 0, 0, 1 });
    EXPECT_EQ(ZVKColor::hexStringWithCGColor(cmyk.get(), 1.0), std::nullopt);
    EXPECT_EQ(ZVKColor::hexStringWithCGColor(nullptr, 1.0), std::nullopt);
    // Out-of-range components do not wrap around.
    const auto negative = ZVKCGColor::create(ZVKColorSpaceModel::sRGB, { -0.5, 0, 0, 1 });
    // -0.5 has to end as 00; a plain cast of -127.5 to a byte could give some other value.
    EXPECT_EQ(ZVKColor::hexStringWithCGColor(negative.get(), std::nullopt), "#000000");
}

TEST(ZVKColor, ComponentsOutsideTheUnitRangeGiveClear)
{
    // NaN compares false with everything, so a range check written as "below 0 or above 1" would
    // let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float bad[] = { 1.0001f, -0.0001f, nan };
    for (float v : bad) {
        // One bad component at a time, alpha included, is enough to clear all four, even though
        // the other three are a valid 0.5.
        for (int slot = 0; slot < 4; ++slot) {
            float c[4] = { 0.5f, 0.5f, 0.5f, 0.5f };
            c[slot] = v;
            const auto color = ZVKColor::colorWithR(c[0], c[1], c[2], c[3]);
            expectRGBA(color.get(), 0, 0, 0, 0, "slot " + std::to_string(slot) + " value " + std::to_string(v));
        }
    }
    expectRGBA(ZVKColor::colorWithR(0, 1, 0, 1).get(), 0, 1, 0, 1, "bounds");
    EXPECT_NE(ZVKColor::greenColor(), ZVKColor::greenColor()); // a new instance every call
}

TEST(ZVKColor, PlatformColoursBecomeFourSRGBComponents)
{
    const auto grey = ZVKColor::colorWithCGColor(ZVKCGColor::create(ZVKColorSpaceModel::grey, { 0.25, 0.5 }));
    expectRGBA(grey.get(), 0.25, 0.25, 0.25, 0.5, "grey");
    EXPECT_EQ(grey->cgColor()->model, ZVKColorSpaceModel::sRGB);
    EXPECT_EQ(grey->cgColor()->numberOfComponents(), 4u);

    // A pattern colour without components and a null platform colour both give a clear object, so
    // callers get something they can use, unlike with bad hex text.
    expectRGBA(
        ZVKColor::colorWithCGColor(ZVKCGColor::create(ZVKColorSpaceModel::pattern, {})).get(), 0, 0, 0, 0, "pattern");
    expectRGBA(ZVKColor::colorWithCGColor(nullptr).get(), 0, 0, 0, 0, "missing");

    const auto fromSystem = ZVKColor::colorWithSystemColor(QColor(255, 0, 0, 255));
    expectRGBA(fromSystem.get(), 1, 0, 0, 1, "system");
    const QColor system = ZVKColor::colorWithR(0, 0, 1, 0.5)->systemColor();
    EXPECT_EQ(system.blue(), 255);
    // Here 127.5 becomes 128, whereas hexString cuts the same 0.5 to 7f, so the two routes can
    // differ by one.
    EXPECT_EQ(system.alpha(), 128);
}

TEST(ZVKColor, EqualityGreennessAndDescription)
{
    EXPECT_TRUE(ZVKColor::greenColor()->isEqualToColor(ZVKColor::colorWithHexString("#00ff00").get()));
    EXPECT_FALSE(ZVKColor::greenColor()->isEqualToColor(ZVKColor::colorWithR(0, 1, 0, 0.5).get()));
    EXPECT_FALSE(ZVKColor::greenColor()->isEqualToColor(nullptr));

    EXPECT_TRUE(ZVKColor::colorWithR(0.2, 0.8, 0.3, 1)->isGreen());
    // Alpha plays no part in the green test: a fully transparent colour still counts.
    EXPECT_TRUE(ZVKColor::colorWithR(0.2, 0.8, 0.3, 0)->isGreen());
    EXPECT_FALSE(ZVKColor::blueColor()->isGreen());

    const std::string text = ZVKColor::colorWithR(0.5, 0, 1, 1)->description();
    // The numbers in brackets are truncated bytes and must agree with the hex digits: 0.5 shows as
    // 127 and 7f.
    EXPECT_NE(text.find("r: 0.500000(127), g: 0.000000(0), b: 1.000000(255), a: 1.000000(255), hex: #7f00ffff"),
        std::string::npos)
        << text;
}

TEST(ZVKColor, LumaChromaConversions)
{
    const auto weights = _ZVKYUVColor::_convertingWeightsWithColorSpace(0);
    EXPECT_FLOAT_EQ(weights.Kr, 0.2989f);
    EXPECT_FLOAT_EQ(weights.Kv, 1.4022f);

    const auto white = _ZVKYUVColor::newWithZVKColor(*ZVKColor::whiteColor(), 1);
    // White has full luma and no chroma, which holds only if the three luma weights add up to 1.
    EXPECT_NEAR(white->Y, 1, 1e-5);
    EXPECT_NEAR(white->U, 0, 1e-5);
    EXPECT_NEAR(white->V, 0, 1e-5);
    expectRGBA(white->zvkColor().get(), 1, 1, 1, 1, "white back");

    for (std::uint64_t space : { 0, 1 }) {
        const auto orange = ZVKColor::colorWithR(0.9f, 0.5f, 0.1f, 0.7f);
        // The same colour space value serves both directions, and alpha 0.7 has to pass through
        // untouched.
        expectRGBA(_ZVKYUVColor(*orange, space).zvkColor().get(), 0.9f, 0.5f, 0.1f, 0.7f, "round trip");
    }

    // An alpha outside [0, 1] survives the conversion only to give clear.
    expectRGBA(_ZVKYUVColor::newWithY(0.5, 0, 0, 2, 0)->zvkColor().get(), 0, 0, 0, 0, "alpha 2");
}

TEST(ZVKColor, KeyColourForBackgroundRemoval)
{
    const auto grey = ZVKColor::colorWithR(0.5, 0.5, 0.5, 1);
    // Equal components have no hue to push towards, so the colour comes back as it was.
    expectRGBA(grey->colorOptimalForBackgroundRemoval().get(), 0.5, 0.5, 0.5, 1, "grey stays");

    const auto green = ZVKColor::colorWithR(0.2, 0.8, 0.2, 1);
    const auto key = green->colorOptimalForBackgroundRemoval();
    expectRGBA(green.get(), 0.2, 0.8, 0.2, 1, "receiver unchanged");
    for (float c : { key->r(), key->g(), key->b() }) {
        EXPECT_GE(c, 0.0f);
        EXPECT_LE(c, 1.0f);
    }
    // The gap starts at 0.8 - 0.2 = 0.6. This check also catches a clear result, which would pass
    // the range loop above with a gap of 0.
    EXPECT_GT(key->g() - std::max(key->r(), key->b()), 0.6f); // more saturated than the 0.6 it started with
    EXPECT_GT(key->g(), key->r());

    // Near-grey colours (chroma up to 0.05) keep their chroma; stronger ones are pushed out.
    const auto nearGrey = ZVKColor::colorWithR(0.55f, 0.5f, 0.5f, 1);
    expectRGBA(nearGrey->colorOptimalForBackgroundRemoval().get(), 0.55f, 0.5f, 0.5f, 1, "near grey");
    const auto pink = ZVKColor::colorWithR(0.6f, 0.5f, 0.5f, 1);
    // Chroma of 0.1 is past the limit, so red has to climb from 0.6 to above 0.9.
    EXPECT_GT(pink->colorOptimalForBackgroundRemoval()->r(), 0.9f);
}
