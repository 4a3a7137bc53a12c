/*
 * Checks where a text field cell puts its text inside a frame, depending on vertical alignment,
 * inset and line mode, and what a new cell looks like. The placement tests use a subclass that
 * fixes the measurements the cell works from, so the expected rectangles are plain arithmetic. The
 * last test uses the real cell, since its own title rectangle is part of what is checked.
 */
#include "KalvoCompanion/shell/kit/RBTextFieldCell.h"

#include <gtest/gtest.h>

using kalvo::EdgeInsets;
using kalvo::RBTextFieldCell;
using kalvo::RBTextVerticalAlignment;

namespace {

// A cell with a fixed text height and a title rectangle of the whole frame, so the placement
// rule can be checked without fonts.
class FixedCell : public RBTextFieldCell {
public:
    explicit FixedCell(qreal textHeight)
        : m_textHeight(textHeight)
    {
    }
    QRectF titleRectForBounds(const QRectF& bounds) const override { return bounds; }
    // The width is passed through unchanged, so only the height is under the test's control.
    QSizeF cellSizeForBounds(const QRectF& bounds) const override { return { bounds.width(), m_textHeight }; }

private:
    qreal m_textHeight;
};

TEST(RBTextFieldCellTests, alignedRectPlacesTextByAlignment)
{
    // Insets are in the order top, left, bottom, right. Centring 16 in 40 gives (40 - 16) / 2 =
    // 12; 15 gives 12.5, rounded to 13; 21 in 10 gives -5.5, rounded to -6, so the text sticks out
    // above the frame. Bottom gives 5 + 40 - 16 = 29. Left 4 and right 6 move x from 10 to 14 and
    // cut the width to 90.
    const struct {
        const char* name;
        RBTextVerticalAlignment alignment;
        EdgeInsets inset;
        qreal textHeight;
        QRectF frame;
        QRectF expected;
    } cases[] = {
        { "default keeps the top", RBTextVerticalAlignment::defaultAlignment, {}, 16, { 0, 0, 100, 40 },
            { 0, 0, 100, 16 } },
        { "top", RBTextVerticalAlignment::top, {}, 16, { 0, 0, 100, 40 }, { 0, 0, 100, 16 } },
        { "center", RBTextVerticalAlignment::center, {}, 16, { 0, 0, 100, 40 }, { 0, 12, 100, 16 } },
        { "center rounds half away from zero", RBTextVerticalAlignment::center, {}, 15, { 0, 0, 100, 40 },
            { 0, 13, 100, 15 } },
        { "center of a short frame goes up", RBTextVerticalAlignment::center, {}, 21, { 0, 0, 100, 10 },
            { 0, -6, 100, 21 } },
        { "bottom", RBTextVerticalAlignment::bottom, {}, 16, { 0, 5, 100, 40 }, { 0, 29, 100, 16 } },
        { "left and right narrow", RBTextVerticalAlignment::center, { 0, 4, 0, 6 }, 16, { 10, 0, 100, 40 },
            { 14, 12, 90, 16 } },
        { "top and bottom ignored", RBTextVerticalAlignment::center, { 7, 0, 9, 0 }, 16, { 0, 0, 100, 40 },
            { 0, 12, 100, 16 } },
    };
    for (const auto& c : cases) {
        FixedCell cell(c.textHeight);
        cell.setTextVerticalAlignment(c.alignment);
        cell.setTextInset(c.inset);
        EXPECT_EQ(cell.alignedRect(c.frame), c.expected) << c.name;
    }
}

TEST(RBTextFieldCellTests, selectionUsesTheAlignedRectOnlyForSingleLine)
{
    FixedCell cell(16);
    cell.setTextVerticalAlignment(RBTextVerticalAlignment::center);
    const QRectF frame(0, 0, 100, 40);
    // Single-line mode is off in a new cell, so the whole frame is returned although the text is
    // centred.
    EXPECT_EQ(cell.selectionRect(frame), frame);
    cell.setUsesSingleLineMode(true);
    EXPECT_EQ(cell.selectionRect(frame), QRectF(0, 12, 100, 16));
}

TEST(RBTextFieldCellTests, newCellLooksLikeAnEditableBezeledField)
{
    const RBTextFieldCell cell;
    EXPECT_TRUE(cell.isBordered());
    EXPECT_TRUE(cell.isBezeled());
    EXPECT_TRUE(cell.isEditable());
    EXPECT_EQ(cell.textColor(), QColor(255, 255, 255));
    EXPECT_EQ(cell.textVerticalAlignment(), RBTextVerticalAlignment::defaultAlignment);
    // The padded title rectangle of a bordered cell.
    EXPECT_EQ(cell.titleRectForBounds(QRectF(0, 0, 50, 20)), QRectF(2, 2, 46, 16));
}

} // namespace
