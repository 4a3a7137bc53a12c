/*
 * Checks how the companion menu's model derives its flags and status from a provider, and which
 * page a key leads to. A menu test builds a model with makeModel() and, where it needs activity or
 * status, binds a FakeProvider wrapped around one of the fixture's handlers. Status travels both
 * ways: the model publishes through the provider, which sets the handler, and a change made on the
 * handler comes back to the model.
 */
#include "KalvoCompanion/account/identity/EnvironmentConfiguration.h"
#include "KalvoCompanion/lists/CompanionMenuViewModel.h"
#include "KalvoCompanion/lists/WebPages.h"
#include "ListsPeerFixture.h"

#include <gtest/gtest.h>

namespace kalvo::lists_test {
namespace {

using Status = CompanionMenuViewModel::Status;

struct FakeProvider : CompanionMenuDataProvider {
    explicit FakeProvider(UserStatusHandler& handler)
        : handler(handler)
    {
    }
    platform::Subscription subscribeActivity(std::function<void(MentorViewController::Activity)> callback) override
    {
        // Immediate delivery runs the callback inside set(), so the tests can check the flags on
        // the next line without turning the event loop.
        return published.subscribe(std::move(callback), platform::Delivery::immediate);
    }
    Activity activity() const override { return published.value(); }
    UserStatusHandler& userStatusHandler() override { return handler; }
    void updateStatus(Status status) override
    {
        // Recorded before it is passed on, so `updates` keeps the order of the calls even if
        // setting the handler leads to another one.
        updates.push_back(status);
        handler.setStatus(status);
    }
    UserStatusHandler& handler;
    platform::Published<MentorViewController::Activity> published { MentorViewController::Activity::idle };
    std::vector<Status> updates;
};

class CompanionMenuTest : public ::testing::Test {
protected:
    std::unique_ptr<CompanionMenuViewModel> makeModel()
    {
        CompanionMenuViewModel::Dependencies dependencies;
        dependencies.signedInUser = [] {
            return std::optional<CompanionMenuViewModel::SignedInUser>({ "Maya Stone", "maya@example.com" });
        };
        // The model gets pointers to fixture members, so it must not outlive the test that made
        // it.
        dependencies.isVeyraModeActive = &modeActive;
        dependencies.isVeyraScreenConnected = &screenConnected;
        return std::make_unique<CompanionMenuViewModel>(dependencies);
    }

    platform::Published<bool> modeActive { false };
    platform::Published<bool> screenConnected { false };
    UserStatusHandler handler;
    UserStatusHandler otherHandler;
};

TEST_F(CompanionMenuTest, DisabledFlagsFollowTheActivity)
{
    auto model = makeModel();
    EXPECT_EQ(model->name.value(), "Maya Stone");
    EXPECT_EQ(model->email.value(), "maya@example.com");
    auto provider = std::make_shared<FakeProvider>(handler);
    // Set before bind(), so the flags must come from the activity the provider already holds, not
    // from a later change.
    provider->published.set(MentorViewController::Activity::talkingToMentor);
    model->bind(provider);
    EXPECT_TRUE(model->isSignOutDisabled.value());
    EXPECT_TRUE(model->isStatusPickerDisabled.value());

    // The handler starts offline, but the flags were worked out before its status was copied.
    EXPECT_EQ(model->status.value(), Status::offline);
    provider->published.set(MentorViewController::Activity::idle);
    EXPECT_FALSE(model->isSignOutDisabled.value());
    EXPECT_TRUE(model->isStatusPickerDisabled.value()) << "idle while offline";

    model->status.set(Status::online);
    EXPECT_TRUE(model->isStatusPickerDisabled.value()) << "a status change alone changes nothing";
    // The flags are worked out when the activity changes, so it has to leave idle and return
    // before the online status counts.
    provider->published.set(MentorViewController::Activity::preparingCall);
    provider->published.set(MentorViewController::Activity::idle);
    EXPECT_FALSE(model->isStatusPickerDisabled.value());
}

// Idle and offline disables the picker in the test above, but not here: at binding the flags are
// set first and the offline status is copied after, with no activity change to work them out
// again.
TEST_F(CompanionMenuTest, FirstBindingToAnIdleOfflineHandlerLeavesThePickerEnabled)
{
    auto model = makeModel();
    auto provider = std::make_shared<FakeProvider>(handler);
    model->bind(provider);
    EXPECT_EQ(model->status.value(), Status::offline);
    EXPECT_FALSE(model->isStatusPickerDisabled.value());
}

TEST_F(CompanionMenuTest, StatusesArePublishedThroughTheProvider)
{
    auto model = makeModel();
    auto provider = std::make_shared<FakeProvider>(handler);
    model->bind(provider);
    EXPECT_EQ(provider->updates, std::vector<Status>({ Status::offline })) << "binding publishes the current status";

    model->status.set(Status::offline);
    EXPECT_EQ(provider->updates.size(), 1u) << "the same status publishes nothing";
    model->status.set(Status::busy);
    EXPECT_EQ(provider->updates.back(), Status::busy);
    EXPECT_EQ(handler.status(), Status::busy);

    // Another part of the program sets the handler: the model follows and publishes once more.
    handler.setStatus(Status::online);
    EXPECT_EQ(model->status.value(), Status::online);
    EXPECT_EQ(provider->updates, std::vector<Status>({ Status::offline, Status::busy, Status::online }));

    // A new binding ends the first one.
    auto other = std::make_shared<FakeProvider>(otherHandler);
    // The second provider has its own handler, still offline, so the model's fall from online to
    // offline shows which handler it copied from.
    model->bind(other);
    handler.setStatus(Status::away);
    EXPECT_EQ(model->status.value(), Status::offline) << "copied from the new handler, deaf to the old";
    // Still the three from before: neither the new binding nor the old handler's change to away
    // reached the first provider.
    EXPECT_EQ(provider->updates.size(), 3u);
}

// Neither value needs bind(): the model follows the published values it was given at construction.
TEST_F(CompanionMenuTest, DisplayStateWithoutBinding)
{
    auto model = makeModel();
    screenConnected.set(true);
    EXPECT_TRUE(model->isVeyraScreenConnected.value());
    modeActive.set(true);
    EXPECT_TRUE(model->isVeyraModeActive.value());
    screenConnected.set(false);
    EXPECT_FALSE(model->isVeyraScreenConnected.value());
}

TEST(WebPagesTest, PagesByExactKey)
{
    const QString root = EnvironmentConfiguration::webApplicationRoot();
    // An unknown key gives the home page, which the cases below use for comparison; "Help" lands
    // there as well because of its capital letter.
    const QUrl home = webPageURL("anything");
    struct Case {
        QString key;
        QUrl page;
    };
    const Case cases[] = {
        { "portal", QUrl(root) },
        { "myProfile", QUrl(root + "account") },
        { "Help", home },
        { "", home },
    };
    for (const auto& c : cases)
        EXPECT_EQ(webPageURL(c.key), c.page) << c.key.toStdString();
    // The "myProfile" case above joins "account" straight to the root, which works only with this
    // closing slash.
    EXPECT_TRUE(webPageURL("portal").toString().endsWith('/'));
    EXPECT_EQ(webPageURL("help").path(), "/hc/en-us");
    EXPECT_TRUE(home.path().isEmpty());
}

} // namespace
} // namespace kalvo::lists_test
