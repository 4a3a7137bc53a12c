/*
 * Checks file uploads and artifact streams of the manager against local peer processes instead of
 * real services. An upload runs in three steps: the backend hands out a slot, the bytes are PUT to
 * the storage address from that slot, and a completion call closes it. Tests steer the backend
 * peer with control() and respond(), run the manager's task to its end, then inspect the recorded
 * requests. Streams are drained into a list of events plus the error that ended them, so both can
 * be compared after the fact.
 */
#include "BackendPeerFixture.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"

#include <QFile>
#include <QNetworkAccessManager>

namespace kalvo::backend_test {
namespace {

using nlohmann::json;
using testing_support::runTask;
using Failure = MentorAPIManager::Failure;

// Holds a fresh manager per test, wired to the backend peer, and turns thrown failures and
// streamed events into plain values that a test can compare.
class TransfersTest : public BackendPeerTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first, because peerEnvironment() comes from that fixture.
        BackendPeerTest::SetUp();
        manager = std::make_unique<MentorAPIManager>(peerEnvironment());
    }
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // The QFile closes on return and flushes its buffer, so the caller gets the path of a
        // fully written file.
        return file.fileName();
    }
    static MentorInfoRef companion(const QString& id)
    {
        Mentor mentor;
        mentor.mentorId = id;
        return std::make_shared<MentorInfo>(mentor);
    }
    // Nothing returned means the upload went through. Only FailureError is turned into a value;
    // another exception type leaves the helper and fails the test.
    std::optional<Failure> uploadFailure(const QString& file)
    {
        try {
            runTask(manager->uploadFile(file));
        } catch (const MentorAPIManager::FailureError& error) {
            return error.failure;
        }
        return std::nullopt;
    }
    // Drains the stream: its events, and the error it ended with (null when it ended normally).
    static std::pair<std::vector<ArtifactResponse>, std::exception_ptr> drain(
        platform::Channel<ArtifactResponse> stream)
    {
        std::vector<ArtifactResponse> events;
        std::exception_ptr error;
        // The pointers into this frame stay valid because runTask() returns only when the task has
        // ended.
        runTask(collect(std::move(stream), &events, &error));
        return { events, error };
    }
    static QCoro::Task<> collect(
        platform::Channel<ArtifactResponse> stream, std::vector<ArtifactResponse>* events, std::exception_ptr* error)
    {
        // Events read before a failure stay in the list, so a test can check both what arrived and
        // how the stream broke off.
        try {
            while (auto event = co_await stream.next())
                events->push_back(*event);
        } catch (...) {
            *error = std::current_exception();
        }
    }

    std::unique_ptr<MentorAPIManager> manager;
};

// Runs uploads against a storage emulator that is started once and shared by the tests of this
// suite. The launcher prints the access signature after a marker, and blobURL() adds it to each
// address.
class AzuriteTest : public TransfersTest {
public:
    static void SetUpTestSuite()
    {
        s_storage = new testing_support::Peer(testing_support::Peer::peersDirectory() + "/azurite/launcher.py");
        // The signature can be cut out of the output only once its marker has been printed.
        ASSERT_TRUE(testing_support::waitUntil([] { return s_storage->output().contains("SAS "); }));
        const QByteArray output = s_storage->output();
        s_sas = QString::fromLatin1(output.mid(output.indexOf("SAS ") + 4).trimmed());
    }
    static void TearDownTestSuite()
    {
        delete s_storage;
        s_storage = nullptr;
    }

protected:
    static QString blobURL(const QString& blob)
    {
        // The blob name is added as plain text after toString(), so the placeholder {blob} keeps
        // its braces. With "upload-1" the path ends in /uploads/upload-1, followed by the
        // signature as the query.
        return s_storage->url("/devstoreaccount1/uploads/").toString() + blob + "?" + s_sas;
    }
    static inline testing_support::Peer* s_storage = nullptr;
    static inline QString s_sas;
};

TEST_F(AzuriteTest, UploadsThroughSlotStorageAndCompletion)
{
    // The pattern i * 7 runs through all 256 byte values before it repeats, so zero bytes and line
    // breaks are covered too. The 300 KiB make 307200 bytes.
    QByteArray bytes(300 * 1024, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    const QString file = writeFile("scan page 1.pdf", bytes);
    control("/__backend/storage", { { "base", blobURL("{blob}").toStdString() } });

    const QString uploadId = runTask(manager->uploadFile(file));
    EXPECT_EQ(uploadId, "upload-1") << "the slot's id, not the completion's url";

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["path"], "/v2/organizations/org-1/uploads");
    EXPECT_EQ(sent[1]["path"], "/v2/organizations/org-1/uploads/upload-1/complete");
    // Compares the raw strings, so even a different key order would fail here; the parsed
    // comparison below checks the content.
    EXPECT_EQ(sent[0]["body"], sent[1]["body"]) << "the same body bytes twice";
    EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()),
        json::parse(R"({"originalFileName":"scan page 1.pdf","organization_id":"org-1","token":"access-token-1"})"));

    // Reads the blob back straight from storage, without the manager, to prove that the bytes
    // arrived unchanged.
    QNetworkAccessManager network;
    const auto stored
        = runTask(platform::HttpClient(&network).send(platform::HttpRequest::get(QUrl(blobURL("upload-1")))));
    EXPECT_EQ(stored.statusCode, 200);
    EXPECT_EQ(stored.body, bytes);
}

TEST_F(AzuriteTest, StorageMustAnswer201)
{
    const QString file = writeFile("photo.png", "not really a png");
    control("/__backend/storage", { { "base", baseURL().toString().toStdString() + "blob/{blob}" } });
    // A 200 would count as success in many places, but the upload accepts only 201 from storage.
    // The peer plays the store here, which is why the PUT is among the two recorded requests.
    respond("PUT", "/blob/upload-1", { { "status", 200 }, { "body", "" } });
    EXPECT_EQ(uploadFailure(file), Failure::fileUploadFailed);
    EXPECT_EQ(requests().size(), 2u) << "no completion after a failed PUT";
}

// A store that closes on the body leaves the upload without a status; the store is then asked
// with the head alone, which a silent store leaves unanswered for up to ten seconds. A cancel
// meanwhile ends the upload at once, as cancelled rather than failed.
TEST_F(TransfersTest, ACancelWhileTheStoreIsAskedEndsTheUploadAsCancelled)
{
    const QString file = writeFile("photo.png", "not really a png");
    control("/__backend/storage", { { "base", baseURL().toString().toStdString() + "storage/silent/{blob}" } });
    platform::CancelToken token;
    auto uploading = manager->uploadFile(file, token);
    // Waits for the request that carries "Expect: 100-continue", the sign that the store is being
    // asked with the head alone. Cancelling earlier would test a different stage of the upload.
    const bool asked = testing_support::waitUntil([&] {
        for (const auto& request : requests()) {
            if (header(request, "expect") == "100-continue")
                return true;
        }
        return false;
    });
    // Cancels before the assertion, so that a failed wait doesn't leave the test with an upload
    // that nobody has told to stop.
    token.cancel();
    ASSERT_TRUE(asked) << "the store was not asked before the body";
    try {
        runTask(std::move(uploading));
        ADD_FAILURE() << "uploaded";
    } catch (const platform::HttpError& error) {
        EXPECT_EQ(error.kind(), platform::HttpError::Kind::cancelled) << error.what();
    }
    for (const auto& request : requests())
        EXPECT_EQ(request["path"].get<std::string>().find("/complete"), std::string::npos);
}

TEST_F(TransfersTest, RefusesBeforeAnyRequest)
{
    // The files exist, so the refusal comes from their type and not from a failed read.
    EXPECT_EQ(uploadFailure(writeFile("notes.txt", "text")), Failure::fileUploadStartFailed);
    EXPECT_EQ(uploadFailure(writeFile("photo.heic", "x")), Failure::fileUploadStartFailed);
    // From here on the file type is an accepted one, so the upload gets as far as the check of the
    // credentials. An incomplete sign-in and none at all give the same failure.
    credentials.value = FakeCredentials::signedIn(std::nullopt);
    EXPECT_EQ(uploadFailure(writeFile("a.jpg", "x")), Failure::misssingRequiredParameter);
    credentials.value.reset();
    EXPECT_EQ(uploadFailure(writeFile("b.jpg", "x")), Failure::misssingRequiredParameter);
    EXPECT_TRUE(requests().empty());
}

TEST_F(TransfersTest, SlotRefusals)
{
    const QString file = writeFile("a.jpeg", "x");
    // Each reply is good for one request, so the second upload meets the second refusal. With an
    // error text the caller gets a RequestError carrying it; without one, a decoding error.
    respond("POST", "/v2/organizations/org-1/uploads",
        { { "body", { { "success", false }, { "error", "Quota exceeded" } } }, { "times", 1 } });
    try {
        runTask(manager->uploadFile(file));
        FAIL();
    } catch (const RequestError& error) {
        EXPECT_EQ(error.description(), "Quota exceeded");
    }
    respond("POST", "/v2/organizations/org-1/uploads", { { "body", { { "success", false } } }, { "times", 1 } });
    try {
        runTask(manager->uploadFile(file));
        FAIL();
    } catch (const platform::HttpError& error) {
        EXPECT_EQ(error.decodingError()->debugDescription(), "Success is false");
    }
}

TEST_F(TransfersTest, ArtifactStreamAcrossChunksAndLineEndings)
{
    const auto [events, error] = drain(manager->streamArtifacts(companion("mentor-1"), "socket-7"));
    EXPECT_FALSE(error);
    // The pieces "Hel", "lo" and " world" add up to the full text that closes the stream.
    const std::vector<ArtifactResponse> expected { ArtifactResponse::token("Hel"), ArtifactResponse::token("lo"),
        ArtifactResponse::token(" world"), ArtifactResponse::fullText("Hello world") };
    EXPECT_EQ(events, expected) << "nothing after the completion line";
    const auto request = lastRequest();
    EXPECT_EQ(request["path"], "/v2/mentors/mentor-1/artifacts");
    EXPECT_EQ(json::parse(request["body"].get<std::string>()), json::parse(R"({"socket_id":"socket-7"})"));
    EXPECT_EQ(header(request, "authorization"), "Bearer access-token-1");
}

TEST_F(TransfersTest, ArtifactStreamEndings)
{
    struct Case {
        json reply;
        size_t events;
        const char* error; // "none", "decoding", "status"
    };
    // In the first case is_complete doesn't end the stream while is_chunk is set, so both events
    // arrive. In the second, the event already read is kept although a later line can't be
    // decoded. In the third, a 201 fails before its valid line is read.
    const Case cases[] = {
        { { { "chunks",
              { "data: {\"answer\":\"a\",\"is_chunk\":true,\"is_complete\":true}\r\n",
                  "data: {\"answer\":\"b\",\"is_chunk\":true}\n" } } },
            2, "none" },
        { { { "chunks", { "data: {\"answer\":\"a\",\"is_chunk\":true}\n\nevent: ping\n" } } }, 1, "decoding" },
        { { { "status", 201 }, { "body", "data: {\"answer\":\"a\",\"is_chunk\":true}\n" } }, 0, "status" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        // Clears what the previous case left on the peer, so its reply can't answer this one.
        control("/__backend/clear", json::object());
        respond("POST", "/v2/mentors/m/artifacts", c.reply);
        const auto [events, error] = drain(manager->streamArtifacts(companion("m"), "s"));
        EXPECT_EQ(events.size(), c.events);
        const std::string expected = c.error;
        // The type of the rethrown error decides which branch checks the case; without an error
        // the first comparison runs instead.
        try {
            if (error)
                std::rethrow_exception(error);
            EXPECT_EQ(expected, "none");
        } catch (const platform::HttpError& failure) {
            EXPECT_EQ(expected, "decoding");
            EXPECT_EQ(failure.kind(), platform::HttpError::Kind::decodingFailed);
        } catch (const platform::ErrorException& failure) {
            EXPECT_EQ(expected, "status");
            EXPECT_EQ(failure.error().domain, "");
            EXPECT_EQ(failure.error().code, 0);
        }
    }
    // Without credentials the stream ends with an error, not as an empty but normal one.
    credentials.value.reset();
    const auto [none, signedOut] = drain(manager->streamArtifacts(companion("m"), "s"));
    EXPECT_TRUE(signedOut);
}

} // namespace
} // namespace kalvo::backend_test
