/*
 * Runs the catalog loader's two requests against a local HTTP peer and checks the records or the
 * error that come back. A test puts JSON bodies on the peer, makes a loader pointed at it and runs
 * the returned task to its end. The peer is reset before each test, so a body that was not set is
 * answered with an error page and the list of requested paths starts empty. Errors are compared by
 * kind, and for a refused connection by the exception they carry as well.
 */
#include "CatalogPeer.h"
#include "KalvoCompanion/catalog/MentorDataLoader.h"
#include "platform/net/HttpError.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using kalvo::MentorDataLoader;
using testing_support::runTask;
using namespace kalvo::catalog_test;

namespace {

using Kind = MentorDataLoader::APIError::Kind;

class MentorDataLoaderTest : public ::testing::Test {
protected:
    // The peer is checked first because resetting it needs a running server.
    void SetUp() override
    {
        ASSERT_TRUE(catalogPeer().isRunning());
        resetCatalogPeer();
    }

    MentorDataLoader loader(MentorDataLoader::Environment environment = MentorDataLoader::Environment::prod)
    {
        return MentorDataLoader(environment, catalogPeer().url("/"));
    }

    // Turns the expected exception into a value. A load that succeeds gives nullopt, which equals
    // no kind, so the comparison in the caller fails; an exception of another type passes through
    // and fails the test.
    static std::optional<Kind> failureOf(QCoro::Task<kalvo::MentorInfoList> task)
    {
        try {
            runTask(std::move(task));
        } catch (const MentorDataLoader::APIError& error) {
            return error.kind();
        }
        return std::nullopt;
    }
};

// The two records cover both spellings of the id key, and the first has a key the loader does not
// know, which must not fail it.
const QByteArray kCompanionA = R"({"mentorId":"a","firstName":"Ada","lastName":"L","extra":1})";
const QByteArray kCompanionB = R"({"id":"b","firstName":"Bo","lastName":"M"})";

TEST_F(MentorDataLoaderTest, LoadsBothFilesInOrderWithDuplicatesAndFreshRecords)
{
    // A appears twice, and unknown keys stand beside the expected ones at the outer levels.
    setCatalogFile("mentors.json",
        R"({"other":true,"data":{"x":1,"searchMentors":{"total":3,"collection":[)" + kCompanionA + "," + kCompanionB
            + "," + kCompanionA + "]}}}");
    setCatalogFile("mentors_featured.json", "[" + kCompanionB + "]");

    auto all = loader();
    const auto mentors = runTask(all.loadMentors());
    ASSERT_EQ(mentors.size(), 3u);
    EXPECT_EQ(mentors[0]->details.mentorId, "a");
    EXPECT_EQ(mentors[1]->details.mentorId, "b"); // from "id"
    EXPECT_EQ(mentors[2]->details.mentorId, "a");
    // Compares pointers: the repeated entry becomes a second record, not a second reference to the
    // first.
    EXPECT_NE(mentors[0], mentors[2]);
    EXPECT_FALSE(mentors[0]->cache);
    EXPECT_FALSE(mentors[0]->lastUsedTime);
    EXPECT_FALSE(mentors[0]->isFavorite);
    EXPECT_FALSE(mentors[0]->modelParameters);

    // dev reads the same files as prod.
    auto dev = loader(MentorDataLoader::Environment::dev);
    const auto featured = runTask(dev.loadFeaturedMentors());
    ASSERT_EQ(featured.size(), 1u);
    EXPECT_EQ(featured[0]->details.firstName, "Bo");
    EXPECT_EQ(dev.fileURL("/cache/mentors.json"), all.fileURL("/cache/mentors.json"));

    // Two loads make two requests; asking for fileURL() adds none.
    EXPECT_EQ(requestedPaths(), (QStringList { "/cache/mentors.json", "/cache/mentors_featured.json" }));
}

// A collection that is present but empty is a valid catalog, unlike the missing or malformed ones
// below.
TEST_F(MentorDataLoaderTest, EmptyCollectionIsAnEmptyList)
{
    setCatalogFile("mentors.json", R"({"data":{"searchMentors":{"collection":[]}}})");
    auto catalog = loader();
    EXPECT_TRUE(runTask(catalog.loadMentors()).empty());
}

TEST_F(MentorDataLoaderTest, BodiesOfTheWrongShapeFailDecoding)
{
    // One body for each of the two files; an empty one is not set on the peer, which leaves the
    // 404 page.
    struct Case {
        const char* name;
        QByteArray mentors;
        QByteArray featured;
    };
    const Case cases[] = {
        { "error page (404: nothing set)", {}, {} },
        { "swapped shapes", "[" + kCompanionA + "]", R"({"data":{"searchMentors":{"collection":[]}}})" },
        { "element without firstName",
            R"({"data":{"searchMentors":{"collection":[)" + kCompanionA + R"(,{"mentorId":"c","lastName":"N"}]}}})",
            "[" + kCompanionA + R"(,{"mentorId":"c","lastName":"N"}])" },
        { "not JSON", "<html>", "\x01\x02" },
        { "collection not a list", R"({"data":{"searchMentors":{"collection":{}}}})", "{}" },
        // Whole catalogs before the NUL, which the parser alone takes for the end of the text.
        { "cut at a NUL byte",
            R"({"data":{"searchMentors":{"collection":[)" + kCompanionA + "]}}}" + QByteArray(1, '\0') + "tail",
            "[" + kCompanionB + "]" + QByteArray(1, '\0') + "[]" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a case with an empty body would be served the file of the case before.
        resetCatalogPeer();
        if (!c.mentors.isEmpty())
            setCatalogFile("mentors.json", c.mentors);
        if (!c.featured.isEmpty())
            setCatalogFile("mentors_featured.json", c.featured);
        auto catalog = loader();
        // The same loader serves both calls, so a failure in the first must not keep the second
        // from reporting its own.
        EXPECT_EQ(failureOf(catalog.loadMentors()), Kind::decodingFailed);
        EXPECT_EQ(failureOf(catalog.loadFeaturedMentors()), Kind::decodingFailed);
    }
}

TEST_F(MentorDataLoaderTest, UnreachableHostIsANetworkErrorCarryingTheCause)
{
    // The port is free again after close(), so connecting to it is refused at once.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    MentorDataLoader catalog(
        MentorDataLoader::Environment::prod, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    // Pass 0 loads the full list and pass 1 the featured one.
    for (int featured = 0; featured < 2; ++featured) {
        try {
            runTask(featured ? catalog.loadFeaturedMentors() : catalog.loadMentors());
            // A load that does not throw would otherwise skip the checks and pass.
            ADD_FAILURE() << "loaded from a closed port";
        } catch (const MentorDataLoader::APIError& error) {
            EXPECT_EQ(error.kind(), Kind::networkError);
            try {
                // The cause must be set, as rethrowing a null pointer is undefined; a cause of
                // another type escapes both handlers and fails the test.
                std::rethrow_exception(error.underlying());
            } catch (const platform::HttpError& cause) {
                EXPECT_EQ(cause.kind(), platform::HttpError::Kind::cannotConnect);
            }
        }
    }
}

} // namespace
