/*
 * Checks how a button look picks the background, title and image for a control state, and how a
 * list of edge insets collapses into one set of four values. No widget is created: the look is
 * asked directly with the enabled, highlighted and selected flags. The look tests build one look
 * and change it step by step, so later expectations depend on the setters that ran before them.
 */
#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/RBButtonLook.h"
#include "KalvoCompanion/shell/kit/ViewPinning.h"

#include <gtest/gtest.h>

using kalvo::Colors;
using kalvo::RBButtonLook;
using kalvo::RBControlState;

namespace {

// The parse result is dereferenced without a check, so the text has to be a colour that fromHex
// accepts.
QColor hex(const char* text)
{
    return *Colors::fromHex(QString::fromLatin1(text));
}

// All pixels have the same colour, so reading the one at (0, 0) tells the colour of the whole
// image.
kalvo::KitImage solid(QColor color, bool isTemplate = true)
{
    QImage image(2, 2, QImage::Format_ARGB32);
    image.fill(color);
    return { image, std::nullopt, isTemplate };
}

TEST(RBButtonLookTests, stateResolution)
{
    // Disabled beats highlighted, and highlighted beats selected: with all three flags true the
    // state is highlighted, and with only enabled false it is disabled.
    const struct {
        bool enabled, highlighted, selected;
        RBControlState expected;
    } cases[] = {
        { true, false, false, RBControlState::normal },
        { true, true, false, RBControlState::highlighted },
        { true, true, true, RBControlState::highlighted },
        { true, false, true, RBControlState::selected },
        { false, true, true, RBControlState::disabled },
        { false, false, false, RBControlState::disabled },
    };
    for (const auto& c : cases)
        EXPECT_EQ(RBButtonLook::resolveState(c.enabled, c.highlighted, c.selected), c.expected)
            << c.enabled << c.highlighted << c.selected;

    for (int64_t raw : { 0, 1, 2, 3 })
        EXPECT_EQ(int64_t(*kalvo::rbControlStateFromRawValue(raw)), raw);
    // Raw values just outside 0 to 3, on either side, give an empty result instead of a state.
    EXPECT_FALSE(kalvo::rbControlStateFromRawValue(4));
    EXPECT_FALSE(kalvo::rbControlStateFromRawValue(-1));
}

TEST(RBButtonLookTests, backgroundFollowsStateWithFallbacks)
{
    RBButtonLook look;
    look.setBackgroundColor(hex("#A347F8"), RBControlState::normal);
    look.setBackgroundColor(hex("#BF7EFA"), RBControlState::highlighted);
    // With no colour stored for disabled, the normal one is expected at half opacity, even when
    // the highlighted flag is also set.
    QColor halfViolet = hex("#A347F8");
    halfViolet.setAlphaF(0.5f);
    const struct {
        bool enabled, highlighted, selected;
        std::optional<QColor> expected;
    } cases[] = {
        { true, false, false, hex("#A347F8") },
        { true, true, false, hex("#BF7EFA") },
        { true, false, true, hex("#A347F8") }, // no selected colour: normal
        { false, false, false, halfViolet },
        { false, true, false, halfViolet },
    };
    for (const auto& c : cases)
        EXPECT_EQ(look.shownBackgroundColor(c.enabled, c.highlighted, c.selected), c.expected)
            << c.enabled << c.highlighted << c.selected;

    // A colour stored for disabled is shown as it is; only the borrowed normal colour is dimmed.
    look.setBackgroundColor(Colors::signalRed(), RBControlState::disabled);
    EXPECT_EQ(look.shownBackgroundColor(false, false, false), Colors::signalRed());
    look.removeAllBackgroundColors();
    // With no colours left there is nothing to fall back on, so the result is empty rather than a
    // transparent or default colour.
    EXPECT_FALSE(look.shownBackgroundColor(false, false, false));
    EXPECT_FALSE(look.shownBackgroundColor(true, true, false));
}

TEST(RBButtonLookTests, titlesAndTheirColours)
{
    RBButtonLook look;
    look.setTitleColor(Colors::white(), RBControlState::normal);
    // A look with a colour but no title still returns a title value, whose text is empty.
    EXPECT_EQ(look.shownTitle(true, false, false).value->text, QString());

    look.setTitle(QStringLiteral("Sign In"), RBControlState::normal);
    look.setTitleColor(Colors::red(), RBControlState::highlighted);
    // A colour of a state applies only to a title stored for that state.
    const auto highlighted = look.shownTitle(true, true, false);
    EXPECT_EQ(highlighted.value->text, QStringLiteral("Sign In"));
    // Red is stored for highlighted, but the title shown is the one borrowed from normal, so it
    // keeps the normal white.
    EXPECT_EQ(highlighted.value->foregroundColor, Colors::white());
    look.setTitle(QStringLiteral("Signing In"), RBControlState::highlighted);
    EXPECT_EQ(look.shownTitle(true, true, false).value->foregroundColor, Colors::red());
    // Removing the highlighted colour leaves the highlighted title in place, which then takes the
    // normal colour.
    look.setTitleColor(std::nullopt, RBControlState::highlighted);
    EXPECT_EQ(look.shownTitle(true, true, false).value->foregroundColor, Colors::white());

    // Attributed titles win over plain ones for the same state.
    kalvo::RBAttributedString styled;
    styled.text = QStringLiteral("Styled");
    look.setAttributedTitle(styled, RBControlState::normal);
    EXPECT_EQ(look.shownTitle(true, false, false).value, styled);
    // The plain title stayed stored beneath the attributed one, so removing the latter brings
    // "Sign In" back in the checks below.
    look.setAttributedTitle(std::nullopt, RBControlState::normal);

    const auto disabled = look.shownTitle(false, false, false);
    EXPECT_EQ(disabled.value->text, QStringLiteral("Sign In"));
    EXPECT_EQ(disabled.alpha, 0.5);
    // A title stored for disabled has full alpha, while the one borrowed from normal above has
    // 0.5.
    look.setTitle(QStringLiteral("Unavailable"), RBControlState::disabled);
    const auto ownDisabled = look.shownTitle(false, false, false);
    EXPECT_EQ(ownDisabled.value->text, QStringLiteral("Unavailable"));
    EXPECT_EQ(ownDisabled.alpha, 1.0);

    look.setTitle(std::nullopt, RBControlState::normal);
    look.setTitle(std::nullopt, RBControlState::disabled);
    const auto empty = look.shownTitle(false, false, false);
    EXPECT_EQ(empty.value->text, QString());
    // The dimming depends on disabled having no title of its own, not on there being text to dim.
    EXPECT_EQ(empty.alpha, 0.5);
}

TEST(RBButtonLookTests, imagesAndTints)
{
    RBButtonLook look;
    const auto black = solid(Qt::black);
    look.setImage(black, RBControlState::normal);
    EXPECT_EQ(look.shownImage(true, true, false).value, black);

    // A tint for a state without its own image tints the normal image for that state.
    look.setImageTintColor(Colors::red(), RBControlState::highlighted);
    // Unlike shownImage, image() does not fall back to normal: highlighted has an image here
    // because tinting stored a copy for it, while selected has none.
    const auto tinted = look.image(RBControlState::highlighted);
    ASSERT_TRUE(tinted);
    // Black turning into pure red shows that the tint replaces the colour; a multiplying tint
    // would have left it black.
    EXPECT_EQ(tinted->image.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_FALSE(look.image(RBControlState::selected));

    // Removing the normal image removes the shown one too; no other state applies.
    look.setImage(std::nullopt, RBControlState::normal);
    EXPECT_FALSE(look.image(RBControlState::normal));
    EXPECT_FALSE(look.shownImage(true, false, false).value);
    EXPECT_TRUE(look.shownImage(true, true, false).value); // the tinted copy was not refreshed

    // A tint stored before the image tints the image when it comes.
    look.setImageTintColor(Colors::blue(), RBControlState::normal);
    look.setImage(solid(Qt::white), RBControlState::normal);
    EXPECT_EQ(look.image(RBControlState::normal)->image.pixelColor(0, 0), QColor(0, 0, 255));

    const auto disabled = look.shownImage(false, false, false);
    EXPECT_EQ(disabled.alpha, 0.5);
    // The disabled state borrows the normal image with its blue tint already applied, and the
    // dimming is reported apart in alpha.
    EXPECT_EQ(disabled.value, look.image(RBControlState::normal));
    look.setImage(solid(Qt::green), RBControlState::disabled);
    EXPECT_EQ(look.shownImage(false, false, false).alpha, 1.0);
}

TEST(RBButtonLookTests, controlAppearanceBits)
{
    kalvo::RBControlAppearance appearance;
    appearance.insert(kalvo::RBControlAppearance::selected);
    // Inserting the same bit twice must leave the raw value at 1, as in a set.
    appearance.insert(kalvo::RBControlAppearance::selected);
    EXPECT_EQ(appearance.rawValue, 1);
    const kalvo::RBControlAppearance both { kalvo::RBControlAppearance::selected,
        kalvo::RBControlAppearance::highlighted };
    // Selected is bit 1 and highlighted is bit 2, so together they give 3; taking the symmetric
    // difference with selected alone leaves 2.
    EXPECT_EQ(both.rawValue, 3);
    EXPECT_TRUE(appearance.isSubset(both));
    EXPECT_EQ(both.symmetricDifference(appearance).rawValue, 2);
    EXPECT_TRUE(appearance.isDisjoint(kalvo::RBControlAppearance(2)));
}

TEST(PinInsetsTests, laterEntriesOverrideEarlierOnes)
{
    using kalvo::Insets;
    using kalvo::ResolvedInsets;
    // Expected values are in the order leading, trailing, top, bottom: top 1, bottom 2, leading 3,
    // trailing 4 give { 3, 4, 1, 2 }. An edge that no entry names stays 0. Entries replace and do
    // not add up, so top 5 followed by top -2 gives -2, not 3, and negative values are kept.
    const struct {
        const char* name;
        QList<Insets> insets;
        ResolvedInsets expected;
    } cases[] = {
        { "empty", {}, { 0, 0, 0, 0 } },
        { "all 8 then leading 0", { Insets::all(8), Insets::leading(0) }, { 0, 8, 8, 8 } },
        { "leading 0 then all 8", { Insets::leading(0), Insets::all(8) }, { 8, 8, 8, 8 } },
        { "each edge", { Insets::top(1), Insets::bottom(2), Insets::leading(3), Insets::trailing(4) }, { 3, 4, 1, 2 } },
        { "repeated edge", { Insets::top(5), Insets::top(-2) }, { 0, 0, -2, 0 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolvedInsets::resolve(c.insets), c.expected) << c.name;
}

} // namespace
