// The dropdown picker: unfolding, choosing, and how it shows choices that are not in its list.
#include "KalvoCompanion/lists/CustomDropdownPicker.h"

#include <QDir>
#include <QGuiApplication>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace pickertest {

// Equality compares both id and name, so a selection matches an option only when the two fields
// agree; the row checks in the tests rely on this.
struct Filter {
    int id = 0;
    QString name;
    bool operator==(const Filter&) const = default;
};
// Stands in Filter's own namespace so that an unqualified call inside a template finds it by
// argument-dependent lookup at instantiation, even though the picker's header is included before
// this declaration.
QString description(const Filter& filter)
{
    return filter.name;
}

} // namespace pickertest

namespace {

using pickertest::Filter;
using Picker = kalvo::CustomDropdownPicker<Filter>;

// A window holding a picker above some other content, and the writes made to its binding.
struct Fixture {
    // The binding's two functions capture this, so a Fixture has to stay where it was built. The
    // layout makes picker and below children of window, which deletes them; the raw pointers own
    // nothing.
    explicit Fixture(std::vector<Filter> options, Filter initial)
        : selection(std::move(initial))
    {
        window.resize(400, 400);
        auto* layout = new QVBoxLayout(&window);
        picker = new Picker({ [this] { return selection; },
                                [this](const Filter& chosen) {
                                    selection = chosen;
                                    writes.push_back(chosen);
                                } },
            std::move(options), QColor(30, 30, 30), QColor(50, 50, 50), 190);
        layout->addWidget(picker);
        below = new QWidget;
        below->setFixedHeight(200);
        layout->addWidget(below);
        // The stretch takes the spare height, so the picker and the block beneath it stay together
        // at the top.
        layout->addStretch(1);
    }
    void show()
    {
        // Clicks and measurements need a window that is laid out and on screen, so each test calls
        // this before them.
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QWidget window;
    Picker* picker = nullptr;
    QWidget* below = nullptr;
    Filter selection;
    std::vector<Filter> writes;
};

const std::vector<Filter> filters = { { 1, "All" }, { 2, "Favourites" }, { 3, "Recents" } };

TEST(CustomDropdownPicker, choosingAndFolding)
{
    struct Case {
        const char* name;
        std::vector<int> clicks; // -1 the button, otherwise a row
        bool expanded;
        std::vector<int> written; // ids written to the binding
        QString title;
    };
    // Rows count from 0 while ids count from 1. In the last case -1 unfolds the list, 1 picks
    // Favourites (id 2) and folds it, and -1 unfolds it again, giving { 2 } and expanded. Choosing
    // the current row still writes: row 0 gives { 1 }.
    const Case cases[] = {
        { "button twice", { -1, -1 }, false, {}, "All" },
        { "choose another", { -1, 2 }, false, { 3 }, "Recents" },
        { "choose the current one", { -1, 0 }, false, { 1 }, "All" },
        { "open, choose, open again", { -1, 1, -1 }, true, { 2 }, "Favourites" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so the writes and the folded state of one case don't carry
        // into the next.
        Fixture f(filters, filters[0]);
        f.show();
        for (int click : c.clicks) {
            if (click < 0)
                QTest::mouseClick(f.picker->button(), Qt::LeftButton);
            else
                QTest::mouseClick(f.picker->rows().at(click), Qt::LeftButton);
        }
        EXPECT_EQ(f.picker->isExpanded(), c.expanded);
        // A folded picker may have no list at all or a hidden one; both count as not visible, and
        // the null test comes first.
        EXPECT_EQ(f.picker->optionsList() && f.picker->optionsList()->isVisible(), c.expanded);
        std::vector<int> written;
        for (const Filter& w : f.writes)
            written.push_back(w.id);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(f.picker->buttonTitle(), c.title);
        // Rows are compared only while unfolded; exactly the row equal to the selection must be
        // checked, so after choosing row 1 the others have to be clear.
        if (c.expanded) {
            for (int i = 0; i < int(filters.size()); ++i)
                EXPECT_EQ(f.picker->rowIsChecked(i), filters[size_t(i)] == f.selection) << i;
        }
    }
}

TEST(CustomDropdownPicker, listFloatsBelowTheButton)
{
    Fixture f(filters, filters[1]);
    // Before the first show no height has been measured, so it reads 0; afterwards it must equal
    // the button's real height.
    EXPECT_EQ(f.picker->buttonHeight(), 0);
    f.show();
    const int buttonHeight = f.picker->button()->height();
    EXPECT_EQ(f.picker->buttonHeight(), buttonHeight);
    const QRect belowBefore = f.below->geometry();

    QTest::mouseClick(f.picker->button(), Qt::LeftButton);
    QWidget* list = f.picker->optionsList();
    ASSERT_TRUE(list);
    const QPoint buttonTop = f.picker->button()->mapTo(&f.window, QPoint(0, 0));
    // geometry() is relative to the parent, so this also requires the list to be placed in the
    // window's coordinates. With a button at y = 10 and 30 high, the list would start at 10 + 30 +
    // 4 = 44.
    EXPECT_EQ(list->geometry().topLeft(), buttonTop + QPoint(0, buttonHeight + 4));
    EXPECT_EQ(list->width(), 190);
    EXPECT_EQ(f.picker->button()->width(), 190);
    ASSERT_EQ(f.picker->rows().size(), 3);
    EXPECT_TRUE(f.picker->rowIsChecked(1));
    // Nothing beneath moves.
    EXPECT_EQ(f.below->geometry(), belowBefore);
    EXPECT_TRUE(list->geometry().intersects(f.below->geometry()));

    // A folder for each Qt platform keeps the pictures of one from overwriting those of another.
    const QString directory = QStringLiteral(KALVO_GALLERY_DIR) + QLatin1Char('/') + QGuiApplication::platformName();
    QDir().mkpath(directory);
    EXPECT_TRUE(f.window.grab().save(QDir(directory).filePath(QStringLiteral("dropdown-picker.png"))));
}

TEST(CustomDropdownPicker, unusualChoices)
{
    // A selection that is not among the options: shown on the button, no row checked.
    Fixture stranger(filters, { 9, "Archived" });
    stranger.show();
    EXPECT_EQ(stranger.picker->buttonTitle(), QStringLiteral("Archived"));
    QTest::mouseClick(stranger.picker->button(), Qt::LeftButton);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(stranger.picker->rowIsChecked(i));

    // No options: an empty bordered box of the picker's width.
    Fixture empty({}, { 1, "All" });
    empty.show();
    QTest::mouseClick(empty.picker->button(), Qt::LeftButton);
    ASSERT_TRUE(empty.picker->optionsList());
    EXPECT_TRUE(empty.picker->optionsList()->isVisible());
    EXPECT_TRUE(empty.picker->rows().isEmpty());
    EXPECT_EQ(empty.picker->optionsList()->width(), 190);

    // A long description is one elided line on the button, whole (and wrapped) in the list.
    const Filter longOne { 4, "Companions I talked with during the last few weeks" };
    Fixture longText({ filters[0], longOne }, longOne);
    longText.show();
    // U+2026 is the ellipsis, so the title is the text as shortened for the button and not the
    // full description.
    EXPECT_TRUE(longText.picker->buttonTitle().endsWith(QChar(0x2026)));
    EXPECT_EQ(longText.picker->button()->height(), longText.picker->buttonHeight());
    QTest::mouseClick(longText.picker->button(), Qt::LeftButton);
    QAbstractButton* row = longText.picker->rows().at(1);
    EXPECT_EQ(row->text(), longOne.name);
    // Row 0 holds the short "All", so a taller row 1 shows that the long text wrapped onto more
    // lines.
    EXPECT_GT(row->height(), longText.picker->rows().at(0)->height());
}

} // namespace
