/*
 * Checks how consent to the Veyra disclaimer is remembered and how its window leads through the
 * stages. `defaults` keeps settings in a temporary directory, while the accepted device sits in
 * static state that outlives a single test. An acceptance given to `finish` is written as JSON and
 * also fills the static device. `isAccepted` reads that JSON back, compares versions and fills the
 * static device itself when the answer is yes. The window test clicks the view's own buttons and
 * collects consents and results through callbacks.
 */
#include "KalvoCompanion/display3d/VeyraDisclaimerWindowController.h"
#include "platform/core/UserDefaults.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using Stage = VeyraDisclaimerWindowController::Stage;
using Version = VeyraDevice::Version;

// Tests that must tell two devices apart vary `id`; vendor, model and serial stay fixed so the
// stored JSON can be compared with known text.
VeyraDevice device(Version version, std::uint32_t id = 4)
{
    DisplayInfo display { id, "DP-4", "Veyra" };
    display.setVendorNumber(6201);
    display.model = 28674;
    display.serial = 0x1A;
    return VeyraDevice { display, version };
}

class Disclaimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        defaults = std::make_unique<platform::UserDefaults>(dir.filePath("defaults.json"));
        // The accepted device is static, so one left by an earlier test would otherwise still be
        // set here.
        VeyraDisclaimerWindowController::acceptedDevice().reset();
    }
    // Declared before `defaults` so that it is destroyed after it: the directory must still exist
    // while the settings object goes away.
    QTemporaryDir dir;
    std::unique_ptr<platform::UserDefaults> defaults;
};

TEST_F(Disclaimer, StoredAcceptanceCoversItsVersionAndOlder)
{
    struct Case {
        std::optional<QByteArray> stored;
        Version device;
        bool accepted;
    };
    // The stored version must be an integer at least as high as the device's. Stored 1 covers v1
    // and v0, and stored 0 covers v0's lower neighbour `unknown` but not v1. Stored -1 covers only
    // `unknown`. A string, a fraction or a missing version accepts nothing, not even an `unknown`
    // device.
    const Case cases[] = {
        { std::nullopt, Version::unknown, false },
        { QByteArray("not json"), Version::v0, false },
        { QByteArray("[1]"), Version::v0, false },
        { QByteArray(R"({"version":"1"})"), Version::v0, false },
        { QByteArray(R"({"version":1.5})"), Version::v0, false },
        { QByteArray(R"({"model":"7002"})"), Version::unknown, false },
        { QByteArray(R"({"version":1})"), Version::v1, true },
        { QByteArray(R"({"version":1})"), Version::v0, true },
        { QByteArray(R"({"version":0})"), Version::v1, false },
        { QByteArray(R"({"version":0})"), Version::unknown, true },
        { QByteArray(R"({"version":-1})"), Version::v0, false },
        { QByteArray(R"({"version":-1})"), Version::unknown, true },
        // An acceptance before a NUL byte, which the parser alone takes for the end of the text.
        { QByteArray(R"({"version":1})") + QByteArray(1, '\0') + "tail", Version::v1, false },
    };
    for (const Case& c : cases) {
        // `isAccepted` sets the static device on success, so without this reset one accepted case
        // would make the check at the end of the next refused case fail.
        VeyraDisclaimerWindowController::acceptedDevice().reset();
        if (c.stored)
            defaults->set(VeyraDisclaimerWindowController::acceptedDeviceKey, *c.stored);
        else
            defaults->removeObject(VeyraDisclaimerWindowController::acceptedDeviceKey);
        const auto candidate = device(c.device);
        EXPECT_EQ(VeyraDisclaimerWindowController::isAccepted(candidate, *defaults), c.accepted)
            << (c.stored ? c.stored->toStdString() : "none") << " for " << rawValue(c.device);
        // A yes must also record the device for this run, and a no must leave the record empty.
        EXPECT_EQ(VeyraDisclaimerWindowController::acceptedDevice().has_value(), c.accepted);
    }
}

TEST_F(Disclaimer, FinishStoresOnlyAnAcceptance)
{
    VeyraDisclaimerWindowController controller;
    controller.userDefaults = defaults.get();
    std::vector<bool> results;
    // A refusal still reaches the callback, but leaves both the settings and the static device
    // untouched.
    controller.finish(false, device(Version::v1), [&](bool accepted) { results.push_back(accepted); });
    EXPECT_FALSE(defaults->contains(VeyraDisclaimerWindowController::acceptedDeviceKey));
    EXPECT_FALSE(VeyraDisclaimerWindowController::acceptedDevice());

    // Id 9 differs from the helper's default 4, which shows below whose device is remembered at
    // each point.
    controller.finish(true, device(Version::v1, 9), [&](bool accepted) { results.push_back(accepted); });
    EXPECT_EQ(results, (std::vector<bool> { false, true }));
    const auto stored = defaults->data(VeyraDisclaimerWindowController::acceptedDeviceKey);
    ASSERT_TRUE(stored);
    const auto json = nlohmann::json::parse(stored->toStdString());
    EXPECT_EQ(json["version"], 1);
    // The vendor is written in decimal, but model and serial in hexadecimal without a prefix:
    // 28674 becomes "7002" and 0x1A becomes "1A". All three are strings, while the version is a
    // number, as `isAccepted` requires.
    EXPECT_EQ(json["vendor"], "6201");
    EXPECT_EQ(json["model"], "7002");
    EXPECT_EQ(json["serial"], "1A");
    EXPECT_TRUE(json["displayName"].is_string());
    EXPECT_EQ(VeyraDisclaimerWindowController::acceptedDevice()->display.id, 9u);

    UserDefaultsVeyraAcceptance record(defaults.get());
    // The stored version 1 covers v0, and this successful check replaces the remembered device: id
    // 9 from `finish` gives way to id 4.
    EXPECT_TRUE(record.isAccepted(device(Version::v0)));
    EXPECT_EQ(record.acceptedDeviceOfThisRun()->display.id, 4u);
}

TEST_F(Disclaimer, StagesConsentsAndClosing)
{
    auto controller = VeyraDisclaimerWindowController::make();
    controller->userDefaults = defaults.get();
    std::vector<std::pair<Stage, bool>> consents;
    std::vector<bool> results;
    controller->trackConsent = [&](Stage stage, bool accepted) { consents.emplace_back(stage, accepted); };
    controller->completion = [&](bool accepted) { results.push_back(accepted); };
    auto* view = controller->contentViewController()->view();
    QUrl opened;
    // Replaces the opening of links, so the click below only records the address.
    view->openUrl = [&](const QUrl& url) { opened = url; };
    controller->window()->show();

    // Continue only while the box is ticked.
    EXPECT_FALSE(view->continueButton()->isEnabled());
    view->acceptanceBox()->click();
    EXPECT_TRUE(view->continueButton()->isEnabled());
    view->acceptanceBox()->click();
    EXPECT_FALSE(view->continueButton()->isEnabled());
    view->linkButton()->click();
    EXPECT_EQ(opened.path(), "/view/manual");

    view->acceptanceBox()->click();
    view->continueButton()->click();
    // Continue moves the same view on to the next stage and clears the tick, so each consent needs
    // a fresh one.
    EXPECT_EQ(controller->contentViewController()->viewModel.stage(), Stage::warranty);
    EXPECT_FALSE(view->acceptanceBox()->isChecked());
    EXPECT_FALSE(view->continueButton()->isEnabled());
    EXPECT_EQ(consents, (std::vector<std::pair<Stage, bool>> { { Stage::safety, true } }));

    // Closing at the warranty stage declines it; the window waits for its owner.
    EXPECT_FALSE(controller->windowShouldClose(controller->window()));
    EXPECT_EQ(consents.back(), std::make_pair(Stage::warranty, false));
    EXPECT_EQ(results, (std::vector<bool> { false }));

    // The refusal did not end the dialog or change its stage, so the same window can still take a
    // yes for the warranty.
    view->acceptanceBox()->click();
    view->continueButton()->click();
    EXPECT_EQ(controller->contentViewController()->viewModel.stage(), Stage::health);
    EXPECT_EQ(consents.back(), std::make_pair(Stage::warranty, true));
    // Done reports the final result; moving from warranty to health added none, so `results` grows
    // from one entry to two only here.
    view->doneButton()->click();
    EXPECT_EQ(results, (std::vector<bool> { false, true }));
    // Closing at the health stage accepts, with no further consent.
    const size_t consentCount = consents.size();
    EXPECT_FALSE(controller->windowShouldClose(controller->window()));
    EXPECT_EQ(results.back(), true);
    EXPECT_EQ(consents.size(), consentCount);

    // Without an owner's callback the window just closes and nothing is recorded.
    controller->completion = nullptr;
    EXPECT_TRUE(controller->windowShouldClose(controller->window()));
    EXPECT_EQ(consents.size(), consentCount);
}

TEST(DisclaimerText, BoldMarkers)
{
    // Text outside the markers is escaped, so angle brackets in the wording show as characters and
    // only the bold tags act as markup.
    EXPECT_EQ(
        VeyraDisclaimerView::markdownBold("**Intended use:** one <cable>"), "<b>Intended use:</b> one &lt;cable&gt;");
    // Markers work in pairs; the third one has no partner and stays as literal asterisks.
    EXPECT_EQ(VeyraDisclaimerView::markdownBold("a **b** c **d"), "a <b>b</b> c **d");
}

} // namespace
} // namespace kalvo
