/*
 * Drives MentorInfo::downloadVideo against a test HTTP peer and checks the states it reports, the
 * error that ends it and the files it leaves behind. A query string picks how the peer serves the
 * clip, a companion is built around that URL, and drain reads the returned channel to its end,
 * gathering the states and the final exception into one Outcome. The clips are made once and
 * shared, while cache and temporary folders are set per test before a download starts. Since
 * served puts the ordinary clip on the peer, a test that wants other bytes must replace them after
 * calling it.
 */
#include "CatalogPeer.h"
#include "KalvoCompanion/catalog/CompanionPaths.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Channel.h"
#include "platform/net/HttpError.h"
#include "testing/TempDir.h"
#include "testing/VideoFixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

using kalvo::MentorInfo;
using State = MentorInfo::VideoDownloadingState;
using namespace kalvo::catalog_test;
using testing_support::runTask;

namespace {

// A file that is missing or cannot be opened reads as empty, so comparing the result with a clip
// also fails when the file is absent.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because ASSERT_TRUE needs that; a failed open ends this helper only, and the
// calling test runs on with the failure recorded.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Clips made once for the test program, in a folder that outlives the tests.
struct Clips {
    QByteArray mp4; // ~100 KB, moov at the end as ffmpeg writes it
    QByteArray faststart; // the same with the moov first: its first 60 % still opens and decodes
    QString folder;

    static const Clips& get()
    {
        // Must be declared before the clips: their initializer takes its path, and statics are
        // destroyed in reverse order.
        static QTemporaryDir directory;
        static const Clips clips = [] {
            Clips made;
            made.folder = directory.path();
            const QString mp4 = made.folder + "/clip.mp4";
            const QString faststart = made.folder + "/faststart.mp4";
            // The second run copies the encoded stream and only moves the index, so both clips
            // hold the same video. If either run fails, both arrays stay empty, which SetUp
            // notices through mp4.
            if (testing_support::makeTestVideo(mp4, 3, QStringLiteral("320x240"))
                && testing_support::runFfmpeg({ "-i", mp4, "-c", "copy", "-movflags", "+faststart", faststart })) {
                made.mp4 = readAll(mp4);
                made.faststart = readAll(faststart);
            }
            return made;
        }();
        return clips;
    }
    // The first 60 % of the faststart clip: what a dropped connection leaves.
    static QByteArray cutFaststart() { return get().faststart.left(get().faststart.size() * 6 / 10); }
};

// What one download delivered until its channel ended. A null error means the channel closed
// normally; states seen before a failure are kept beside it.
struct Outcome {
    std::vector<State> states;
    std::exception_ptr error;

    // Folds a run of downloading states into one, since their number depends on timing. Started,
    // downloading, downloading, downloading becomes started, downloading. Other kinds are kept
    // even when repeated, so a second start would show up in a comparison.
    std::vector<State::Kind> kinds() const
    {
        std::vector<State::Kind> result;
        for (const auto& state : states) {
            if (result.empty() || result.back() != state.kind || state.kind != State::Kind::downloading)
                result.push_back(state.kind);
        }
        return result;
    }
};

// Channel and callback are taken by value so that they live in the coroutine frame across
// suspensions. The callback runs before the next state is asked for, which lets a test look at the
// disk or cancel in the middle of a download. An exception ends the loop but not the task: it is
// stored with the states already collected.
QCoro::Task<Outcome> drain(platform::Channel<State> channel, std::function<void(const State&)> onState = {})
{
    Outcome outcome;
    try {
        while (true) {
            auto next = channel.next();
            auto state = co_await std::move(next);
            // An empty optional marks the regular end of the channel.
            if (!state)
                break;
            outcome.states.push_back(*state);
            if (onState)
                onState(*state);
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

std::string describe(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    }
    return "no error";
}

// Rethrows the stored exception to test its type, and copies a match into the caller's storage
// because the caught reference ends with the handler. The returned pointer is into that storage,
// so it holds only as long as the storage does. No error or another type gives null and leaves the
// storage as it was.
template <class E> const E* errorAs(const std::exception_ptr& error, std::optional<E>& storage)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E& caught) {
        storage = caught;
        return &*storage;
    } catch (...) {
    }
    return nullptr;
}

class MentorVideoDownloadTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Clips::get().mp4.isEmpty()) << "ffmpeg did not make the clip";
        ASSERT_TRUE(catalogPeer().isRunning());
        resetCatalogPeer();
        // The environment belongs to the whole process, so the former values are kept for TearDown
        // to put back.
        m_oldCache = qgetenv("XDG_CACHE_HOME");
        m_oldTemp = qgetenv("TMPDIR");
        // A fresh cache for each test matters because many of them use the same companion id and
        // URL: a clip kept by one would otherwise be found as already downloaded by the next.
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
        QDir().mkpath(path("tmp"));
        qputenv("TMPDIR", path("tmp").toUtf8());
    }
    void TearDown() override
    {
        qputenv("XDG_CACHE_HOME", m_oldCache);
        qputenv("TMPDIR", m_oldTemp);
    }

    // Without a URL the companion still gets model parameters, but with an empty video list.
    static std::shared_ptr<MentorInfo> companion(const QString& id, std::optional<QUrl> videoURL)
    {
        kalvo::Mentor details;
        details.mentorId = id;
        details.firstName = "F";
        auto info = std::make_shared<MentorInfo>(details);
        kalvo::MentorModelParameters parameters;
        if (videoURL) {
            kalvo::MentorModelParameters::Video video;
            video.originalVideoURL = *videoURL;
            parameters.videos = { video };
        }
        info->modelParameters = parameters;
        return info;
    }

    // Puts the ordinary clip on the peer and returns companion m1 pointing at it. The query
    // travels in the URL and selects the peer's behaviour for this download.
    std::shared_ptr<MentorInfo> served(const QString& query = {})
    {
        setVideo("clip.mp4", Clips::get().mp4);
        QUrl url = catalogPeer().url("/videos/clip.mp4");
        url.setQuery(query);
        return companion("m1", url);
    }

    static QString temporaryFolder() { return kalvo::userCachesDirectory() + "/DefaultVideos"; }
    // Hidden and System are asked for so that dot files and links to missing targets are listed
    // too; a plain listing would pass over them. A folder that does not exist also gives an empty
    // list.
    static QStringList temporaryFiles()
    {
        return QDir(temporaryFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    // Null unless the download ended in a platform error. The result points into the storage, so a
    // later call with the same storage replaces what it shows.
    static const platform::Error* fileError(const Outcome& outcome, std::optional<platform::ErrorException>& storage)
    {
        return errorAs(outcome.error, storage) ? &storage->error() : nullptr;
    }

private:
    QByteArray m_oldCache;
    QByteArray m_oldTemp;
};

TEST_F(MentorVideoDownloadTest, DownloadsWithProgressOverAStaleTemporaryThenReusesWithoutARequest)
{
    auto info = served();
    const QString destination = info->videoFileURL();
    // A leftover of an interrupted run must not end up in front of the new bytes.
    QDir().mkpath(temporaryFolder());
    // The leftover carries the destination's file name, the name under which the download writes
    // its temporary file.
    writeAll(temporaryFolder() + "/" + QFileInfo(destination).fileName(), "stale bytes");

    const Outcome first = runTask(drain(info->downloadVideo()));
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.kinds(), (std::vector { State::Kind::downloadingStarted, State::Kind::downloading }));
    double last = 0;
    for (const auto& state : first.states) {
        if (state.kind != State::Kind::downloading)
            continue;
        // Strictly greater, starting from 0: the first report must already show progress, and no
        // fraction may be reported twice.
        EXPECT_GT(state.fraction, last);
        EXPECT_LE(state.fraction, 1.0);
        EXPECT_EQ(state.expectedBytes, Clips::get().mp4.size());
        last = state.fraction;
    }
    EXPECT_GT(last, 0.0);
    EXPECT_EQ(readAll(destination), Clips::get().mp4);
    EXPECT_EQ(info->downloadedVideoURL(), destination);
    EXPECT_TRUE(temporaryFiles().isEmpty());

    const Outcome second = runTask(drain(info->downloadVideo()));
    ASSERT_FALSE(second.error);
    EXPECT_EQ(second.kinds(), (std::vector { State::Kind::alreadyDownloaded }));
    // Two downloads but one request: the second was answered from the file on disk.
    EXPECT_EQ(requestedPaths().count("/videos/clip.mp4"), 1);
}

TEST_F(MentorVideoDownloadTest, WithoutALengthProgressCountsBytes)
{
    // A chunked reply announces no length, so a fraction cannot be worked out. It must stay 0
    // while the byte count grows with each report.
    auto info = served("chunked=1");
    const Outcome outcome = runTask(drain(info->downloadVideo()));
    ASSERT_FALSE(outcome.error);
    qint64 received = 0;
    int reports = 0;
    for (const auto& state : outcome.states) {
        if (state.kind != State::Kind::downloading)
            continue;
        ++reports;
        EXPECT_TRUE(state.isIndeterminate());
        EXPECT_EQ(state.fraction, 0.0);
        EXPECT_GT(state.bytesReceived, received);
        received = state.bytesReceived;
    }
    EXPECT_GE(reports, 1);
    EXPECT_LT(reports, 100) << "reports come by blocks of bytes, not per arrival";
    EXPECT_EQ(readAll(info->videoFileURL()), Clips::get().mp4);
}

TEST_F(MentorVideoDownloadTest, ADamagedVideoInPlaceIsReplaced)
{
    auto info = served();
    // This clip has its index at the end, so the first half cannot be opened. A check that the
    // file merely exists would report alreadyDownloaded here; the state expected first is
    // downloadingStarted.
    writeAll(info->videoFileURL(), Clips::get().mp4.left(Clips::get().mp4.size() / 2));
    const Outcome outcome = runTask(drain(info->downloadVideo()));
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.kinds().front(), State::Kind::downloadingStarted);
    EXPECT_EQ(readAll(info->videoFileURL()), Clips::get().mp4);
}

// Each case must end in its own error and leave both the temporary and the destination folder
// empty. All cases share companion m1 and thus one destination, so each also depends on the one
// before having left nothing there.
TEST_F(MentorVideoDownloadTest, FailedDownloadsKeepNoFile)
{
    using HttpKind = platform::HttpError::Kind;
    QByteArray garbage(50'000, '\0');
    for (auto& byte : garbage)
        byte = char(QRandomGenerator::global()->generate());
    struct Case {
        const char* name;
        QString query;
        QByteArray body;
        std::optional<HttpKind> httpError; // else DownloadError notReadableFile
        // Stays 0 for the connection closed mid-body, where the transport error is expected to
        // carry no status. It is not looked at when httpError is empty.
        int status = 0;
    };
    // The cases without an HTTP error arrive whole as far as HTTP can tell, so only the check of
    // the file can refuse them. Dropping the last 2000 bytes of the ordinary clip damages the
    // index at its end. The large frame has 144 million pixels and must be refused as unreadable
    // as well.
    const Case cases[] = {
        { "not found", "status=404", {}, HttpKind::unacceptableStatus, 404 },
        { "server error", "status=500", {}, HttpKind::unacceptableStatus, 500 },
        { "connection closed mid-body", QStringLiteral("truncate=%1").arg(Clips::get().mp4.size() / 2), {},
            HttpKind::transport },
        { "garbage with status 200", {}, garbage, std::nullopt },
        { "a complete but cut clip", {}, Clips::get().mp4.left(Clips::get().mp4.size() - 2000), std::nullopt },
        // Sent whole with its own length: only its decoded length against the container's tells.
        { "a clip cut at 60 % whose first frames decode", {}, Clips::cutFaststart(), std::nullopt },
        { "a 12000 x 12000 frame", {},
            readAll(QStringLiteral(KALVO_SOURCE_DIR "/platform/media/tests/fixtures/vp9_12000x12000.webm")),
            std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = served(c.query);
        // Replaces the clip that served has just put up; an empty body keeps it.
        if (!c.body.isEmpty())
            setVideo("clip.mp4", c.body);
        const Outcome outcome = runTask(drain(info->downloadVideo()));
        std::optional<platform::HttpError> http;
        std::optional<MentorInfo::DownloadError> download;
        if (c.httpError) {
            ASSERT_TRUE(errorAs(outcome.error, http));
            EXPECT_EQ(http->kind(), *c.httpError);
            EXPECT_EQ(http->statusCode(), c.status);
        } else {
            ASSERT_TRUE(errorAs(outcome.error, download));
            EXPECT_EQ(download->failure, MentorInfo::DownloadErrors::notReadableFile);
        }
        EXPECT_FALSE(info->downloadedVideoURL());
        EXPECT_TRUE(temporaryFiles().isEmpty());
        // Lists the whole destination folder, so a file left under some other name is caught too.
        EXPECT_TRUE(QDir(QFileInfo(info->videoFileURL()).path()).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(MentorVideoDownloadTest, WithoutALengthOnlyAClosingChunkEndsTheVideo)
{
    // These first 60 % still open and decode, so a check that only tries the first frames would
    // accept them.
    const qsizetype cut = Clips::cutFaststart().size();
    struct Case {
        const char* name;
        QString query;
        bool chunked;
    };
    for (const auto& c : { Case { "connection closed, no length, no chunks", QStringLiteral("cut=%1").arg(cut), false },
             Case { "chunked, connection closed before the closing chunk", QStringLiteral("cut=%1&chunked=1").arg(cut),
                 true } }) {
        SCOPED_TRACE(c.name);
        auto info = served(c.query);
        // The faststart clip is needed here: the ordinary one, cut at the same place, would lack
        // its index and fail for that reason alone.
        setVideo("clip.mp4", Clips::get().faststart);
        const Outcome outcome = runTask(drain(info->downloadVideo()));
        std::optional<platform::HttpError> http;
        std::optional<MentorInfo::DownloadError> download;
        if (errorAs(outcome.error, http)) {
            EXPECT_EQ(http->kind(), platform::HttpError::Kind::transport);
        } else {
            // Qt finishes a chunked reply as complete when it notices the closed connection
            // before its error (a matter of timing): then the file check refuses the cut video.
            ASSERT_TRUE(c.chunked && errorAs(outcome.error, download)) << "neither a transport nor a file error";
            EXPECT_EQ(download->failure, MentorInfo::DownloadErrors::notReadableFile);
        }
        EXPECT_FALSE(info->downloadedVideoURL()) << "a cut video is never kept";
        EXPECT_TRUE(temporaryFiles().isEmpty());
    }
    // The whole clip, chunked and closed by its last chunk, is kept.
    auto info = served(QStringLiteral("chunked=1"));
    // The counterpart to the cases above: the same missing length with a proper end must succeed,
    // so a download that refused all replies without a length would fail here.
    setVideo("clip.mp4", Clips::get().faststart);
    const Outcome outcome = runTask(drain(info->downloadVideo()));
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(readAll(info->videoFileURL()), Clips::get().faststart);
}

TEST_F(MentorVideoDownloadTest, DownloadsAreBoundedBySizeAndFreeSpace)
{
    auto info = served();
    std::optional<platform::ErrorException> failure;

    // An endless body stops at the bound, having written no more than it.
    QUrl endless = catalogPeer().url("/videos/clip.mp4");
    endless.setQuery("endless=1");
    info = companion("endless", endless);
    qint64 largest = 0;
    // The bound of 1 << 20 is 1,048,576 bytes. The callback records the largest count reported,
    // which must not pass it even though the body has no end. The wait is limited to 60 seconds,
    // so a download that never stops fails the test.
    Outcome outcome = runTask(drain(info->downloadVideo(platform::CancelToken(), nullptr, nullptr, 1 << 20),
                                  [&](const State& state) { largest = std::max(largest, state.bytesReceived); }),
        std::chrono::seconds(60));
    ASSERT_TRUE(fileError(outcome, failure));
    // In these tests code 5 is the refusal for size and code 6 the one for lack of space.
    EXPECT_EQ(failure->error().code, 5) << failure->error().message.toStdString();
    EXPECT_LE(largest, 1 << 20);
    EXPECT_FALSE(info->downloadedVideoURL());
    EXPECT_TRUE(temporaryFiles().isEmpty());

    // An announced length beyond the bound (2 GiB by default) or beyond the free space is refused
    // before anything is written.
    struct Case {
        const char* name;
        qint64 announced;
        qint64 bound;
        int code;
    };
    // The first length is 2,147,483,649 bytes, a single byte past the default bound. The second is
    // 2 to the power of 60 with the largest possible bound, so the size check cannot refuse it and
    // the free space check has to.
    for (const auto& c :
        { Case { "over the default bound", (qint64(2) << 30) + 1, MentorInfo::defaultMaximumVideoBytes, 5 },
            Case { "over the free space", qint64(1) << 60, std::numeric_limits<qint64>::max(), 6 } }) {
        SCOPED_TRACE(c.name);
        QUrl url = catalogPeer().url("/videos/clip.mp4");
        url.setQuery(QStringLiteral("length=%1").arg(c.announced));
        info = companion(QStringLiteral("announced%1").arg(c.code), url);
        outcome = runTask(drain(info->downloadVideo(platform::CancelToken(), nullptr, nullptr, c.bound)));
        ASSERT_TRUE(fileError(outcome, failure));
        EXPECT_EQ(failure->error().code, c.code) << failure->error().message.toStdString();
        // Not even downloadingStarted may be reported, as the announced length is judged first.
        EXPECT_TRUE(outcome.states.empty()) << "the download never started";
        EXPECT_TRUE(temporaryFiles().isEmpty());
    }
}

// This process's peak resident memory from now on (the kernel's record is reset; where it cannot
// be, the samples taken meanwhile stand in for it).
class PeakMemory {
public:
    PeakMemory()
    {
        // On Linux, writing 5 here resets the VmHWM high-water mark. Where the file cannot be
        // opened, growth ignores that mark and uses the samples alone, since an old peak would be
        // counted as new.
        QFile reset("/proc/self/clear_refs");
        m_resettable = reset.open(QIODevice::WriteOnly) && reset.write("5") == 1;
        m_start = kilobytes("VmRSS:");
    }
    void sample() { m_sampled = std::max(m_sampled, kilobytes("VmRSS:")); }
    // Kilobytes past the resident size at the start.
    qint64 growth() const { return std::max(m_sampled, m_resettable ? kilobytes("VmHWM:") : 0) - m_start; }

private:
    // Picks one number out of lines such as "VmRSS:    12345 kB": the field name is cut off, the
    // rest trimmed, and the first word, 12345, converted. The field must include its colon. A
    // missing file or field gives 0.
    static qint64 kilobytes(const QByteArray& field)
    {
        QFile status("/proc/self/status");
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
        }
        return 0;
    }

    bool m_resettable = false;
    qint64 m_start = 0;
    qint64 m_sampled = 0;
};

// Reads the channels one after another, so a later one stays unread until those before it have
// ended. The outcomes keep the order of the channels, which is what lets the test compare
// outcomes[i] with cases[i].
QCoro::Task<std::vector<Outcome>> drainAll(std::vector<platform::Channel<State>> channels)
{
    std::vector<Outcome> outcomes;
    for (auto& channel : channels)
        outcomes.push_back(co_await drain(channel));
    co_return outcomes;
}

// The bound holds whatever the timing: several downloads at once, over and over, while the main
// loop keeps stalling as on a loaded machine (the network thread runs on meanwhile). An endless
// body or an announced length past the bound must end in its refusal without the process taking
// more than a few buffers' worth of memory.
TEST_F(MentorVideoDownloadTest, BoundsHoldForDownloadsAtOnceBesideAStallingMainLoop)
{
    // Called only to put the clip on the peer; the companion it returns is dropped.
    served();
    PeakMemory peak;
    QTimer stall;
    QObject::connect(&stall, &QTimer::timeout, [&] {
        QElapsedTimer busy;
        busy.start();
        // Spins for 20 ms on a 25 ms timer, so the main loop is blocked about four fifths of the
        // time. Data that arrives meanwhile would pile up in memory if the download did not hold
        // it back. The sample is taken right after the stall, when such a pile would be largest.
        while (busy.elapsed() < 20) { }
        peak.sample();
    });
    stall.start(25);
    struct Case {
        const char* name;
        QString query;
        qint64 bound;
        int code;
    };
    const Case cases[] = {
        { "an endless body", "endless=1", 1 << 20, 5 },
        { "another endless body", "endless=1", 4 << 20, 5 },
        { "2 GiB + 1 announced", QStringLiteral("length=%1").arg((qint64(2) << 30) + 1),
            MentorInfo::defaultMaximumVideoBytes, 5 },
        { "more announced than the disk holds", QStringLiteral("length=%1").arg(qint64(1) << 60),
            std::numeric_limits<qint64>::max(), 6 },
    };
    // Six rounds of four downloads repeat the race between network thread and main loop 24 times.
    for (int round = 0; round < 6; ++round) {
        std::vector<std::shared_ptr<MentorInfo>> companions;
        std::vector<platform::Channel<State>> channels;
        for (const auto& c : cases) {
            QUrl url = catalogPeer().url("/videos/clip.mp4");
            url.setQuery(c.query);
            // Round and position make each id unique, such as bounded2-3, so downloads running
            // together do not share a destination.
            companions.push_back(companion(QStringLiteral("bounded%1-%2").arg(round).arg(channels.size()), url));
            // All four downloads are requested before the first channel is read. The companions
            // are held in their own vector because the checks after draining still ask them for
            // their file.
            channels.push_back(companions.back()->downloadVideo(platform::CancelToken(), nullptr, nullptr, c.bound));
        }
        const auto outcomes = runTask(drainAll(std::move(channels)), std::chrono::seconds(120));
        for (size_t i = 0; i < outcomes.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            std::optional<platform::ErrorException> failure;
            ASSERT_TRUE(fileError(outcomes[i], failure)) << "round " << round << ": " << describe(outcomes[i].error);
            EXPECT_EQ(failure->error().code, cases[i].code) << failure->error().message.toStdString();
            EXPECT_FALSE(companions[i]->downloadedVideoURL());
        }
        EXPECT_TRUE(temporaryFiles().isEmpty());
    }
    stall.stop();
    peak.sample();
    // The limit is 96 MiB for the whole process over all rounds, far below the 2 GiB announced in
    // one of the cases.
    EXPECT_LT(peak.growth(), 96 * 1024) << "kilobytes more at the peak than at the start";
}

TEST_F(MentorVideoDownloadTest, TheTemporaryFolderIsPrivateAndLinksPlantedInItAreNotFollowed)
{
    auto info = served("delay=20");
    const QString name = QFileInfo(info->videoFileURL()).fileName();
    // Where downloads used to go, in the shared temporary folder, and in our own folder: links to
    // files another user would like written.
    QDir().mkpath(path("tmp/DefaultVideos"));
    // The target does not exist, so a writer that followed the link would create it, and the
    // victim folder would no longer be empty.
    ASSERT_TRUE(QFile::link(path("victim/shared.mp4"), path("tmp/DefaultVideos/") + name));
    QDir().mkpath(temporaryFolder());
    ASSERT_TRUE(QFile::link(path("victim/own.mp4"), temporaryFolder() + "/" + name));
    // The folder has to exist: without it, writing through a link would fail for want of a
    // directory, and the check for an empty folder would prove nothing.
    QDir().mkpath(path("victim"));

    QFileDevice::Permissions folderPermissions, filePermissions;
    bool looked = false;
    const Outcome outcome = runTask(drain(info->downloadVideo(), [&](const State& state) {
        // Looks once, at the first progress report, because the temporary file is gone when the
        // download has finished.
        if (state.kind != State::Kind::downloading || looked)
            return;
        looked = true;
        folderPermissions = QFileInfo(temporaryFolder()).permissions();
        filePermissions = QFileInfo(temporaryFolder() + "/" + name).permissions();
    }));
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(readAll(info->videoFileURL()), Clips::get().mp4);
    EXPECT_TRUE(QDir(path("victim")).isEmpty()) << "written through a planted link";
    // The mask drops Qt's owner bits (0x7000) and keeps those for user, group and others. The
    // folder must come out as exactly 0x0700 and the file as 0x0600, so a single permission for
    // group or others fails the comparison.
    EXPECT_EQ(folderPermissions & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    EXPECT_EQ(filePermissions & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);

    // Our folder replaced by a link: refused, the linked folder untouched.
    ASSERT_TRUE(QDir(temporaryFolder()).removeRecursively());
    ASSERT_TRUE(QFile::link(path("victim"), temporaryFolder()));
    // With the finished video still in place the next call would report alreadyDownloaded and
    // never reach the linked folder.
    QFile::remove(info->videoFileURL());
    const Outcome refused = runTask(drain(info->downloadVideo()));
    std::optional<platform::ErrorException> failure;
    ASSERT_TRUE(fileError(refused, failure));
    // Code 4 is the refusal expected for a temporary folder that is a link.
    EXPECT_EQ(failure->error().code, 4);
    EXPECT_TRUE(QDir(path("victim")).isEmpty());
    EXPECT_FALSE(info->downloadedVideoURL());
}

TEST_F(MentorVideoDownloadTest, CancellingAbortsAndLeavesNothing)
{
    auto info = served("delay=20");
    platform::CancelToken token;
    const Outcome outcome = runTask(drain(info->downloadVideo(token), [&](const State& state) {
        // Cancels only once bytes have been reported, when there is a temporary file to clean up.
        // Cancelling at downloadingStarted could end the download before one exists.
        if (state.kind == State::Kind::downloading)
            token.cancel();
    }));
    std::optional<platform::CancellationError> cancelled;
    EXPECT_TRUE(errorAs(outcome.error, cancelled));
    EXPECT_FALSE(info->downloadedVideoURL());
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

TEST_F(MentorVideoDownloadTest, CompanionsThatNameNoFileFailAtOnce)
{
    std::optional<MentorInfo::DownloadError> download;
    std::optional<platform::HttpError> http;

    auto noVideo = companion("novideo", std::nullopt);
    Outcome outcome = runTask(drain(noVideo->downloadVideo()));
    ASSERT_TRUE(errorAs(outcome.error, download));
    EXPECT_EQ(download->failure, MentorInfo::DownloadErrors::destinationDirectoryNotFound);
    // The companion's folder is created even though there is no video to name a file after.
    EXPECT_TRUE(QDir(kalvo::userCachesDirectory() + "/Mentors/novideo/OriginalVideos").exists());

    // Below the Mentors folder this id would lead to Mentors/../escape, which is escape in the
    // cache folder itself. The checks look there and directly under the test's cache root. The URL
    // is a working one, so the id alone must cause the failure.
    auto escaping = companion("../escape", catalogPeer().url("/videos/clip.mp4"));
    outcome = runTask(drain(escaping->downloadVideo()));
    ASSERT_TRUE(errorAs(outcome.error, download));
    EXPECT_EQ(download->failure, MentorInfo::DownloadErrors::destinationDirectoryNotFound);
    EXPECT_FALSE(QDir(kalvo::userCachesDirectory() + "/escape").exists());
    EXPECT_FALSE(QDir(path("cache/escape")).exists());

    // A video address that is not on the web is never opened.
    writeAll(path("local.mp4"), Clips::get().mp4);
    // The file is a valid clip that exists, which leaves the kind of address as the only ground
    // for refusal.
    auto local = companion("local", QUrl::fromLocalFile(path("local.mp4")));
    outcome = runTask(drain(local->downloadVideo()));
    ASSERT_TRUE(errorAs(outcome.error, http));
    EXPECT_EQ(http->kind(), platform::HttpError::Kind::invalidURL);

    // The file name is the MD5 of the whole URL in hex, a dot and the extension. This URL has no
    // extension, so the name ends in the bare dot.
    EXPECT_TRUE(
        companion("bare", QUrl("https://cdn.example/v/clip"))
            ->videoFileURL()
            .endsWith("/OriginalVideos/"
                + QCryptographicHash::hash("https://cdn.example/v/clip", QCryptographicHash::Md5).toHex() + "."));
    // None of the companions above reached the peer, not even the one whose URL it could have
    // served.
    EXPECT_TRUE(requestedPaths().isEmpty());
}

TEST_F(MentorVideoDownloadTest, OnlyTheExpectedContainersCountAsVideo)
{
    const QString folder = Clips::get().folder;
    // The mkv holds the same stream in another accepted container. The avi below is encoded anew
    // as mpeg4, so it differs in both container and codec and must be refused.
    ASSERT_TRUE(testing_support::runFfmpeg({ "-i", folder + "/clip.mp4", "-c", "copy", folder + "/clip.mkv" }));
    ASSERT_TRUE(testing_support::runFfmpeg({ "-i", folder + "/clip.mp4", "-c:v", "mpeg4", folder + "/clip.avi" }));
    writeAll(path("empty.mp4"), {});
    struct Case {
        QString file;
        bool valid;
    };
    for (const auto& [file, valid] : { Case { folder + "/clip.mp4", true }, Case { folder + "/clip.mkv", true },
             Case { folder + "/clip.avi", false }, Case { path("empty.mp4"), false },
             Case { path("missing.mp4"), false } }) {
        EXPECT_EQ(MentorInfo::isValidVideo(file), valid) << file.toStdString();
    }
    writeAll(path("bad.mp4"), "not a video");
    // Both calls throw for the same file; the second argument decides whether it is also deleted.
    // The call with false has to come first, as the one with true removes the file.
    EXPECT_THROW(MentorInfo::validateVideo(path("bad.mp4"), false), MentorInfo::DownloadError);
    EXPECT_TRUE(QFile::exists(path("bad.mp4")));
    EXPECT_THROW(MentorInfo::validateVideo(path("bad.mp4"), true), MentorInfo::DownloadError);
    EXPECT_FALSE(QFile::exists(path("bad.mp4")));
}

} // namespace
