/*
 * Follows settings between SettingsManager, UserDefaultsHandler and a UserDefaults store kept in a
 * JSON file. Constructing a manager loads the stored values and replaces missing or wrongly typed
 * ones with defaults, which are also written back. Later changes go to subscribers and reach the
 * store before set() returns. The tests therefore look at both ends, the manager's properties and
 * the keys in the store, whose names sometimes differ, as with idleTime and idleTimeout.
 */
#include "KalvoCompanion/shell/SettingsManager.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "platform/core/Json.h"
#include "testing/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

class SettingsTest : public testing_support::TempDirTest {
protected:
    // The handler is built on the store, so the store has to be declared first: members are
    // initialised in declaration order.
    platform::UserDefaults store { path(QStringLiteral("defaults.json")) };
    UserDefaultsHandler handler { store };
};

TEST_F(SettingsTest, FirstRunReportsDefaultsAndWritesEveryKey)
{
    // Construction alone must write the defaults, as no setter is called in this test.
    SettingsManager settings(handler, store);
    EXPECT_EQ(settings.idleTime.value(), 60.0);
    EXPECT_TRUE(settings.idleTimerEnabled.value());
    EXPECT_TRUE(settings.isViewMode3DEnabled.value());
    EXPECT_EQ(settings.depthEffectLevel.value(), 4.0);
    EXPECT_EQ(settings.viewingDistance.value(), 2.0);

    // Straight from the file: every key reaches the disk with its value (once the loop has run).
    store.synchronize();
    QFile file(store.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // In the file, each key under "values" maps to an object whose "value" member holds the
    // setting.
    const auto values = platform::json::parse(file.readAll()).at("values");
    const std::vector<std::pair<std::string, platform::json::Json>> expected { { "idleTimeout", 60.0 },
        { "idleTimerEnabled", true }, { "viewMode3DEnabled", true }, { "depthEffectLevel", 4.0 },
        { "viewingDistance", 2.0 } };
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(values.contains(key)) << key;
        EXPECT_EQ(values.at(key).at("value"), value) << key;
    }
}

TEST_F(SettingsTest, StoredValuesWinAndWrongTypesFallBackToDefaults)
{
    // Text where a number or a boolean is expected counts as a wrong type, even "yes". The integer
    // 7 is accepted for a double setting and read as 7.0.
    store.set(QStringLiteral("idleTimeout"), QStringLiteral("soon"));
    store.set(QStringLiteral("idleTimerEnabled"), false);
    store.set(QStringLiteral("viewMode3DEnabled"), QStringLiteral("yes"));
    store.set(QStringLiteral("depthEffectLevel"), qint64(7));
    store.set(QStringLiteral("viewingDistance"), 3.5);

    SettingsManager settings(handler, store);
    EXPECT_EQ(settings.idleTime.value(), 60.0);
    // The default also replaces the bad entry in the store, so the wrong type is gone for later
    // readers.
    EXPECT_EQ(store.doubleValue(QStringLiteral("idleTimeout")), 60.0);
    EXPECT_FALSE(settings.idleTimerEnabled.value());
    EXPECT_TRUE(settings.isViewMode3DEnabled.value());
    EXPECT_EQ(store.boolValue(QStringLiteral("viewMode3DEnabled")), true);
    EXPECT_EQ(settings.depthEffectLevel.value(), 7.0);
    EXPECT_EQ(settings.viewingDistance.value(), 3.5);
}

TEST_F(SettingsTest, ChangesArePublishedThenStoredAtOnce)
{
    SettingsManager settings(handler, store);
    std::vector<double> published;
    // Subscribing delivers the current value straight away, which is why 60 comes before 300 in
    // the published list. Immediate delivery lets the test compare without running an event loop.
    auto subscription = settings.idleTime.subscribe(
        [&](const double& value) { published.push_back(value); }, platform::Delivery::immediate);
    // Announced before the value moves.
    std::vector<double> idleTimeAtWillChange;
    QObject::connect(&settings, &SettingsManager::objectWillChange, &settings,
        [&] { idleTimeAtWillChange.push_back(settings.idleTime.value()); });

    settings.idleTime.set(300);
    EXPECT_EQ(store.doubleValue(QStringLiteral("idleTimeout")), 300.0);
    EXPECT_EQ(published, (std::vector<double> { 60.0, 300.0 }));
    // A single entry, the old value: the signal was sent once for the change and came before the
    // property took 300.
    EXPECT_EQ(idleTimeAtWillChange, std::vector<double> { 60.0 });

    settings.idleTimerEnabled.set(false);
    settings.isViewMode3DEnabled.set(false);
    settings.depthEffectLevel.set(1.5);
    settings.viewingDistance.set(0.8);
    EXPECT_EQ(store.boolValue(QStringLiteral("idleTimerEnabled")), false);
    EXPECT_EQ(store.boolValue(QStringLiteral("viewMode3DEnabled")), false);
    EXPECT_EQ(store.doubleValue(QStringLiteral("depthEffectLevel")), 1.5);
    EXPECT_EQ(store.doubleValue(QStringLiteral("viewingDistance")), 0.8);

    // A second manager on the same store has to load what the first one saved, not the defaults.
    SettingsManager reloaded(handler, store);
    EXPECT_EQ(reloaded.idleTime.value(), 300.0);
    EXPECT_FALSE(reloaded.idleTimerEnabled.value());
}

TEST_F(SettingsTest, AccessorsReadTheirTypeOrTheirDefault)
{
    // This accessor has a built-in default of 2.0. The next two have none and read as empty when
    // their key is absent.
    EXPECT_EQ(handler.viewingDistance.wrappedValue(), 2.0);
    EXPECT_EQ(handler.depthEffectLevel.wrappedValue(), std::nullopt);
    EXPECT_EQ(handler.hasSuggestedCreatingDigitalTwin.wrappedValue(), std::nullopt);

    handler.mentorsDownloadQueue.setWrappedValue(QByteArray("[]"));
    EXPECT_EQ(store.data(QStringLiteral("mentorQueue")), QByteArray("[]"));
    // Setting no value removes the key instead of storing an empty entry.
    handler.mentorsDownloadQueue.setWrappedValue(std::nullopt);
    EXPECT_FALSE(store.contains(QStringLiteral("mentorQueue")));

    handler.circularWindowLastPosition.setWrappedValue(std::vector<double> { 120.5, 80 });
    EXPECT_EQ(handler.circularWindowLastPosition.wrappedValue(), (std::vector<double> { 120.5, 80 }));
    // One element of the wrong type rejects the whole list; the valid 1.0 is not returned on its
    // own.
    store.set(QStringLiteral("CircularWindowLastPosition"), QVariant(QVariantList { 1.0, QStringLiteral("x") }));
    EXPECT_EQ(handler.circularWindowLastPosition.wrappedValue(), std::nullopt);

    store.set(QStringLiteral("viewingDistance"), QStringLiteral("far"));
    EXPECT_EQ(handler.viewingDistance.wrappedValue(), 2.0);

    UserDefaultStorage<QString> lastUsed(QStringLiteral("lastUsedMentorID"), QString(), store);
    EXPECT_EQ(lastUsed.wrappedValue(), QString());
    // A stored integer is not turned into text, so the accessor falls back to its default.
    store.set(QStringLiteral("lastUsedMentorID"), qint64(4));
    EXPECT_EQ(lastUsed.wrappedValue(), QString());
    lastUsed.setWrappedValue(QStringLiteral("m-1"));
    EXPECT_EQ(lastUsed.wrappedValue(), QStringLiteral("m-1"));
}

TEST_F(SettingsTest, CorruptStoreStartsFromDefaults)
{
    const auto file = path(QStringLiteral("corrupt.json"));
    {
        // The inner scope closes the file, so the truncated JSON is on disk before the store opens
        // it.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("{\"idleTimeout\": {\"type\": \"double\", \"value\": 12");
    }
    platform::UserDefaults corrupt(file);
    UserDefaultsHandler corruptHandler(corrupt);
    SettingsManager settings(corruptHandler, corrupt);
    EXPECT_EQ(settings.idleTime.value(), 60.0);
    // Opens a second store on the same file, so the default has to have been written out and not
    // just held by the first store. The 12 from the broken text must not come back.
    EXPECT_EQ(platform::UserDefaults(file).doubleValue(QStringLiteral("idleTimeout")), 60.0);
}

} // namespace
} // namespace kalvo
