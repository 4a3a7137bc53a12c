// Sharing files and the screen with the companion: uploads to the backend peer with their
// summaries over the session socket, the private JPEG copy, and the controller on its own.
#include "LiveSessionTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using namespace std::chrono_literals;
using testing_support::waitUntil;

// Uploads go to the backend peer, whose upload slots point at the peer's own storage path.
class PeerUploadEnvironment : public RecordingEnvironment {
public:
    backend_test::FakeCredentials credentials;
    std::unique_ptr<MentorAPIManager> manager;

    PeerUploadEnvironment()
    {
        credentials.value = backend_test::FakeCredentials::signedIn();
        MentorAPIManager::Environment environment;
        environment.baseURL = backend_test::PeerControl::baseURL();
        environment.credentials = &credentials;
        environment.builtInMentorsPath.clear();
        manager = std::make_unique<MentorAPIManager>(environment);
    }
    QCoro::Task<QString> uploadFile(QString path, platform::CancelToken token) override
    {
        uploads << path + (QFile::exists(path) ? "" : " (missing)");
        auto uploading = manager->uploadFile(path, token);
        co_return co_await std::move(uploading);
    }
};

TEST_F(WindowSessionTest, FilesForDiscussionReachTheUploadPeerAndTheirSummaryComesBack)
{
    using backend_test::PeerControl;
    auto uploader = std::make_shared<PeerUploadEnvironment>();
    uploader->socketFactory = environment->socketFactory;
    environment = uploader;
    controller.reset();
    controller = std::make_unique<LiveMentorViewController>(environment, session.get());
    controller->showMentor(mentor);
    PeerControl::resetPeer();
    PeerControl::control(
        "/__backend/storage", { { "base", PeerControl::baseURL().toString().toStdString() + "blob/{blob}" } });
    for (const char* blob : { "/blob/upload-1", "/blob/upload-2" })
        PeerControl::respond("PUT", blob, { { "status", 201 }, { "body", "" } });

    QTemporaryDir folder;
    auto write = [&](const QString& name, const QByteArray& format) {
        const QString path = folder.filePath(name);
        if (format.isEmpty()) {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write("notes");
        } else {
            QImage image(8, 8, QImage::Format_RGB32);
            image.fill(Qt::red);
            image.save(path, format.constData());
        }
        return path;
    };
    const QString bmp = write("photo.bmp", "BMP");
    const QString png = write("shot.png", "PNG");
    const QString text = write("notes.txt", {});

    // Nothing happens without a live session.
    environment->take();
    controller->sharing().uploadFileForDiscussion(png);
    EXPECT_TRUE(environment->effects.isEmpty());

    livePath = QStringLiteral("/live/odd");
    controller->startCompanionSession();
    ASSERT_TRUE(waitUntil([&] { return socketConnected(); }));
    // The backend answers each summary request on the session socket.
    sessionSocket()->socket()->on(QStringLiteral("received"), [this](const Json& data) {
        const Json& event = data.at(0);
        received.push_back(event);
        if (event.at("event") == "mentor.file-summarization")
            replay(Json::array({ Json { { "response_type", "file-summary" },
                { "payload",
                    { { "summary", "Summary of " + event.at("args").at(0).at("id").get<std::string>() } } } } }));
    });
    replay(Json::array({ Json { { "response_type", "socket-ready" }, { "is_ready", true } } }));
    ASSERT_TRUE(waitUntil([&] { return session->kalvoLiveAPIClient() != nullptr; }, 20s));
    environment->take();

    controller->sharing().uploadFileForDiscussion(bmp);
    controller->sharing().uploadFileForDiscussion(png);
    controller->sharing().uploadFileForDiscussion(text);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }, 20s));
    ASSERT_EQ(environment->uploads.size(), 2);
    // Other image kinds go up as a JPEG copy, which is gone afterwards; the chosen files stay.
    EXPECT_TRUE(environment->uploads[0].endsWith("/photo.jpg")) << environment->uploads[0].toStdString();
    EXPECT_NE(QFileInfo(environment->uploads[0]).absolutePath(), folder.path());
    EXPECT_FALSE(QFile::exists(environment->uploads[0]));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(environment->uploads[0]).absolutePath()));
    EXPECT_EQ(environment->uploads[1], png);
    EXPECT_TRUE(QFile::exists(bmp) && QFile::exists(png));
    EXPECT_EQ(environment->take(),
        QStringList {
            "alert:Unable to upload a file.|Please choose another file to discuss it with the mentor.|force=1" });

    // The peer gave out two slots, stored both files and completed both uploads.
    std::multiset<std::string> names, paths;
    for (const auto& request : PeerControl::requests()) {
        paths.insert(request.at("method").get<std::string>() + " " + request.at("path").get<std::string>());
        if (request.at("path") == "/v2/organizations/org-1/uploads")
            names.insert(Json::parse(request.at("body").get<std::string>()).at("originalFileName").get<std::string>());
    }
    EXPECT_EQ(names, (std::multiset<std::string> { "photo.jpg", "shot.png" }));
    for (const char* path :
        { "PUT /blob/upload-1", "PUT /blob/upload-2", "POST /v2/organizations/org-1/uploads/upload-1/complete",
            "POST /v2/organizations/org-1/uploads/upload-2/complete" })
        EXPECT_EQ(paths.count(path), 1u) << path;

    std::set<std::string> ids;
    for (const auto& event : received) {
        EXPECT_EQ(event.at("event"), "mentor.file-summarization");
        const auto& request = event.at("args").at(0);
        EXPECT_EQ(request.at("persona_id"), "m-1");
        EXPECT_EQ(request.at("socket_id"), sessionSocket()->socket()->sid()->toStdString());
        ids.insert(request.at("id").get<std::string>());
    }
    EXPECT_EQ(ids, (std::set<std::string> { "upload-1", "upload-2" }));
    // Each summary (the payload's JSON text) reaches the live conversation as its settings.
    const auto summaries = [&] {
        return linesStartingWith(livePeer, "RECV set_settings")
            .filter(R"(additional file containing information: {\"summary\":\"Summary of upload-)");
    };
    ASSERT_TRUE(waitUntil([&] { return summaries().size() == 2; }, 20s)) << lines(livePeer).join("\n").toStdString();
}

// The controller alone, in the window that only tells its activity: the share button starts and
// stops a screen capture, and the plus button's popover gets the activity (recorded in a session).
TEST(SharingController, SharesTheScreenAndOpensTheAttachmentsWithoutTheWindowsCore)
{
    auto environment = std::make_shared<RecordingEnvironment>();
    StubWindow window;
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    CompanionButtonsController buttons;
    SharingController sharing(environment, window, &session, buttons, {});

    sharing.toggleScreenSharing();
    buttons.isShareScreenSelected = true;
    sharing.toggleScreenSharing();
    ASSERT_TRUE(waitUntil([&] { return !buttons.isShareScreenSelected.value(); }));
    EXPECT_EQ(environment->take(), (QStringList { "capture:start", "capture:stop" }));
    // A stop told on the main thread clears the button there and then: a share started right
    // after it keeps the button on.
    for (const bool on : { true, false, true }) {
        buttons.isShareScreenSelected = on;
        sharing.toggleScreenSharing();
    }
    testing_support::waitUntil([] { return false; }, 100ms);
    EXPECT_TRUE(buttons.isShareScreenSelected.value()) << "the first share's stop cleared the second share's button";
    EXPECT_EQ(environment->take(), (QStringList { "capture:start", "capture:stop", "capture:start" }));

    sharing.showAttachments(nullptr);
    window.current = MentorViewController::Activity::talkingToMentor;
    sharing.showAttachments(nullptr);
    sharing.closeAttachmentsPopover();
    EXPECT_EQ(environment->take(), QStringList { "event:regular_session_upload_btn_clicked" });
    EXPECT_EQ(environment->quietEffects,
        (QStringList { "attachments:show idle", "attachments:show talkingToMentor", "attachments:close" }));

    // Without a live conversation nothing goes up and the spinners stay still.
    sharing.uploadFileForDiscussion(QStringLiteral("/nowhere/notes.pdf"));
    EXPECT_TRUE(environment->uploads.isEmpty());
}

} // namespace

// A picture converted for upload lies in a folder only the user can enter.
TEST(FileUploads, ConvertedPicturesStayPrivate)
{
    QTemporaryDir source;
    ASSERT_TRUE(source.isValid());
    QImage picture(8, 8, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    const QString png = source.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(picture.save(png));
    const QString jpeg = kalvo::SharingController::convertImageToJPEG(png);
    const QFileInfo folder(QFileInfo(jpeg).absolutePath());
    EXPECT_TRUE(QImage(jpeg).size() == QSize(8, 8));
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
        QFile::Permissions());
    QDir(folder.absoluteFilePath()).removeRecursively();
}
