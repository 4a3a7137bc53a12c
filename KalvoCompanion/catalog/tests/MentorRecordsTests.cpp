/*
 * Checks the companion records around a mentor: decoding and writing them, ordering by last use,
 * migrating the legacy layout, and validating the identifiers that become folder names. The first
 * tests work purely in memory on values built by makeMentor or parsed from JSON text. The
 * DownloadedDataTest cases touch real files, so their fixture redirects the cache location to a
 * temporary folder before any companion is created. They then follow a video and its cache from
 * creation to removal.
 */
#include "KalvoCompanion/catalog/CompanionPaths.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/catalog/tests/CacheFixture.h"
#include "platform/core/Json.h"
#include "testing/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using nlohmann::json;
namespace pj = platform::json;

// The id doubles as the first name, and members not set here keep their defaults, so tests can
// tell records apart by id alone.
Mentor makeMentor(const QString& id, std::optional<QString> userId = {}, bool bundled = false)
{
    Mentor mentor;
    mentor.mentorId = id;
    mentor.firstName = id;
    mentor.userId = std::move(userId);
    mentor.isBundled = bundled;
    return mentor;
}

Mentor mentorFrom(const char* text)
{
    return pj::decode<Mentor>(json::parse(text));
}

TEST(Mentor, ReadsIdentifierAndOptionalMembers)
{
    // "id" is accepted when "mentorId" is absent, and a null isFeatured reads as false instead of
    // failing.
    auto mentor = mentorFrom(
        R"({"id":"cat-1","firstName":"Ada","lastName":"L","gender":null,"isFeatured":null,"avatarID":"x"})");
    EXPECT_EQ(mentor.mentorId, "cat-1");
    EXPECT_FALSE(mentor.gender);
    EXPECT_FALSE(mentor.isFeatured);
    EXPECT_FALSE(mentor.avatarID) << "only \"avatarId\" names the avatar";
    const json written = mentor;
    // Writing uses "mentorId" whichever key was read. The flags are written even when false,
    // whereas an unset gender is left out.
    EXPECT_EQ(written.value("mentorId", ""), "cat-1");
    EXPECT_FALSE(written.contains("id"));
    EXPECT_EQ(written["isFeatured"], false);
    EXPECT_EQ(written["isBundled"], false);
    EXPECT_FALSE(written.contains("gender"));

    // With both keys present "mentorId" wins. A null previewUrl counts as absent, unlike the empty
    // string refused in the next test.
    mentor = mentorFrom(
        R"({"mentorId":"m","id":"ignored","firstName":"A","lastName":"B","avatarId":"av","previewUrl":null})");
    EXPECT_EQ(mentor.mentorId, "m");
    EXPECT_EQ(mentor.avatarID, QString("av"));
    EXPECT_EQ(json(mentor)["avatarId"], "av");
}

TEST(Mentor, RejectsBrokenRecords)
{
    // In order: no first name, neither identifier key, an empty URL, a number where a flag
    // belongs, and a number as identifier.
    const char* cases[] = {
        R"({"mentorId":"m","lastName":"B"})",
        R"({"firstName":"A","lastName":"B"})",
        R"({"mentorId":"m","firstName":"A","lastName":"B","previewUrl":""})",
        R"({"mentorId":"m","firstName":"A","lastName":"B","isFeatured":1})",
        R"({"mentorId":7,"firstName":"A","lastName":"B"})",
    };
    for (const char* text : cases)
        EXPECT_THROW(mentorFrom(text), platform::DecodingError) << text;
}

TEST(MentorInfo, StoredFormKeepsDetailsCacheAndTimeOnly)
{
    auto info = MentorInfo::fromJson(json::parse(R"({"details":{"mentorId":"m","firstName":"A","lastName":"B"}})"));
    EXPECT_FALSE(info->cache);
    EXPECT_FALSE(info->lastUsedTime);
    EXPECT_FALSE(info->isFavorite);
    EXPECT_FALSE(info->modelParameters);

    // Set only to show that it is lost: the stored form omits the favorite flag, so it reads back
    // as false.
    info->isFavorite = true;
    info->lastUsedTime = QDateTime::fromString("2001-01-02T00:00:00Z", Qt::ISODate);
    info->cache = AvatarCache::create("cache-m").value();
    const auto stored = info->toJson();
    // Times are stored as seconds since the start of 2001 in UTC, so midnight on 2 January is one
    // day, 86400.
    EXPECT_DOUBLE_EQ(stored["lastUsedTime"].get<double>(), 86400.0);
    EXPECT_EQ(stored["cache"], json::parse(R"({"directory":"cache-m","version":2})"));
    const auto back = MentorInfo::fromJson(stored);
    EXPECT_FALSE(back->isFavorite);
    EXPECT_EQ(back->lastUsedTime, info->lastUsedTime);
    EXPECT_EQ(back->cache->directory, "cache-m");
    // The details are required, so a record without them throws.
    EXPECT_THROW(MentorInfo::fromJson(json::parse(R"({"cache":null})")), platform::DecodingError);
}

TEST(MentorInfo, EqualityAndLastUsedOrdering)
{
    // An absent daysAgo leaves lastUsedTime unset, which stands for a companion never used.
    auto make = [](const char* id, std::optional<int> daysAgo) {
        auto info = std::make_shared<MentorInfo>(makeMentor(id));
        if (daysAgo)
            info->lastUsedTime = QDateTime::currentDateTimeUtc().addDays(-*daysAgo);
        return info;
    };
    MentorInfoList list { make("A", {}), make("B", 1), make("C", 0), make("D", {}) };
    sortByLastUsedTime(list);
    QStringList order;
    for (const auto& info : list)
        order << info->id();
    // C was used today and B yesterday. A and D have no time, so they come last and keep the order
    // they had in the list.
    EXPECT_EQ(order, QStringList({ "C", "B", "A", "D" }));

    // The first name and last-used time differ from the list's C, yet the two compare equal, so
    // equality must not be relied on to detect changed contents.
    MentorInfo same(makeMentor("C"));
    same.details.firstName = "other";
    EXPECT_TRUE(same == *list[0]);
    // Neither A nor D has a time. A standard sort needs a comparison that is false for equal
    // elements, so this result must stay false.
    EXPECT_FALSE(isMoreRecentlyUsed(*list[2], *list[3])) << "equal times are not more recent";
}

TEST(PromptDetails, SuccessFlagGatesThePrompt)
{
    // A prompt is accepted only together with a true flag: with false it is refused although the
    // text is present, and with true a missing prompt still throws. Writing always adds the true
    // flag.
    EXPECT_EQ(pj::decode<PromptDetails>(json::parse(R"({"success":true,"prompt":"x"})")).prompt, "x");
    try {
        pj::decode<PromptDetails>(json::parse(R"({"success":false,"prompt":"x"})"));
        FAIL();
    } catch (const platform::DecodingError& error) {
        EXPECT_EQ(error.debugDescription(), "Success flag is false");
    }
    EXPECT_THROW(pj::decode<PromptDetails>(json::parse(R"({"success":true})")), platform::DecodingError);
    EXPECT_EQ(json(PromptDetails { "p" }), json::parse(R"({"success":true,"prompt":"p"})"));
}

TEST(MentorInfo, MigratesLegacyRecords)
{
    // Common legacy record that each variant below copies and then extends or cuts.
    const auto base = json::parse(R"({"id":"old-1","title":"t","name":"Coach","avatarID":"av","firstName":"F",
        "lastName":"L","profileIdleLoop":"https://cdn.example/idle.mp4","jobTitle":"Job",
        "cache":{"directory":"old-1","version":2},"lastUsedTime":100.5})");

    auto full = base;
    full["voice"] = "alloy";
    full["originalVideoOnlineURL"] = "https://cdn.example/o.mp4";
    MentorInfo migrated(MentorInfo_Deprecated::fromJson(full));
    EXPECT_EQ(migrated.details.mentorId, "old-1");
    // The headline comes from "name", not from "title" or "jobTitle".
    EXPECT_EQ(migrated.details.headline, QString("Coach"));
    // The legacy record has no gender, and migration yields an empty string here, not an unset
    // value.
    EXPECT_EQ(migrated.details.gender, QString(""));
    // The original video's address takes precedence over profileIdleLoop.
    EXPECT_EQ(migrated.details.videoLoopUrl, QUrl("https://cdn.example/o.mp4"));
    EXPECT_FALSE(migrated.details.isBundled);
    ASSERT_TRUE(migrated.modelParameters);
    EXPECT_EQ(migrated.modelParameters->voices[0].externalID, "alloy");
    EXPECT_EQ(migrated.modelParameters->videos[0].originalVideoURL, QUrl("https://cdn.example/o.mp4"));
    EXPECT_EQ(migrated.modelParameters->videos[0].type, MentorModelParameters::Video::Type::hd);
    ASSERT_TRUE(migrated.cache);
    EXPECT_DOUBLE_EQ(referenceSeconds(*migrated.lastUsedTime), 100.5);

    // Without an original video address the voice alone produces no model parameters. This variant
    // also comes out as bundled, drops the stored cache and last-used time, and turns the preview
    // file name into a path under "Mentors/".
    auto voiceOnly = base;
    voiceOnly["voice"] = "alloy";
    voiceOnly["previewVideo"] = "clip.mp4";
    voiceOnly["bundleCacheVersion"] = 3;
    MentorInfo partial(MentorInfo_Deprecated::fromJson(voiceOnly));
    EXPECT_FALSE(partial.modelParameters);
    EXPECT_FALSE(partial.cache);
    EXPECT_FALSE(partial.lastUsedTime);
    EXPECT_EQ(partial.details.videoLoopUrl, QUrl("Mentors/clip.mp4"));
    EXPECT_TRUE(partial.details.isBundled);

    auto broken = base;
    // "title" is mandatory in the legacy layout even though the headline does not use it.
    broken.erase("title");
    EXPECT_THROW(MentorInfo_Deprecated::fromJson(broken), platform::DecodingError);
}

TEST(MentorInfo, DigitalTwinComparesOptionalUserIds)
{
    MentorInfo withUser(makeMentor("m", QString("u1")));
    MentorInfo withoutUser(makeMentor("n"));
    EXPECT_FALSE(withUser.isMyDigitalTwin(std::nullopt));
    // Two absent user ids count as equal, so a companion without one matches a caller without one.
    EXPECT_TRUE(withoutUser.isMyDigitalTwin(std::nullopt));
    EXPECT_TRUE(withUser.isMyDigitalTwin(QString("u1")));
    EXPECT_FALSE(withoutUser.isMyDigitalTwin(QString("u1")));
}

TEST(CompanionPaths, OnlyPlainTokensNameFolders)
{
    for (const char* good : { "abc", "A-1_b.c", "3f2504e0-4f89-11d3-9a0c-0305e82c3301" })
        EXPECT_TRUE(isValidCompanionIdentifier(good)) << good;
    // Percent signs are refused too, so an escaped slash such as "a%2Fb" cannot pass as a plain
    // name.
    for (const char* bad : { "", "..", ".hidden", "a/b", "a\\b", "a b", "a%2Fb", "é" })
        EXPECT_FALSE(isValidCompanionIdentifier(QString::fromUtf8(bad))) << bad;
    // This function escapes instead of refusing: "/" becomes %2F and "?" becomes %3F.
    EXPECT_EQ(companionPathSegment("a/b?c"), "a%2Fb%3Fc");
}

class DownloadedDataTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        // The environment belongs to the whole process, so the old value is kept for TearDown to
        // put back.
        m_oldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", path().toUtf8());
    }
    void TearDown() override { qputenv("XDG_CACHE_HOME", m_oldCache); }

    // The only video has just an original address, so it is both the preferred video and the
    // source of the download. The cache is written to disk at once, which is why this must run
    // after SetUp.
    std::shared_ptr<MentorInfo> companion(const QString& id, bool bundled)
    {
        auto info = std::make_shared<MentorInfo>(makeMentor(id, {}, bundled));
        MentorModelParameters parameters;
        MentorModelParameters::Video video;
        video.originalVideoURL = QUrl("https://cdn.example/v/clip.mp4");
        parameters.videos = { video };
        info->modelParameters = parameters;
        info->cache = catalog_test::writeFinishedCache(id);
        return info;
    }
    // QFile does not create missing folders, so the parent folder must exist before the call. The
    // file is closed when f goes out of scope, and so is complete before the caller checks it.
    static void writeFile(const QString& file)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

private:
    QByteArray m_oldCache;
};

TEST_F(DownloadedDataTest, RemovesVideoAndCleansCacheUnlessBundled)
{
    auto info = companion("m1", false);
    EXPECT_TRUE(info->cache->isValid());
    // Before the file exists the result is empty, not an error.
    EXPECT_FALSE(info->downloadedVideoURL());
    const QString video = info->videoFileLocation();
    EXPECT_TRUE(video.endsWith(".mp4"));
    EXPECT_TRUE(video.contains("/Mentors/m1/OriginalVideos/"));
    writeFile(video);
    EXPECT_EQ(info->downloadedVideoURL(), video);
    // Deletes the video and the cache folder, and also resets the in-memory cache to its initial
    // state so it no longer reports itself valid.
    info->removeDownloadedData();
    EXPECT_FALSE(QFile::exists(video));
    EXPECT_FALSE(QDir(info->cache->cacheURL).exists());
    EXPECT_FALSE(info->cache->isValid());
    EXPECT_EQ(info->cache->preparationState, AvatarCache::PreparationState::initial);

    auto bundled = companion("m2", true);
    writeFile(bundled->videoFileLocation());
    // For a bundled companion only the downloaded video goes.
    bundled->removeDownloadedData();
    EXPECT_FALSE(bundled->downloadedVideoURL());
    EXPECT_TRUE(bundled->cache->isValid()) << "a shipped cache is never cleaned";

    auto noParameters = companion("m3", false);
    // Without model parameters, asking for the downloaded video throws, yet removal must not let
    // that stop it from cleaning the cache.
    noParameters->modelParameters.reset();
    EXPECT_THROW(noParameters->downloadedVideoURL(), MentorInfo::DownloadError);
    noParameters->removeDownloadedData();
    EXPECT_FALSE(QDir(noParameters->cache->cacheURL).exists());
}

TEST_F(DownloadedDataTest, UnsafeIdentifiersNameNoFolder)
{
    auto info = companion("safe", false);
    // The id is changed only after the companion is built, because the helper uses it to write the
    // cache.
    info->details.mentorId = "../../escape";
    EXPECT_THROW(info->videoFileLocation(), platform::ErrorException);
    EXPECT_FALSE(QDir(path("escape")).exists());
    // Here a bad name is reported through the returned result, whereas videoFileLocation() throws.
    EXPECT_FALSE(AvatarCache::create("../outside").ok());
}

} // namespace
} // namespace kalvo
