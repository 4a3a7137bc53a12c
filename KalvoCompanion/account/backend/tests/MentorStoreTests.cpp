/*
 * Tests how the companion list survives on disk, mostly by preparing files and defaults,
 * constructing a MentorAPIManager and comparing its list with the file. Construction does the
 * loading work: it reads the cached list, takes over a legacy file, and merges the built-in list
 * when the recorded plistVersion is behind. Later tests cover storing, replacing and removing, a
 * write that fails, and a writer process killed in the middle of saving.
 */
#include "StoreFixture.h"
#include "testing/FileSizeLimit.h"

#include <QProcess>
#include <QThread>

#include <csignal>

namespace kalvo::backend_test {
namespace {

using nlohmann::json;

TEST_F(StoreTest, FirstStartMergesTheBuiltInList)
{
    // Each entry is an id with an optional cache version; b3 has none.
    writeBuiltInList({ { "b1", 2 }, { "b2", 2 }, { "b3", {} } });
    const auto before = QDateTime::currentDateTimeUtc();
    MentorAPIManager manager(environment());
    const auto list = manager.cachedMentors.value();
    ASSERT_EQ(ids(list), QStringList({ "b1", "b2", "b3" }));
    EXPECT_GE(list[0]->lastUsedTime->toMSecsSinceEpoch(), before.toMSecsSinceEpoch());
    // Entries get times 100 ms apart going backwards: b2 is 100 ms and b3 200 ms older than b1.
    // The built-in order is thus also the order of last use, and no two times are equal.
    EXPECT_EQ(list[0]->lastUsedTime->msecsTo(*list[1]->lastUsedTime), -100);
    EXPECT_EQ(list[0]->lastUsedTime->msecsTo(*list[2]->lastUsedTime), -200);
    EXPECT_EQ(ids(readCachedFile()), ids(list));
    EXPECT_EQ(defaults->string("lastUsedMentorID"), QString("b1"));
    EXPECT_EQ(defaults->integer("plistVersion"), 1);
}

TEST_F(StoreTest, ShipsAnEmptyBuiltInList)
{
    auto env = environment();
    // A default Environment supplies the real path of the shipped list, in place of the fixture's
    // own file.
    env.builtInMentorsPath = MentorAPIManager::Environment().builtInMentorsPath;
    MentorAPIManager manager(env);
    EXPECT_TRUE(QFileInfo::exists(env.builtInMentorsPath));
    EXPECT_EQ(defaults->integer("plistVersion"), 1) << "the shipped list was read";
    EXPECT_TRUE(manager.cachedMentors.value().empty());
}

TEST_F(StoreTest, MergeRulesForKnownCompanions)
{
    makeValidCache("same");
    makeValidCache("changed");
    makeValidCache("removed");
    // Four outcomes meet here. The same version leaves "same" alone, a higher version replaces
    // "changed", the mark -1 drops "removed", and "mine" stays because the built-in list does not
    // mention it.
    writeCachedFile({ companion("same", 2, 10), companion("changed", 1, 20), companion("removed", 2, 30),
        companion("mine", {}, 40) });
    // "ghost" carries a removal mark but was never cached, so it must be skipped and not added.
    writeBuiltInList({ { "same", 2 }, { "changed", 2 }, { "removed", -1 }, { "ghost", -1 }, { "new", {} } });
    MentorAPIManager manager(environment());
    const auto list = manager.cachedMentors.value();
    // Replaced and new entries come first, in built-in order, followed by the untouched ones in
    // their old order.
    EXPECT_EQ(ids(list), QStringList({ "changed", "new", "same", "mine" }));
    EXPECT_DOUBLE_EQ(referenceSeconds(*list[2]->lastUsedTime), 10) << "an unchanged companion keeps its time";
    EXPECT_EQ(list[0]->cache->version, 2) << "the built-in entry replaced the old version";
    EXPECT_FALSE(QDir(path("cache/com.orbisk.pardilune/Speakers/removed")).exists())
        << "a removal mark deletes downloaded data";
    EXPECT_FALSE(QDir(path("cache/com.orbisk.pardilune/Speakers/changed")).exists())
        << "the obsolete cache was cleaned";
    EXPECT_TRUE(QDir(path("cache/com.orbisk.pardilune/Speakers/same")).exists());
}

TEST_F(StoreTest, RemovalMarkAloneRewritesTheList)
{
    makeValidCache("gone");
    writeCachedFile({ companion("gone", 2, 1), companion("kept", {}, 2) });
    // Nothing is added or replaced here. The file must still be rewritten, or "gone" would return
    // at the next load.
    writeBuiltInList({ { "gone", -1 }, { "kept", {} } });
    MentorAPIManager manager(environment());
    EXPECT_EQ(ids(manager.cachedMentors.value()), QStringList({ "kept" }));
    EXPECT_EQ(ids(readCachedFile()), QStringList({ "kept" }));
}

TEST_F(StoreTest, BuiltInListIsReadOnlyOnce)
{
    writeCachedFile({ companion("a") });
    defaults->set("plistVersion", 1);
    // Unreadable on purpose: with version 1 recorded, the content of this file must not matter.
    writeFile(path("Mentors.plist"), "not a plist");
    MentorAPIManager manager(environment());
    EXPECT_EQ(ids(manager.cachedMentors.value()), QStringList({ "a" }));

    // Now the file is read and fails to parse. If the version moved to 1 anyway, the built-in list
    // would be skipped from then on.
    defaults->set("plistVersion", 0);
    MentorAPIManager again(environment());
    EXPECT_EQ(defaults->integer("plistVersion"), 0) << "an unreadable list leaves the version";
}

TEST_F(StoreTest, UndecodableFileCountsAsNoneAndIsReplaced)
{
    // Valid JSON with a details member of the wrong type, so decoding fails and not parsing.
    writeFile(cachedFile(), "[{\"details\": 5}]");
    writeBuiltInList({});
    MentorAPIManager manager(environment());
    EXPECT_TRUE(manager.cachedMentors.value().empty());
    // The next store writes a complete new list in place of the bad file.
    manager.storeCachedMentor(companion("x"));
    EXPECT_EQ(ids(readCachedFile()), QStringList({ "x" }));
}

TEST_F(StoreTest, DamagedRecordsAreSetAsideAndTheOthersKept)
{
    const QByteArray good = platform::json::dumpBytes(encodeMentorList({ companion("a", 2, 10), companion("b") }));
    const json goodList = json::parse(good.toStdString());
    // Builds details that are complete, so each damaged record below is wrong in one place: an
    // empty URL, a version of 1.5, or a date of 1e300, which is a valid JSON number but far out of
    // range for a date.
    const auto details = [](const char* id) {
        return json { { "mentorId", id }, { "firstName", "F" }, { "lastName", "L" }, { "isFeatured", false },
            { "isBundled", false } };
    };
    json emptyURL = { { "details", details("bad-url") } };
    emptyURL["details"]["previewUrl"] = "";
    const json fractionalVersion
        = { { "details", details("bad-version") }, { "cache", { { "directory", "d" }, { "version", 1.5 } } } };
    const json largeDate = { { "details", details("bad-date") }, { "lastUsedTime", 1e300 } };
    // The bad records sit between the two good ones, so loading has to go on after a failure to
    // reach "b".
    const json mixed = json::array({ goodList[0], emptyURL, fractionalVersion, largeDate, goodList[1] });

    struct Case {
        const char* name;
        QByteArray bytes;
        QStringList kept;
    };
    // Damage to one record costs that record. Damage to the text as a whole, or a top level that
    // is no list, leaves nothing to keep.
    const Case cases[] = {
        { "damaged records among good ones", QByteArray::fromStdString(mixed.dump()), { "a", "b" } },
        { "cut short", good.left(good.size() - 3), {} },
        { "not a list", R"({"details":{}})", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the files of the case before, so the count of set-aside files below starts from
        // zero.
        QDir(mentorsFolder()).removeRecursively();
        writeFile(cachedFile(), c.bytes);
        // Keeps the built-in list out of the result.
        defaults->set("plistVersion", 1);
        {
            // The inner scope ends the manager's life before the files are inspected.
            MentorAPIManager manager(environment());
            EXPECT_EQ(ids(manager.cachedMentors.value()), c.kept);
            manager.saveCachedMentors(); // what quitting does
        }
        EXPECT_EQ(ids(readCachedFile()), c.kept);
        const auto aside = QDir(mentorsFolder()).entryList({ "cached_mentors.json.damaged-*" }, QDir::Files);
        // Fatal, because the first entry is used on the next line.
        ASSERT_EQ(aside.size(), 1) << QDir(mentorsFolder()).entryList().join(' ').toStdString();
        QFile kept(QDir(mentorsFolder()).filePath(aside[0]));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.bytes) << "the damaged file is kept as it was";
    }
}

TEST_F(StoreTest, LegacyFileMigratesOnceAndIsDeleted)
{
    writeCachedFile({ companion("old-1") });
    // old-1 is already in the cached file and must not appear twice. old-2 has an online video and
    // keeps its cache; old-3 lacks one and loses both cache and time, though the legacy entry has
    // them.
    const json legacy = json::parse(R"([
        {"id":"old-1","title":"t","name":"n","avatarID":"a","firstName":"F","lastName":"L","profileIdleLoop":"https://x.example/i.mp4"},
        {"id":"old-2","title":"t","name":"Coach","avatarID":"a2","firstName":"G","lastName":"M","profileIdleLoop":"https://x.example/i.mp4",
         "voice":"alloy","originalVideoOnlineURL":"https://x.example/o.mp4","cache":{"directory":"old-2","version":2},"lastUsedTime":5},
        {"id":"old-3","title":"t","name":"n","avatarID":"a3","firstName":"H","lastName":"N","profileIdleLoop":"https://x.example/i.mp4",
         "voice":"alloy","cache":{"directory":"old-3","version":2},"lastUsedTime":6}])");
    writeFile(mentorsFolder() + "/mentors.json", QByteArray::fromStdString(legacy.dump()));
    MentorAPIManager manager(environment());
    const auto list = manager.cachedMentors.value();
    // Migrated companions go in front of those already stored.
    EXPECT_EQ(ids(list), QStringList({ "old-2", "old-3", "old-1" }));
    EXPECT_TRUE(list[0]->cache);
    EXPECT_FALSE(list[1]->cache) << "no online video: no cache, no time";
    EXPECT_FALSE(list[1]->lastUsedTime);
    // The legacy file goes once its entries are in the new list; otherwise each start would
    // migrate it again.
    EXPECT_FALSE(QFile::exists(mentorsFolder() + "/mentors.json"));
    EXPECT_EQ(ids(readCachedFile()), ids(list));
}

TEST_F(StoreTest, LegacyFileThatDoesNotDecodeStays)
{
    // The entry lacks the other legacy fields. Its file must stay, since deleting it would lose
    // data that was not taken over.
    writeFile(mentorsFolder() + "/mentors.json", R"([{"id":"x"}])");
    MentorAPIManager manager(environment());
    EXPECT_TRUE(QFile::exists(mentorsFolder() + "/mentors.json"));
}

TEST_F(StoreTest, StoreReplaceAndRemove)
{
    MentorAPIManager manager(environment());
    auto a = companion("a");
    manager.storeCachedMentor(a);
    manager.storeCachedMentor(companion("b"));
    // Same id but another object: storing it replaces the entry in its place, so "a" stays ahead
    // of "b".
    auto newA = companion("a");
    newA->details.firstName = "renamed";
    newA->isFavorite = true;
    manager.storeCachedMentor(newA);
    auto stored = readCachedFile();
    EXPECT_EQ(ids(stored), QStringList({ "a", "b" }));
    EXPECT_EQ(stored[0]->details.firstName, "renamed");
    EXPECT_FALSE(stored[0]->isFavorite) << "the favourite flag is not stored";

    manager.setCurrentMentor(newA);
    // The object passed is the old "a" while newA is current, so the manager must compare ids, not
    // pointers, to refuse this.
    manager.removeCachedMentor(a);
    EXPECT_EQ(manager.cachedMentors.value().size(), 2u) << "the current companion is never removed";
    makeValidCache("b");
    // The cache is set on the listed record, not on the separate object that is passed to the
    // removal, and the folder still has to go.
    manager.cachedMentors.value()[1]->cache = AvatarCache::decode({ { "directory", "b" }, { "version", 2 } });
    manager.removeCachedMentor(companion("b"));
    EXPECT_EQ(ids(readCachedFile()), QStringList({ "a" }));
    EXPECT_FALSE(QDir(path("cache/com.orbisk.pardilune/Speakers/b")).exists());
}

TEST_F(StoreTest, ARemovalThatCannotBeWrittenRemovesNothing)
{
    MentorAPIManager manager(environment());
    manager.storeCachedMentor(companion("a"));
    manager.storeCachedMentor(companion("b"));
    makeValidCache("b");
    manager.cachedMentors.value()[1]->cache = AvatarCache::decode({ { "directory", "b" }, { "version", 2 } });
    {
        // While this object lives, files cannot grow past 16 bytes, which is too little for the
        // list, so the save inside the removal fails. The closing brace lifts the limit.
        const testing_support::FileSizeLimit full(16);
        EXPECT_ANY_THROW(manager.removeCachedMentor(companion("b")));
    }
    // After the failed write, memory and file must still agree on both companions. That needs the
    // old file to stay whole until a new one is complete.
    EXPECT_EQ(ids(manager.cachedMentors.value()), QStringList({ "a", "b" }));
    EXPECT_EQ(ids(readCachedFile()), QStringList({ "a", "b" }));
    // The folder must outlive the failed write, so its deletion has to come after the save. In the
    // other order, "b" would stay listed without its data.
    EXPECT_TRUE(QDir(path("cache/com.orbisk.pardilune/Speakers/b")).exists()) << "its data went, it stays listed";

    // The same call succeeds once the limit is gone, which shows that the failure left nothing
    // behind to block it.
    manager.removeCachedMentor(companion("b"));
    EXPECT_EQ(ids(readCachedFile()), QStringList({ "a" }));
    EXPECT_FALSE(QDir(path("cache/com.orbisk.pardilune/Speakers/b")).exists());
}

TEST_F(StoreTest, KillDuringSaveNeverLeavesAnUnreadableFile)
{
    // The rounds share one cache folder, so each writer starts from what the killed one before it
    // left there.
    for (int round = 0; round < 5; ++round) {
        QProcess writer;
        writer.start(QStringLiteral(CACHED_MENTORS_WRITER), { path("cache") });
        ASSERT_TRUE(writer.waitForStarted());
        // The first output shows that the writer is at work; a kill before that would test
        // nothing. The waits then run from 20 ms to 72 ms in steps of 13, and SIGKILL gives the
        // process no chance to finish or tidy up.
        ASSERT_TRUE(writer.waitForReadyRead(10000)) << "writer never started writing";
        // Each round kills the writer at another point of its writing.
        QThread::msleep(20 + round * 13);
        ::kill(pid_t(writer.processId()), SIGKILL);
        // The writer must be gone before the reader opens the same folder.
        writer.waitForFinished();

        // The same program with --check reads the list in a fresh process, so nothing held in
        // memory can hide a broken file. Exit code 0 means that the list could be read.
        QProcess reader;
        reader.start(QStringLiteral(CACHED_MENTORS_WRITER), { path("cache"), QStringLiteral("--check") });
        ASSERT_TRUE(reader.waitForFinished(10000));
        EXPECT_EQ(reader.exitCode(), 0) << "round " << round;
    }
}

} // namespace
} // namespace kalvo::backend_test
