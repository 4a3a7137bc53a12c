// The program's display picker on the test X server split into two monitors: a tile with a
// picture per monitor, the excluded process's windows left out of the pictures; a choice, another
// one and a stop through its windows; a cancel; a display that does not open.
#include "KalvoCompanion/capture/DisplayPicker.h"
#include "ScreenCaptureTestSupport.h"
#include "testing/CoroutineRunner.h"
#include "testing/XvfbMonitors.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace kalvo::capture_test;
using kalvo::ContentSharingPicker;
using kalvo::DisplayPicker;
using testing_support::waitUntil;

// What the picker tells, in order.
class PickerRecorder : public ContentSharingPicker::Observer {
public:
    void contentSharingPickerDidUpdate(const platform::ContentFilter& filter) override
    {
        events << QStringLiteral("update %1").arg(QString::fromStdString(filter.display.name));
        filters.push_back(filter);
    }
    void contentSharingPickerDidCancel() override { events << QStringLiteral("cancel"); }
    void contentSharingPickerStartDidFail(const platform::Error& error) override
    {
        events << QStringLiteral("fail ") + error.description();
    }
    void contentSharingPickerDidStopSharing() override { events << QStringLiteral("stop"); }
    QStringList take() { return std::exchange(events, {}); }

    QStringList events;
    std::vector<platform::ContentFilter> filters;
};

// For review: the window as it was drawn, in screenshots/ of the working folder.
void saveScreenshot(QWidget* window, const char* name)
{
    QDir().mkpath(QStringLiteral("screenshots"));
    window->grab().save(QStringLiteral("screenshots/%1.png").arg(QLatin1String(name)));
}

class DisplayPickerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!monitors.isValid())
            GTEST_SKIP() << "needs xrandr and an X server with RandR 1.5 monitors";
    }
    // A picker presented with the configuration, once its tiles show.
    std::unique_ptr<DisplayPicker> presented(const ContentSharingPicker::Configuration& configuration)
    {
        auto picker = std::make_unique<DisplayPicker>();
        picker->setConfiguration(configuration);
        picker->setActive(true);
        picker->addObserver(recorder);
        picker->present();
        EXPECT_TRUE(waitUntil([&] { return picker->dialog() && picker->dialog()->tileCount() > 0; }));
        return picker;
    }
    // A pixel of a tile's picture, by its place in fractions of the picture.
    static QColor tileColour(QAbstractButton* tile, double x, double y)
    {
        const QImage image = tile->icon().pixmap(tile->iconSize()).toImage();
        return image.pixelColor(int(image.width() * x), int(image.height() * y));
    }

    testing_support::SplitScreenMonitors monitors;
    std::shared_ptr<PickerRecorder> recorder = std::make_shared<PickerRecorder>();
};

TEST_F(DisplayPickerTest, OffersEachMonitorWithItsPictureLeavingTheExcludedProcessOut)
{
    const QColor left(20, 200, 60), right(220, 30, 30);
    auto leftWindow = paintedWindow(monitors.left(), left);
    auto rightWindow = paintedWindow(monitors.right(), right);
    for (const bool excludeSelf : { false, true }) {
        ContentSharingPicker::Configuration configuration;
        if (excludeSelf)
            configuration.excludedProcessIDs = { ::getpid() };
        auto picker = presented(configuration);
        auto* dialog = picker->dialog();
        ASSERT_TRUE(dialog);
        ASSERT_EQ(dialog->tileCount(), 2);
        EXPECT_EQ(dialog->tile(0)->text(), QStringLiteral("left\n960 × 1080"));
        EXPECT_EQ(dialog->tile(1)->text(), QStringLiteral("right\n960 × 1080"));
        // Near a corner, away from the dialog itself; with this process left out, the dialog is
        // not in the pictures either (the bare root is black).
        const QColor expected[] = { excludeSelf ? QColor(Qt::black) : left, excludeSelf ? QColor(Qt::black) : right };
        for (int i = 0; i < 2; ++i) {
            for (const double place : { 0.1, 0.5 }) {
                if (place == 0.5 && !excludeSelf)
                    continue;
                const QColor seen = tileColour(dialog->tile(i), place, place);
                EXPECT_NEAR(seen.red(), expected[i].red(), 8) << i << " at " << place << " excluded: " << excludeSelf;
                EXPECT_NEAR(seen.green(), expected[i].green(), 8)
                    << i << " at " << place << " excluded: " << excludeSelf;
            }
        }
        // One display starts chosen, so Enter shares at once.
        EXPECT_TRUE(dialog->shareButton()->isEnabled());
        picker->setActive(false);
        EXPECT_FALSE(picker->dialog());
    }
    EXPECT_TRUE(recorder->take().isEmpty()) << "ending the picker tells nothing";
}

TEST_F(DisplayPickerTest, AChoiceAnotherChoiceAndAStopThroughItsWindows)
{
    ContentSharingPicker::Configuration configuration;
    configuration.excludedProcessIDs = { 4242 };
    configuration.allowsChangingSelectedContent = true;
    auto picker = presented(configuration);
    saveScreenshot(picker->dialog(), "display-picker");

    QTest::mouseClick(picker->dialog()->tile(1), Qt::LeftButton);
    QTest::mouseClick(picker->dialog()->shareButton(), Qt::LeftButton);
    EXPECT_EQ(recorder->take(), QStringList { "update right" });
    EXPECT_FALSE(picker->dialog());
    const auto& filter = recorder->filters.back();
    EXPECT_EQ(filter.display.bounds.x, monitors.right().x());
    EXPECT_EQ(filter.display.bounds.width, monitors.right().width());
    EXPECT_EQ(filter.excludedProcessIDs, std::vector<std::int64_t> { 4242 });
    // The indicator sits at the top of the shared display.
    auto* indicator = picker->indicator();
    ASSERT_TRUE(indicator);
    EXPECT_EQ(indicator->label()->text(), QStringLiteral("Sharing “right”"));
    EXPECT_TRUE(monitors.right().contains(indicator->geometry().center()));
    saveScreenshot(indicator, "sharing-indicator");

    // Choosing again and cancelling keeps the share; choosing another display tells it.
    QTest::mouseClick(indicator->changeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return picker->dialog() && picker->dialog()->tileCount() == 2; }));
    EXPECT_TRUE(picker->dialog()->tile(1)->isChecked()) << "the shared display starts chosen";
    QTest::mouseClick(picker->dialog()->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(recorder->take().isEmpty());
    ASSERT_TRUE(picker->indicator());
    QTest::mouseClick(picker->indicator()->changeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return picker->dialog() && picker->dialog()->tileCount() == 2; }));
    QTest::mouseClick(picker->dialog()->tile(0), Qt::LeftButton);
    QTest::keyClick(picker->dialog(), Qt::Key_Return);
    EXPECT_EQ(recorder->take(), QStringList { "update left" });
    EXPECT_TRUE(monitors.left().contains(picker->indicator()->geometry().center()));

    QTest::mouseClick(picker->indicator()->stopButton(), Qt::LeftButton);
    EXPECT_EQ(recorder->take(), QStringList { "stop" });
    EXPECT_FALSE(picker->indicator());

    // Without a choice yet, Escape cancels.
    picker->present();
    ASSERT_TRUE(waitUntil([&] { return picker->dialog() && picker->dialog()->tileCount() == 2; }));
    QTest::keyClick(picker->dialog(), Qt::Key_Escape);
    EXPECT_EQ(recorder->take(), QStringList { "cancel" });
    EXPECT_FALSE(picker->dialog());

    // An inactive picker shows nothing.
    picker->setActive(false);
    picker->present();
    EXPECT_FALSE(picker->dialog());
}

TEST(DisplayPicker, ADisplayThatDoesNotOpenFailsTheStart)
{
    auto recorder = std::make_shared<PickerRecorder>();
    DisplayPicker picker(":9999");
    picker.setActive(true);
    picker.addObserver(recorder);
    picker.present();
    ASSERT_TRUE(waitUntil([&] { return !recorder->events.isEmpty(); }));
    EXPECT_EQ(recorder->take(), QStringList { "fail The X display :9999 does not open" });
    EXPECT_FALSE(picker.dialog());
}

} // namespace
