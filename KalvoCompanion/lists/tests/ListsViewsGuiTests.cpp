// The contacts window, companion rows, history, settings and the companion menu under X.
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/lists/CompanionMenuView.h"
#include "KalvoCompanion/lists/ContactsView.h"
#include "KalvoCompanion/lists/CustomDropdownPicker.h"
#include "KalvoCompanion/lists/ListsWidgets.h"
#include "KalvoCompanion/lists/MentorRowView.h"
#include "KalvoCompanion/lists/MessagesView.h"
#include "KalvoCompanion/lists/PopoverPlacement.h"
#include "KalvoCompanion/lists/SettingsView.h"
#include "KalvoCompanion/shell/BuildInfo.h"
#include "KalvoCompanion/shell/SettingsManager.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "KalvoCompanion/shell/kit/SpinnerView.h"
#include "platform/core/UserDefaults.h"
#include "testing/CoroutineRunner.h"
#include "testing/WaitChecks.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using testing_support::waitUntil;
using Status = signalling::UserStatus;

// The platform name in the path keeps pictures taken under different Qt platforms (xcb and
// offscreen, say) from overwriting each other. The folder is created on each call because saving
// an image does not create missing folders, and mkpath accepts one that is already there.
QString galleryPath(const QString& name)
{
    const QString directory = QStringLiteral(KALVO_GALLERY_DIR) + QLatin1Char('/') + QGuiApplication::platformName();
    QDir().mkpath(directory);
    return QDir(directory).filePath(name);
}

// The id doubles as the first name, so companion("Maya") is shown as "Maya Stone", the text a
// later tooltip check expects. Owner, slug and job title stay unset unless a test passes them, and
// the row tests build on that: a user id brings the seal and the call popover, a non-empty slug
// the page button.
MentorInfoRef companion(const QString& id, std::optional<QString> userId = std::nullopt,
    std::optional<QString> slug = std::nullopt, std::optional<QString> jobTitle = std::nullopt)
{
    Mentor details;
    details.mentorId = id;
    details.firstName = id;
    details.lastName = QStringLiteral("Stone");
    details.userId = std::move(userId);
    details.slug = std::move(slug);
    details.jobTitle = std::move(jobTitle);
    return std::make_shared<MentorInfo>(details);
}

// Enter and leave events are made by hand, so a row's hover state changes without moving the real
// pointer and does not depend on where the pointer happens to be.
void hover(QWidget* widget, bool inside)
{
    QEvent* event = inside ? static_cast<QEvent*>(new QEnterEvent(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5)))
                           : new QEvent(QEvent::Leave);
    // sendEvent delivers before it returns and does not take ownership, unlike postEvent. The
    // event can therefore be deleted right after, and the caller can check the widget's new state
    // without waiting.
    QApplication::sendEvent(widget, event);
    delete event;
}

// A backend nobody answers: the models' requests fail at once and leave the lists as set.
struct Offline {
    // Both clients point at the same closed port on this machine, so no request leaves it and no
    // answer can fill a list behind a test's back.
    Offline()
    {
        MentorAPIManager::Environment environment;
        environment.baseURL = QUrl("http://127.0.0.1:9/");
        environment.builtInMentorsPath.clear();
        manager = std::make_unique<MentorAPIManager>(environment);
        client = std::make_unique<KalvoAPIClient>(KalvoAPIClient::Dependencies { QUrl("http://127.0.0.1:9/") });
    }
    // The model receives plain pointers to this object's manager, client and handler. An Offline
    // must therefore outlive the models it makes; the test declares it first, so that it is
    // destroyed last.
    std::unique_ptr<ContactsViewModel> model()
    {
        ContactsViewModel::Dependencies dependencies;
        dependencies.api = manager.get();
        dependencies.apiClient = client.get();
        dependencies.userStatusHandler = &handler;
        dependencies.openURL = [](const QUrl&) {};
        return std::make_unique<ContactsViewModel>(dependencies);
    }
    std::unique_ptr<MentorAPIManager> manager;
    std::unique_ptr<KalvoAPIClient> client;
    UserStatusHandler handler;
};

// Drives the window through its models alone: a tab, a loading flag or a list is set, and the
// widgets are then checked. The view catches up with list changes later, so those checks wait; the
// search text reaches the model at once and is checked directly.
TEST(ContactsWindow, TabsSearchAndRows)
{
    Offline offline;
    auto model = offline.model();
    // Taken before the model is moved into the view below. The view owns it from then on, so this
    // pointer is good only while the view lives.
    ContactsViewModel* viewModel = model.get();
    // The model's first fill fails against the closed port and empties the list: a row put in
    // meanwhile shows when that has happened.
    viewModel->mentors.set({ std::make_shared<MentorRowModel>(companion("Placeholder"), std::nullopt, false) });
    auto messages = std::make_unique<MessagesViewModel>(
        MessagesViewModel::Dependencies { offline.manager.get(), &offline.handler }, 10);
    ContactsView view(std::move(model), std::move(messages));
    view.resize(600, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(view.isShowingMessages());
    // Waiting for the placeholder to go is what makes the rest repeatable: a first fill that
    // failed later would empty the two rows set further down.
    ASSERT_TRUE(waitUntil([&] { return viewModel->mentors.value().empty(); }));

    viewModel->selectedTab.set(ContactsViewModel::Tab::favorites);
    viewModel->isLoading.set(false);
    // One row has an owner, a slug, a job title and a known status, the other only a name. The
    // picture taken below thus shows both kinds of row.
    auto twin = std::make_shared<MentorRowModel>(
        companion("Maya", QString("owner-1"), QString("maya"), QString("Coach")), Status::online, true);
    auto synthetic = std::make_shared<MentorRowModel>(companion("Leo"), std::nullopt, true);
    viewModel->mentors.set({ twin, synthetic });
    // Setting the list only announces the change. Once two rows exist the rebuild has happened,
    // and the row pointers taken below belong to the new list.
    ASSERT_TRUE(waitUntil([&] { return view.listView()->rows().size() == 2u; }));
    EXPECT_FALSE(view.isShowingMessages());
    EXPECT_TRUE(view.filterPicker()->isVisible()) << "the filter belongs to Favorites";
    EXPECT_EQ(view.searchField()->placeholderText(), "Search favorites...");
    EXPECT_TRUE(view.tabButton(ContactsViewModel::Tab::favorites)->property("selected").toBool());
    EXPECT_FALSE(view.tabButton(ContactsViewModel::Tab::all)->property("selected").toBool());
    const auto rows = view.listView()->rows();
    EXPECT_TRUE(rows[0]->callButton()) << "call buttons on Favorites";
    EXPECT_TRUE(rows[0]->divider());
    EXPECT_FALSE(rows[1]->divider()) << "the last row has no divider";
    // The search is still empty, so there is nothing to clear; the button appears only after the
    // typing below.
    EXPECT_FALSE(view.clearButton()->isVisible());
    // What the last changes posted (layouts, repaints) has run before the picture is taken.
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.grab().save(galleryPath("contacts-window.png")));

    // Typed key by key through the field, so the path from widget to model is tested as a user
    // would take it. The model has the text as soon as the keys are sent, while the clear button
    // follows later.
    QTest::keyClicks(view.searchField(), "ma");
    EXPECT_EQ(viewModel->searchQuery.value(), "ma");
    ASSERT_TRUE(waitUntil([&] { return view.clearButton()->isVisible(); }));
    // Clearing goes through the model: the query is empty at once, and the field and the button
    // follow it. That is why the first check is direct and the second one waits.
    QTest::mouseClick(view.clearButton(), Qt::LeftButton);
    EXPECT_TRUE(viewModel->searchQuery.value().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return view.searchField()->text().isEmpty() && !view.clearButton()->isVisible(); }));

    viewModel->selectedTab.set(ContactsViewModel::Tab::all);
    viewModel->mentors.set({ twin });
    // Both parts are needed. The row count falls from two to one only when the new list has been
    // built, and the filter leaves with the Favorites tab; checking the row earlier could look at
    // an old Favorites row that still has its call button.
    ASSERT_TRUE(waitUntil([&] { return view.listView()->rows().size() == 1u && !view.filterPicker()->isVisible(); }));
    EXPECT_FALSE(view.listView()->rows()[0]->callButton()) << "no call button outside Favorites";

    // Loading an empty list: the spinner, never "No results".
    viewModel->mentors.set({});
    viewModel->isLoading.set(true);
    ASSERT_TRUE(waitUntil([&] { return view.listView()->spinner() != nullptr; }));
    EXPECT_FALSE(view.listView()->emptyLabel()->isVisible());
    // The same empty list with loading over must now say that it is empty. The two flags together
    // choose between spinner and label, so the test turns one while the other stays.
    viewModel->isLoading.set(false);
    ASSERT_TRUE(waitUntil([&] { return view.listView()->emptyLabel()->isVisible(); }));
}

// Two rows stand side by side in a plain window, without a list around them: one companion without
// an owner and one with. Their row models are changed directly, and what the rows report is
// collected through the callback.
TEST(ContactsWindow, RowBadgesButtonsAndCallPopover)
{
    std::vector<MentorRowAction> reported;
    // Captures the vector by reference. The vector is declared before the window, so it is still
    // there while the window destroys its rows.
    auto record = [&](MentorRowAction action) { reported.push_back(action); };
    QWidget window;
    window.resize(500, 200);
    auto* layout = new QVBoxLayout(&window);

    // The slug here is present but empty, which is a different value from an unset one. It must
    // count as no page, as the page button check below shows.
    auto synthetic = std::make_shared<MentorRowModel>(companion("Leo", std::nullopt, QString("")), std::nullopt, false);
    auto twin
        = std::make_shared<MentorRowModel>(companion("Maya", QString("owner-1"), QString("maya")), std::nullopt, true);
    auto* plain = new MentorRowView(synthetic, true, false, record, 44, 6, &window);
    auto* owned = new MentorRowView(twin, true, true, record, 44, 6, &window);
    layout->addWidget(plain);
    layout->addWidget(owned);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_FALSE(plain->seal());
    EXPECT_FALSE(plain->avatar()->badge());
    EXPECT_FALSE(plain->pageButton()) << "an empty slug has no page";
    EXPECT_TRUE(owned->seal());
    EXPECT_FALSE(owned->avatar()->badge()) << "presence unknown";
    // The status changes on the shared row model after the row was built. The badge must appear on
    // the existing row, without a rebuild and without waiting.
    twin->setStatus(Status::busy);
    ASSERT_TRUE(owned->avatar()->badge());
    EXPECT_EQ(owned->avatar()->badge()->status(), Status::busy);

    // The favorite button is checked for visibility after the row is entered, and the test stops
    // here if it is not, since the clicks below need a widget on the screen.
    hover(plain, true);
    ASSERT_TRUE(plain->favoriteButton()->isVisible());
    QTest::mouseClick(plain->callButton(), Qt::LeftButton);
    ASSERT_EQ(reported.size(), 1u);
    // The expected action is built from a new companion object that lacks the empty slug, and it
    // still has to be equal. Comparing actions therefore cannot rest on the object's address or on
    // all its details.
    EXPECT_TRUE(reported[0] == MentorRowAction::callMentor(companion("Leo"))) << "no owner: no popover";
    QTest::mouseClick(plain->favoriteButton(), Qt::LeftButton);
    EXPECT_TRUE(reported.back() == MentorRowAction::favorite(companion("Leo")));
    // While the favorite request runs the button is off and its spinner shows, so a second click
    // cannot send the request again. isHidden looks at the spinner's own flag and not at whether
    // its parents are on the screen.
    synthetic->setIsFavoriteLoading(true);
    EXPECT_FALSE(plain->favoriteButton()->isEnabled());
    EXPECT_FALSE(plain->favoriteSpinner()->isHidden());
    synthetic->setIsFavoriteLoading(false);
    EXPECT_TRUE(plain->favoriteButton()->isEnabled());
    hover(plain, false);
    EXPECT_FALSE(plain->isHovering());

    hover(owned, true);
    QTest::mouseClick(owned->callButton(), Qt::LeftButton);
    // The test must stop if there is no popover, because the lines below use the pointer. The same
    // click on the row without an owner reported the call at once; here it only opens the choice.
    ASSERT_TRUE(owned->callPopover());
    EXPECT_TRUE(owned->isCallOptionsPopoverShown());
    EXPECT_EQ(owned->callPopover()->callRealUserButton()->toolTip(), "Call Maya Stone");
    // The pointer leaves the row when it moves to the popover. If that ended the hover state, the
    // button the popover belongs to would vanish under it.
    hover(owned, false);
    EXPECT_TRUE(owned->isHovering()) << "the buttons stay while the popover is open";
    // The click is given a point near the button's top left corner, where QTest would otherwise
    // take the centre.
    QTest::mouseClick(owned->callPopover()->callMentorButton(), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_TRUE(reported.back() == MentorRowAction::callMentor(companion("Maya")));
    // Choosing an entry also closes the popover. The action is reported during the click, but the
    // closing may come later, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return !owned->isCallOptionsPopoverShown(); }));
}

// Both list pages page through the last row coming into view: after each rebuild and on scrolling.
TEST(RowList, PlaceholderRowsSpinnerAndTheLastRowComingIntoView)
{
    // The numbers make scrolling certain: ten rows of 40 pixels are 400 high in a 120 pixel owner,
    // so at most three fit, and the first and last can never be in view together.
    QWidget owner;
    auto* layout = new QVBoxLayout(&owner);
    int checks = 0;
    lists_ui::RowList list(&owner, layout, QStringLiteral("Nothing"), QStringLiteral("nothing"), 0, [&] { ++checks; });
    owner.resize(200, 120);
    owner.show();
    // A build runs from clear, through the added rows, to finish. Here clear is told that the list
    // is empty and finish that no spinner is wanted, which shows the label in place of the scroll
    // area.
    list.clear(true);
    list.finish(false);
    EXPECT_TRUE(list.emptyLabel()->isVisible());
    EXPECT_FALSE(list.scrollArea()->isVisible());

    list.clear(false);
    std::vector<QWidget*> rows;
    for (int n = 0; n < 10; ++n) {
        // Rows are children of the list's content widget. This is what lets the last check, which
        // looks for any widget left under the content, prove that the rows are gone.
        auto* row = new QWidget(list.content());
        row->setFixedHeight(40);
        list.addRow(row);
        rows.push_back(row);
    }
    list.finish(true);
    ASSERT_NE(list.spinner(), nullptr);
    // Two builds have been finished by now, the empty one and this one, so two checks are
    // expected. The wait also gives the layout time to place the rows, which the in-view checks
    // below depend on.
    ASSERT_TRUE(waitUntil([&] { return checks >= 2; })) << "a rebuild checks the last row";
    EXPECT_FALSE(list.emptyLabel()->isVisible());
    EXPECT_TRUE(list.isInView(rows.front()));
    EXPECT_FALSE(list.isInView(rows.back()));

    // The count is taken just before scrolling, so only checks caused by the scroll bar can raise
    // it. The bar signals its new value inside setValue, and the list must check within that call.
    const int before = checks;
    auto* bar = list.scrollArea()->verticalScrollBar();
    bar->setValue(bar->maximum());
    EXPECT_GT(checks, before);
    EXPECT_TRUE(list.isInView(rows.back()));
    EXPECT_FALSE(list.isInView(rows.front()));

    // The next rebuild lets the rows and the spinner go.
    QPointer<QWidget> spinner(list.spinner());
    list.clear(false);
    EXPECT_EQ(list.spinner(), nullptr);
    // clear forgets the spinner at once, but the widget is deleted later. Deferred deletes are not
    // carried out by ordinary event processing from inside a test, so they are asked for by name;
    // without this line the pointer would still be set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(spinner);
    EXPECT_TRUE(list.content()->findChildren<QWidget*>().isEmpty());
}

// Follows one conversation from its row to the detail, the two call buttons and the copied texts,
// then through a presence change back to an empty list. The conversation has ids and a transcript
// but no name, summary or subject, so each of the fallback texts gets its turn.
TEST(ConversationHistory, RowsDetailCallsAndCopies)
{
    MessagesViewModel model;
    DigitalTwinConversation anonymous;
    anonymous.callee.id = "user-1";
    anonymous.callee.mentorId = "mentor-1";
    // Ended two hours ago (7200 seconds), counted from now, so the conversation is equally old
    // whenever the test runs.
    anonymous.sessionEndedAt = QDateTime::currentSecsSinceEpoch() - 7200;
    anonymous.transcripts = { { "Hello", "user", 1 }, { "Hi there", "assistant", 2 } };
    model.conversations.set({ anonymous });
    // The view takes a plain pointer to the model. The model is declared first and so outlives it.
    MessagesView view(&model);
    view.resize(600, 500);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(waitUntil([&] { return view.rows().size() == 1u; }));
    auto* row = view.rows()[0];
    EXPECT_FALSE(row->divider()) << "a single row has no divider";
    EXPECT_FALSE(row->avatar()->badge());
    // The labels are found by object name. Renaming them in the row makes findChild return null,
    // and these lines would crash instead of failing.
    EXPECT_EQ(row->findChild<QLabel*>("name")->text(), "Anonymous User");
    EXPECT_EQ(row->findChild<QLabel*>("summary")->text(), "No summary");

    std::vector<MessagesViewModel::CallInfo> calls;
    auto subscription = model.messagesCallAction.subscribe([&](const auto& info) { calls.push_back(info); });
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(view.showDetail());
    auto* detail = view.detail();
    ASSERT_TRUE(detail->companionCallButton() && detail->personCallButton());
    QTest::mouseClick(detail->companionCallButton(), Qt::LeftButton);
    QTest::mouseClick(detail->personCallButton(), Qt::LeftButton);
    // Both calls carry the companion's id, even the one to the person, whose own id is "user-1".
    // Only the flag tells them apart: false for the companion, true for the person.
    EXPECT_EQ(calls, (std::vector<MessagesViewModel::CallInfo> { { "mentor-1", false }, { "mentor-1", true } }));
    EXPECT_TRUE(view.showDetail()) << "calling leaves the detail open";

    EXPECT_EQ(detail->subjectText()->text(), "No subject");
    // The copy takes the text as shown, fallback included, so an absent subject is copied as "No
    // subject".
    QTest::mouseClick(detail->subjectCopyButton(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "No subject");
    // The tab's copy button copies whatever tab is chosen, so the tab has to be switched first.
    // Each entry becomes its role with a capital and a colon, then the text on the next line, with
    // a blank line between entries.
    detail->setDetailsTab(MessagesViewModel::DetailsTab::transcript);
    QTest::mouseClick(detail->tabCopyButton(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "User:\nHello\n\nAssistant:\nHi there");

    // Statuses are keyed by the callee's user id, not the companion's id. "user-1" matches the
    // conversation above, so its row gains a badge.
    model.userStatuses.set({ { "user-1", Status::away } });
    // The row is fetched again because a change may rebuild the list, after which the earlier row
    // pointer must not be used. The detail is still the same object, as the click on its close
    // button below needs.
    ASSERT_TRUE(waitUntil([&] { return view.rows().size() == 1u && view.rows()[0]->avatar()->badge(); }));
    QTest::mouseClick(detail->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(view.showDetail());

    model.conversations.set({});
    model.isLoading.set(true);
    ASSERT_TRUE(waitUntil([&] { return view.spinner() != nullptr; }));
    EXPECT_FALSE(view.emptyLabel()->isVisible());
    model.isLoading.set(false);
    ASSERT_TRUE(waitUntil([&] { return view.emptyLabel()->isVisible(); }));
}

// Gives each test a real settings store in a folder of its own and replaces everything that would
// reach the system: cameras, links, the reset question, the sound settings and messages. The fakes
// record what they were asked, and a test steers their answers through the fields.
class SettingsViewTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture and read its fields when called. A test can therefore
    // change an answer, such as confirmReset, between two clicks on the same view.
    SettingsView::Dependencies dependencies()
    {
        SettingsView::Dependencies result;
        result.settings = &settings;
        result.defaults = &store;
        result.availableCameras = [this] { return cameras; };
        result.selectedCamera = [this] { return selected; };
        // Only the id is recorded; the selected camera stays as the test left it. The view thus
        // never learns of its own choice through selectedCamera.
        result.selectCamera = [this](const CaptureDevice& device) { chosen.push_back(device.uniqueID); };
        result.openURL = [this](const QUrl& url) { opened.push_back(url); };
        result.confirmReset = [this] { return confirmReset; };
        // What the user is told, and "opened" for each opening of the sound settings.
        result.openSoundSettings = [this] { return messages.push_back("opened"), soundSettingsInstalled; };
        result.showMessage = [this](const QString& text) { messages.push_back(text); };
        return result;
    }
    static CaptureDevice camera(const QString& id)
    {
        CaptureDevice device;
        device.uniqueID = id;
        device.localizedName = id + " camera";
        device.hasVideo = true;
        return device;
    }

    QTemporaryDir directory;
    // The order of these fields matters: the store needs the folder, the handler the store, and
    // the settings both. They are destroyed in reverse, so the folder is removed last.
    platform::UserDefaults store { directory.filePath("defaults.json") };
    UserDefaultsHandler handler { store };
    SettingsManager settings { handler, store };
    // Empty unless a test fills it, which is the case the test without a camera relies on.
    std::vector<CaptureDevice> cameras;
    std::optional<CaptureDevice> selected;
    QStringList chosen;
    std::vector<QUrl> opened;
    bool confirmReset = true;
    bool soundSettingsInstalled = true;
    QStringList messages;
};

TEST_F(SettingsViewTest, StoredIdleSettingsPickTheOption)
{
    using Option = SettingsView::DisconnectOptions;
    struct Case {
        bool enabled;
        double seconds;
        Option option;
    };
    // A disabled timer means never, whatever the time says. Times between options go down to the
    // whole minute: 240.9 seconds is just over four minutes and gives four, 90 is one and a half
    // and gives one. 9999 seconds, about 166 minutes, is shown as never, and a value that is no
    // number as one minute.
    const Case cases[] = { { true, 60, Option::after1minute }, { false, 300, Option::never },
        { true, 240.9, Option::after4minutes }, { true, 90, Option::after1minute }, { true, 9999, Option::never },
        { true, std::nan(""), Option::after1minute } };
    for (const auto& c : cases) {
        // Both settings are written for each case because the fixture's settings live through the
        // whole loop; otherwise a case would inherit the flag of the one before.
        settings.idleTimerEnabled.set(c.enabled);
        settings.idleTime.set(c.seconds);
        EXPECT_EQ(SettingsView::fromSettings(settings), c.option) << c.seconds;
    }
    // The text is put together as given, with the brackets kept even when both parts are empty.
    // Filling in missing values is left to the version row, which has its own test.
    EXPECT_EQ(SettingsView::versionText("1.4.2", "87"), "1.4.2 (87)");
    EXPECT_EQ(SettingsView::versionText("1.4.2", ""), "1.4.2 ()");
    EXPECT_EQ(SettingsView::versionText("", ""), " ()");
    EXPECT_EQ(SettingsView::termsCell()->imageName, "lock.document");
    // A symbol that cannot be found is replaced by the cross, and the cell reports the name of the
    // replacement. The known name above is kept, which shows that the fallback is not taken for
    // everything.
    EXPECT_EQ(SettingsView::toggleCell("no.such.symbol", "T", {}, {})->imageName, "x.circle");
    const auto version = SettingsView::versionCell(); // the program's mark (its dot), not the cross
    EXPECT_EQ(version->imageName, "StatusBarIcon");
    EXPECT_EQ(version->image.pixelColor(20, 20).alpha(), 255);
}

TEST_F(SettingsViewTest, ChoicesWriteStraightIntoTheSettings)
{
    // Ninety seconds matches no entry of the menu exactly. It is set before the view exists, so
    // the view has to show the nearest lower entry without writing 60 over it.
    settings.idleTime.set(90);
    cameras = { camera("front"), camera("desk") };
    SettingsView view(dependencies());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.disconnectMenu()->currentText(), "After 1 minute of inactivity");
    EXPECT_EQ(settings.idleTime.value(), 90.0) << "shown, not written";

    std::vector<QString> writes;
    // Both subscriptions write into one list and are delivered immediately, so the list shows the
    // order of the writes as well as their values.
    auto enabled = settings.idleTimerEnabled.subscribe(
        [&](bool on) { writes.push_back(on ? "on" : "off"); }, platform::Delivery::immediate);
    auto time = settings.idleTime.subscribe(
        [&](double s) { writes.push_back(QString::number(s)); }, platform::Delivery::immediate);
    // Drops anything reported while subscribing, so only the user's choices below are counted.
    writes.clear();
    view.disconnectMenu()->setCurrentIndex(6);
    EXPECT_EQ(writes, std::vector<QString>({ "off" })) << "Never only turns the timer off";
    view.disconnectMenu()->setCurrentIndex(2);
    // Leaving Never takes two writes: first the timer is turned on, then the time is set. Index 2
    // is the third minute, 3 × 60 = 180 seconds, and the next check finds the same number in the
    // store.
    EXPECT_EQ(writes, std::vector<QString>({ "off", "on", "180" }));
    EXPECT_EQ(store.doubleValue("idleTimeout"), 180.0);
    writes.clear();
    // Choosing the entry that is already current must not write again. Without this a repeated
    // choice would wake everyone who listens to the settings.
    view.disconnectMenu()->setCurrentIndex(2);
    EXPECT_TRUE(writes.empty());

    // No camera selected: the first is shown; choosing it again writes nothing.
    ASSERT_TRUE(view.cameraMenu());
    EXPECT_EQ(view.cameraMenu()->currentText(), "front camera");
    view.cameraMenu()->setCurrentIndex(1);
    view.cameraMenu()->setCurrentIndex(0);
    // Showing the first camera at the start was not a choice and is not in the list. The two real
    // changes are, in order.
    EXPECT_EQ(chosen, QStringList({ "desk", "front" }));

    // The 3D switch hides the depth rows; their values stay.
    settings.depthEffectLevel.set(5);
    view.viewMode3DSwitch()->setChecked(false);
    EXPECT_FALSE(settings.isViewMode3DEnabled.value());
    EXPECT_TRUE(view.depthRows()->isHidden());
    view.viewMode3DSwitch()->setChecked(true);
    EXPECT_FALSE(view.depthRows()->isHidden());
    EXPECT_EQ(settings.depthEffectLevel.value(), 5.0);
    view.depthSlider()->setValue(7);
    EXPECT_EQ(settings.depthEffectLevel.value(), 7.0);
    // A quarter of the slider's range must give exactly one and a half, a value that a slider in
    // whole steps could not reach. The depth slider above, by contrast, passes its 7 on unchanged.
    view.distanceSlider()->setValue(view.distanceSlider()->maximum() / 4);
    EXPECT_DOUBLE_EQ(settings.viewingDistance.value(), 1.5) << "the distance stops between whole feet";

    QTest::mouseClick(view.termsButton(), Qt::LeftButton);
    QTest::mouseClick(view.privacyButton(), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 2u);
    // Only the paths are compared, so the host may change without breaking the test; the order
    // follows the two clicks.
    EXPECT_EQ(opened[0].path(), "/terms");
    EXPECT_EQ(opened[1].path(), "/privacy");
    QTest::mouseClick(view.audioSettingsButton(), Qt::LeftButton);
    soundSettingsInstalled = false;
    QTest::mouseClick(view.audioSettingsButton(), Qt::LeftButton);
    // The first click finds sound settings and only opens them. The second finds none, so its
    // "opened" is followed by the message.
    EXPECT_EQ(messages, QStringList({ "opened", "opened", SettingsView::noSoundSettingsMessage() }))
        << "nothing to open is said, not hidden";
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.grab().save(galleryPath("settings-view.png")));

    // Any stored value will do here, as the checks ask only whether the key exists. A declined
    // question must leave it in place, an accepted one must remove it.
    store.set(SettingsView::suppressionKey, true);
    confirmReset = false;
    QTest::mouseClick(view.resetButton(), Qt::LeftButton);
    EXPECT_TRUE(store.contains(SettingsView::suppressionKey)) << "cancelled";
    confirmReset = true;
    QTest::mouseClick(view.resetButton(), Qt::LeftButton);
    EXPECT_FALSE(store.contains(SettingsView::suppressionKey));
}

// The version row names the program's version and build: the application's when it set them,
// else the ones the build recorded; never an empty "()".
TEST_F(SettingsViewTest, VersionRowShowsTheProgramsVersionAndBuild)
{
    // Stops the test if something earlier in the process has already set another version, since
    // the first view below expects the build's own.
    ASSERT_EQ(BuildInfo::version(), QStringLiteral(KALVO_PROJECT_VERSION));
    ASSERT_FALSE(BuildInfo::build().isEmpty());
    {
        // The inner block destroys this view before the version changes. The second view is built
        // afterwards and so reads the new values.
        SettingsView view(dependencies());
        ASSERT_NE(view.versionDetail(), nullptr);
        EXPECT_EQ(view.versionDetail()->text(), QStringLiteral(KALVO_PROJECT_VERSION " (") + BuildInfo::build() + ")");
    }
    QCoreApplication::setApplicationVersion(QStringLiteral("2.5.1"));
    qApp->setProperty("buildVersion", QStringLiteral("311"));
    {
        SettingsView view(dependencies());
        EXPECT_EQ(view.versionDetail()->text(), "2.5.1 (311)");
    }
    // The version and the property belong to the whole process, so they are put back for the tests
    // that follow. An invalid QVariant removes a dynamic property. Nothing after the change can
    // end the test early, so these lines are reached even when the text is wrong.
    QCoreApplication::setApplicationVersion(QString());
    qApp->setProperty("buildVersion", QVariant());
}

TEST_F(SettingsViewTest, NoCameraNoCameraRow)
{
    SettingsView view(dependencies());
    EXPECT_FALSE(view.cameraMenu());
}

TEST(CompanionMenu, RowsFollowTheModel)
{
    // The menu gets pointers to these two values, so they are declared before the button and
    // outlive it.
    platform::Published<bool> modeActive { false };
    platform::Published<bool> connected { false };
    CompanionMenuViewModel::Dependencies dependencies;
    dependencies.signedInUser = [] {
        return std::optional<CompanionMenuViewModel::SignedInUser>({ "Maya Stone", "m@x" });
    };
    dependencies.isVeyraModeActive = &modeActive;
    dependencies.isVeyraScreenConnected = &connected;
    int settingsShown = 0;
    int activations = 0;
    int signOuts = 0;
    bool confirm = false;
    CompanionMenuActions actions;
    actions.showSettings = [&] { ++settingsShown; };
    actions.isVeyraModeActive = [&] { return modeActive.value(); };
    // Only counts. It does not turn the mode on, which is why the test later sets modeActive
    // itself to see the row's text change.
    actions.activateVeyraMode = [&] { ++activations; };
    actions.showCompanionOnDesktop = [&] {};
    actions.confirmSignOut = [&] { return confirm; };
    actions.performSignOut = [&] { ++signOuts; };
    actions.openURL = [](const QUrl&) {};
    actions.showDigitalTwin = [] {};

    CompanionStatusProfileViewButton button(nullptr, dependencies, actions);
    auto& model = button.viewModel();
    auto* menu = button.menuView();
    using Row = CompanionMenuView::Row;
    EXPECT_EQ(menu->row(Row::displayMode)->text(), "Activate View");
    // The row needs a connected screen. Once connected is set it must be enabled at once, as no
    // event is processed in between.
    EXPECT_FALSE(menu->row(Row::displayMode)->isEnabled());
    connected.set(true);
    EXPECT_TRUE(menu->row(Row::displayMode)->isEnabled());
    menu->row(Row::displayMode)->click();
    EXPECT_EQ(activations, 1);
    modeActive.set(true);
    EXPECT_EQ(menu->row(Row::displayMode)->text(), "Desktop Mode");

    model.isSignOutDisabled.set(true);
    EXPECT_FALSE(menu->row(Row::signOut)->isEnabled());
    // The row has to be enabled again before the click: Qt ignores click() on a disabled button,
    // and the "cancelled" check would then pass without the question being asked.
    model.isSignOutDisabled.set(false);
    menu->row(Row::signOut)->click();
    EXPECT_EQ(signOuts, 0) << "cancelled";
    confirm = true;
    menu->row(Row::signOut)->click();
    EXPECT_EQ(signOuts, 1);
    menu->row(Row::settings)->click();
    EXPECT_EQ(settingsShown, 1);

    QStringList order;
    for (auto* row : menu->pickerRows())
        order << row->text();
    // The order is part of the test, and the click on the second entry below relies on it to mean
    // busy.
    EXPECT_EQ(order, QStringList({ "online", "busy", "away", "offline" }));
    menu->statusButton()->click();
    EXPECT_TRUE(model.showStatusPicker.value());
    menu->pickerRows()[1]->click();
    EXPECT_EQ(model.status.value(), Status::busy);
    EXPECT_FALSE(model.showStatusPicker.value());
    // Leaves the picker open on purpose, as if the popover had been closed in the middle of a
    // choice. The button's click must close it again.
    model.showStatusPicker.set(true);
    button.statusButtonClicked();
    EXPECT_FALSE(model.showStatusPicker.value()) << "the popover always opens with the picker closed";

    // The button image: the grey circle with the initials and a badge in the presence colour.
    const QImage image = button.makeStatusImage();
    EXPECT_EQ(image.size(), QSize(40, 40));
    // The first pixel lies near the circle's left edge, clear of the initials, and must be the
    // plain grey. The second lies in the badge at the lower right; it is red because busy was
    // picked above, so changing that choice changes the expected colour.
    EXPECT_EQ(QColor(image.pixel(7, 20)), QColor(0x50, 0x50, 0x50));
    const QColor badge = image.pixel(31, 29);
    EXPECT_GT(badge.red(), 200);
    EXPECT_LT(badge.green(), 120);
    // The click above opened the popover, and it is closed here so that it does not stay on the
    // screen.
    button.popover()->hide();
}

// A popover opens under its anchor, over it where the screen has no room below, and always
// wholly inside the available area.
TEST(PopoverPlacement, OpensBesideTheAnchorAndStaysOnTheScreen)
{
    using Edge = PopoverPlacement::Edge;
    // The area spans x from 0 to 1919 and y from 0 to 1049; the sums in the table below depend on
    // it.
    const QRect screen(0, 0, 1920, 1050);
    struct Case {
        const char* name;
        QRect anchor;
        QSize size;
        Edge preferred;
        int gap;
        QPoint origin;
    };
    // Across, the popover is centred on the anchor and then pushed inside: 500 + 25 − 160 = 365,
    // while 1910 − 160 = 1750 would pass the right edge and becomes 1920 − 320 = 1600. Down, 900 +
    // 50 + 540 passes 1050, so it goes over the anchor at 900 − 540 = 360, or 356 with a gap of 4.
    // With 700 high neither side fits, and it ends at 1050 − 700 = 350.
    const Case cases[] = {
        { "room below", { 500, 100, 50, 50 }, { 320, 540 }, Edge::below, 0, { 365, 150 } },
        { "near the bottom: over the anchor", { 500, 900, 50, 50 }, { 320, 540 }, Edge::below, 0, { 365, 360 } },
        { "gap on either side", { 500, 900, 50, 50 }, { 320, 540 }, Edge::below, 4, { 365, 356 } },
        { "room above", { 500, 600, 50, 50 }, { 160, 80 }, Edge::above, 4, { 445, 516 } },
        { "near the top: under the anchor", { 500, 20, 50, 50 }, { 160, 80 }, Edge::above, 4, { 445, 74 } },
        { "left edge", { 0, 100, 50, 50 }, { 320, 540 }, Edge::below, 0, { 0, 150 } },
        { "right edge", { 1900, 100, 20, 20 }, { 320, 540 }, Edge::below, 0, { 1600, 120 } },
        { "no room either side: inside the area", { 500, 500, 50, 50 }, { 320, 700 }, Edge::below, 0, { 365, 350 } },
        { "taller than the area: top edge kept", { 500, 500, 50, 50 }, { 320, 1200 }, Edge::below, 0, { 365, 0 } },
    };
    for (const Case& c : cases) {
        const QPoint origin = PopoverPlacement::origin(c.anchor, c.size, screen, c.preferred, c.gap);
        EXPECT_EQ(origin, c.origin) << c.name << ": " << origin.x() << "," << origin.y();
        // A popover taller than the area cannot be inside it, so that case is held only to its
        // origin, which keeps the top edge visible.
        if (c.size.height() <= screen.height()) {
            EXPECT_TRUE(screen.contains(QRect(origin, c.size))) << c.name;
        }
    }
    // A screen whose area does not start at the origin (a panel on the left and at the top).
    EXPECT_EQ(PopoverPlacement::origin({ 40, 900, 50, 50 }, { 320, 540 }, { 64, 32, 1856, 1048 }), QPoint(64, 360));
}

// The profile button low on the screen opens its menu over itself, on the screen.
TEST(CompanionMenu, PopoverNearTheBottomOfTheScreenStaysOnIt)
{
    CompanionMenuActions actions;
    actions.openURL = [](const QUrl&) {};
    actions.showDigitalTwin = [] {};
    // Without a frame the window's position and its geometry start at the same point, so the
    // comparison with the requested place below is exact.
    QWidget window(nullptr, Qt::FramelessWindowHint);
    auto* button = new CompanionStatusProfileViewButton(&window, {}, actions);
    button->move(10, 10);
    // The available area leaves out panels and docks, so the popover must avoid those as well as
    // the screen's edges.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Three places where a popover below and centred would not do: low in the middle, the top left
    // corner, and the bottom right corner. The 70 taken off keeps the 70 pixel window itself
    // inside the area.
    for (const QPoint& at : { QPoint(available.center().x(), available.bottom() - 70),
             QPoint(available.left(), available.top()), QPoint(available.right() - 70, available.bottom() - 70) }) {
        window.setGeometry(QRect(at, QSize(70, 70)));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Under X the window manager moves a window in its own time. Clicking before it has
        // arrived would place the popover by the old position.
        ASSERT_TRUE_SOON(window.pos() == at);
        QTest::mouseClick(button->statusButton(), Qt::LeftButton);
        ASSERT_TRUE_SOON(button->popover()->isVisible());
        const QRect popover = button->popover()->frameGeometry();
        EXPECT_TRUE(available.contains(popover)) << at.x() << "," << at.y();
        // The button's rectangle is turned into screen coordinates, since the popover's frame is
        // in those too; only then does the overlap check mean anything.
        const QRect anchor(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_FALSE(popover.intersects(anchor)) << "beside the button, not over it";
        // Both are hidden before the next place, so that the waits of the next round see a new
        // showing and not the previous one.
        button->popover()->hide();
        window.hide();
    }
}

} // namespace
} // namespace kalvo
