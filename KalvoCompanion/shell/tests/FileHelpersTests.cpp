/*
 * Covers small helpers that do not depend on each other: error descriptions, creating and removing
 * files and folders, the cache folder, neighbours in a list, query items and ending observations.
 * The create and remove calls of FileManager return an optional error, so EXPECT_FALSE on them
 * means success and has_value() means failure. The tests for them work on real files in a
 * temporary directory, and the collection tests run purely in memory.
 */
#include "KalvoCompanion/shell/CollectionHelpers.h"
#include "KalvoCompanion/shell/FileManager.h"
#include "KalvoCompanion/shell/GenericError.h"
#include "platform/core/Logger.h"
#include "platform/core/NotificationCenter.h"
#include "testing/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

TEST(GenericErrorTest, DescriptionsWithAndWithoutMessage)
{
    // Without a message the user-facing text is built from the code; with one, as below, the
    // message replaces it and the code shows only in the debug text.
    const GenericError bare(3);
    EXPECT_EQ(bare.localizedDescription(), QStringLiteral("Error code: 3"));
    EXPECT_EQ(bare.debugDescription(), QStringLiteral("GenericError(code: 3)"));

    const GenericError withMessage(0, QStringLiteral("Not found"));
    EXPECT_EQ(withMessage.localizedDescription(), QStringLiteral("Not found"));
    EXPECT_EQ(withMessage.debugDescription(), QStringLiteral("GenericError(code: 0, message: \"Not found\")"));
    EXPECT_STREQ(withMessage.what(), "Not found");

    const GenericError negative(-42);
    EXPECT_EQ(negative.localizedDescription(), QStringLiteral("Error code: -42"));
}

class FileManagerTest : public testing_support::TempDirTest { };

TEST_F(FileManagerTest, CreateDirectoryIfNeeded)
{
    const auto existing = path(QStringLiteral("existing"));
    ASSERT_TRUE(QDir().mkdir(existing));
    // The marker file proves that an existing folder is kept with its contents, not deleted and
    // made anew.
    QFile marker(existing + QStringLiteral("/keep"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    EXPECT_FALSE(FileManager::createDirectoryIfNeeded(existing, false));
    EXPECT_TRUE(QFileInfo::exists(existing + QStringLiteral("/keep")));

    const auto missing = path(QStringLiteral("missing"));
    // Uses the QUrl overload. Only the last level is missing, so the folder can be made without
    // creating parents.
    EXPECT_FALSE(FileManager::createDirectoryIfNeeded(QUrl::fromLocalFile(missing), false));
    EXPECT_TRUE(QFileInfo(missing).isDir());

    const auto nested = path(QStringLiteral("a/b/c"));
    // Both a and a/b are missing, so the call fails until the second argument allows parents to be
    // created.
    EXPECT_TRUE(FileManager::createDirectoryIfNeeded(nested, false).has_value());
    EXPECT_FALSE(FileManager::createDirectoryIfNeeded(nested, true));
    EXPECT_TRUE(QFileInfo(nested).isDir());

    const auto plainFile = path(QStringLiteral("file"));
    QFile file(plainFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A plain file already has the name, which is an error even with parents allowed. Only an
    // existing directory counts as done.
    EXPECT_TRUE(FileManager::createDirectoryIfNeeded(plainFile, true).has_value());
}

TEST_F(FileManagerTest, RemoveItemIfExists)
{
    // Nothing to remove counts as success, so callers need not check for the item first.
    EXPECT_FALSE(FileManager::removeItemIfExists(path(QStringLiteral("nothing-here"))));

    // Percent-encoded URL paths name the decoded file.
    const auto spaced = path(QStringLiteral("with space.txt"));
    QFile file(spaced);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The URL ends in with%20space.txt while the file on disk has a real space. Using the encoded
    // path as it stands would find nothing, report success and leave the file there.
    EXPECT_FALSE(FileManager::removeItemIfExists(
        QUrl(QStringLiteral("file://") + QString(spaced).replace(QLatin1Char(' '), QStringLiteral("%20")))));
    EXPECT_FALSE(QFileInfo::exists(spaced));

    const auto folder = path(QStringLiteral("folder/inner"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The folder is not empty, so removal has to be recursive.
    EXPECT_FALSE(FileManager::removeItemIfExists(path(QStringLiteral("folder"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("folder"))));

    // A link goes, its target stays.
    const auto target = path(QStringLiteral("target"));
    // The target has content so that a recursive removal that followed the link would be noticed.
    ASSERT_TRUE(QDir().mkpath(target + QStringLiteral("/data")));
    const auto link = path(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_FALSE(FileManager::removeItemIfExists(link));
    // Asks about the link itself, because QFileInfo::exists() follows links and would report on
    // the target.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/data")).isDir());
}

TEST_F(FileManagerTest, CachesDirectoryIsTheUserCacheFolder)
{
    const auto caches = FileManager::cachesDirectory();
    ASSERT_TRUE(caches.ok());
    // The exact place is checked only when the variable is set: a folder named after the bundle
    // identifier directly inside it. Otherwise the test requires just that a folder is returned.
    if (qEnvironmentVariableIsSet("XDG_CACHE_HOME")) {
        EXPECT_EQ(QDir(caches.value()).absolutePath(),
            QDir(qEnvironmentVariable("XDG_CACHE_HOME")).absoluteFilePath(platform::bundleIdentifier()));
    }
}

TEST(CollectionHelpersTest, SafeElementAndNeighbours)
{
    const std::vector<QString> items { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") };
    EXPECT_EQ(safeElement(items, 1), QStringLiteral("b"));
    // With three items the valid indexes are 0 to 2, so 3 is the first one past the end. A
    // negative or absent index also gives no element.
    EXPECT_EQ(safeElement(items, 3), std::nullopt);
    EXPECT_EQ(safeElement(items, -1), std::nullopt);
    EXPECT_EQ(safeElement(items, std::nullopt), std::nullopt);

    struct Case {
        std::optional<QString> element;
        Wrap wrap;
        std::optional<QString> after;
        std::optional<QString> before;
    };
    // Wrapping joins the ends: after c comes a, and before a comes c. An element that is not in
    // the list, like z, has no neighbours even when wrapping.
    const Case cases[] = {
        { QStringLiteral("b"), Wrap::no, QStringLiteral("c"), QStringLiteral("a") },
        { QStringLiteral("c"), Wrap::yes, QStringLiteral("a"), QStringLiteral("b") },
        { QStringLiteral("a"), Wrap::yes, QStringLiteral("b"), QStringLiteral("c") },
        { QStringLiteral("c"), Wrap::no, std::nullopt, QStringLiteral("b") },
        { QStringLiteral("a"), Wrap::no, QStringLiteral("b"), std::nullopt },
        { QStringLiteral("z"), Wrap::yes, std::nullopt, std::nullopt },
        { std::nullopt, Wrap::yes, std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(elementAfter(items, c.element, c.wrap), c.after) << c.element.value_or("none").toStdString();
        EXPECT_EQ(elementBefore(items, c.element, c.wrap), c.before) << c.element.value_or("none").toStdString();
    }
    // An empty list has no first element to wrap round to, so the answer must be none and not an
    // access out of range.
    const std::vector<QString> empty;
    EXPECT_EQ(elementAfter(empty, std::optional<QString>(QStringLiteral("a")), Wrap::yes), std::nullopt);
    // The first occurrence decides.
    const std::vector<int> repeated { 1, 2, 1, 3 };
    // The value 1 stands at indexes 0 and 2. The first gives 2 as its successor; the second would
    // give 3.
    EXPECT_EQ(elementAfter(repeated, std::optional<int>(1), Wrap::no), 2);
}

TEST(CollectionHelpersTest, QueryItemsFromDictionary)
{
    EXPECT_TRUE(urlQueryItems({}).isEmpty());
    // The ampersand would separate two items if it were not escaped. Reading the value back whole,
    // with a count of two, shows that it stayed inside its item.
    QMap<QString, QString> parameters { { QStringLiteral("q"), QStringLiteral("a b&c") },
        { QStringLiteral("page"), QStringLiteral("2") } };
    QUrlQuery query;
    query.setQueryItems(urlQueryItems(parameters));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("q")), QStringLiteral("a b&c"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("page")), QStringLiteral("2"));
    EXPECT_EQ(query.queryItems().size(), 2);
}

TEST(CollectionHelpersTest, RemoveObserversEndsEveryObservation)
{
    // The centre and the counter are declared before the subscriptions, so they outlive them and
    // the handlers that refer to the counter.
    platform::NotificationCenter center;
    int calls = 0;
    std::vector<platform::Subscription> observers;
    // An empty list is accepted and stays empty.
    removeObservers(observers);
    EXPECT_TRUE(observers.empty());

    observers.push_back(center.addObserver(QStringLiteral("ping"), [&](const platform::Notification&) { ++calls; }));
    observers.push_back(center.addObserver(QStringLiteral("pong"), [&](const platform::Notification&) { ++calls; }));
    center.post(QStringLiteral("ping"));
    EXPECT_EQ(calls, 1);
    removeObservers(observers);
    EXPECT_TRUE(observers.empty());
    // Both names are posted again, so a subscription that survived on either would raise the count
    // above 1.
    center.post(QStringLiteral("ping"));
    center.post(QStringLiteral("pong"));
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace kalvo
