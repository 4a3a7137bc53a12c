// The companion video on disk: reuse of a valid file, and the download with progress.
#include "CompanionPaths.h"
#include "CompanionVideoCheck.h"
#include "MentorInfo.h"
#include "platform/core/Async.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Channel.h"
#include "platform/core/Logger.h"
#include "platform/core/SerialQueueAwaitable.h"
#include "platform/media/VideoFileValidator.h"
#include "platform/net/BoundedGet.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kalvo {

namespace {

using State = MentorInfo::VideoDownloadingState;
using platform::HttpError;

// Reports of a download without an announced length come after this many new bytes.
constexpr qint64 indeterminateReportBytes = 64 * 1024;
// What the transfer may hold in memory ahead of the file.
constexpr qint64 readBufferBytes = 1024 * 1024;
// The file is written in pieces of at most this size.
constexpr qint64 pieceBytes = 256 * 1024;
// Without a byte for this long the transfer fails as timed out.
constexpr int inactivityTimeoutMs = 60'000;
// The head must come within this time of the request, however its bytes trickle.
constexpr int headTimeoutMs = 60'000;

void printLine(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

// Deletes a file when the scope ends, unless released.
class FileRemover {
public:
    explicit FileRemover(QString path)
        : m_path(std::move(path))
    {
    }
    ~FileRemover()
    {
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;

private:
    QString m_path;
};

platform::ErrorException fileError(int code, const QString& message)
{
    return platform::ErrorException({ QStringLiteral("kalvo.catalog.download"), code, message });
}

// The transfer's failure after it finished, or nothing.
std::exception_ptr transferFailure(const platform::BoundedGet& transfer, const platform::CancelToken& token)
{
    if (token.isCancelled())
        return std::make_exception_ptr(platform::CancellationError());
    if (transfer.failure())
        return std::make_exception_ptr(*transfer.failure());
    return nullptr;
}

const platform::Logger& logger()
{
    static const platform::Logger instance("MentorInfo");
    return instance;
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Waits until the transfer changes: its head, body bytes, or its end.
QCoro::Task<> waitForProgress(platform::BoundedGet* transfer, platform::CancelToken token)
{
    auto waiting = platform::waitForSignal(transfer, &platform::BoundedGet::progressed, token);
    co_await std::move(waiting);
}

// Bytes free for this user in the file system that holds `folder`; -1 when unknown.
qint64 availableBytes(const QString& folder)
{
    struct statvfs status { };
    if (::statvfs(QFile::encodeName(folder).constData(), &status) != 0)
        return -1;
    return qint64(status.f_bavail) * qint64(status.f_frsize);
}

// Creates `path` for writing, only if nothing is there (a link planted there is not followed),
// readable by the user alone.
int createExclusively(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // A leftover of an interrupted run (or a link in its place) goes first; it is never written through.
    if (::unlink(encoded.constData()) != 0 && errno != ENOENT)
        return -1;
    return ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The whole-file check on a thread of its own: decoding a long video takes seconds. False, with
// the reason logged, when the file is no whole companion video.
QCoro::Task<bool> isValidVideoInBackground(QString path, platform::CancelToken token)
{
    auto queue = std::make_shared<platform::SerialQueue>("com.orbisk.VideoCheck");
    auto checking = platform::runOn(*queue, [path, token] {
        auto options = companionVideoCheckOptions();
        options.isCancelled = [token] { return token.isCancelled(); };
        return platform::VideoFileValidator::validate(path, options);
    });
    const auto result = co_await std::move(checking);
    token.checkCancelled();
    if (!result)
        logger().logError(QStringLiteral("Not a whole companion video: ") + result.error().message);
    co_return result.ok();
}

// The refusal of a head that allows no download: an error status, or an announced length beyond
// the bound or beyond the free space of `folders`.
std::exception_ptr refusalOf(const platform::BoundedGet& transfer, qint64 maximumBytes, const QStringList& folders)
{
    const int status = transfer.statusCode();
    // An error page is no video.
    if (status < 200 || status >= 300)
        return std::make_exception_ptr(HttpError(
            HttpError::Kind::unacceptableStatus, QStringLiteral("The video server answered %1.").arg(status), status));
    const qint64 expected = transfer.contentLength();
    if (expected > maximumBytes)
        return std::make_exception_ptr(fileError(5,
            QStringLiteral("The video is %1 bytes, more than the %2 a companion video may be.")
                .arg(expected)
                .arg(maximumBytes)));
    for (const QString& target : folders) {
        const qint64 available = availableBytes(target);
        if (expected > 0 && available >= 0 && expected > available)
            return std::make_exception_ptr(fileError(6,
                QStringLiteral("The video needs %1 bytes; %2 has %3 free.").arg(expected).arg(target).arg(available)));
    }
    return nullptr;
}

QCoro::Task<> loadVideo(platform::Channel<State> channel, QUrl url, QString destination, platform::CancelToken token,
    QPointer<QNetworkAccessManager> network, std::optional<QSslConfiguration> tls, qint64 maximumBytes)
{
    // Only the web: a video URL from outside must not read local files or other schemes.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        throw HttpError(
            HttpError::Kind::invalidURL, QStringLiteral("Not a web address: ") + url.toString(QUrl::RemoveUserInfo));
    if (!network)
        throw platform::CancellationError();
    const QString folder = MentorInfo::defaultVideosDirectory();
    // The body comes off the socket only as the file takes it, on this thread: whatever the server
    // sends or announces, the download holds a few buffers, and its head is judged (and refused)
    // before any of the body is read.
    platform::BoundedGet::Options options;
    options.url = url;
    options.tls = std::move(tls);
    options.bufferBytes = readBufferBytes;
    options.headTimeoutMs = headTimeoutMs;
    options.inactivityTimeoutMs = inactivityTimeoutMs;
    auto transfer = std::make_unique<platform::BoundedGet>(options);
    auto onCancel = token.onCancel([transfer = QPointer<platform::BoundedGet>(transfer.get())] {
        QMetaObject::invokeMethod(transfer, [transfer] {
            if (transfer)
                transfer->abort();
        });
    });
    transfer->start();
    while (!transfer->hasHead() && !transfer->isFinished()) {
        auto headWait = waitForProgress(transfer.get(), token);
        co_await std::move(headWait);
    }
    token.checkCancelled();
    if (!transfer->hasHead()) {
        if (auto failure = transferFailure(*transfer, token))
            std::rethrow_exception(failure);
        throw HttpError(HttpError::Kind::transport, QStringLiteral("The video server sent no answer."));
    }
    if (auto refusal = refusalOf(*transfer, maximumBytes, { folder, QFileInfo(destination).path() })) {
        transfer->abort();
        std::rethrow_exception(refusal);
    }
    const qint64 expected = transfer->contentLength();

    const QString temporary = QDir(folder).filePath(QFileInfo(destination).fileName());
    const int descriptor = createExclusively(temporary);
    if (descriptor < 0) {
        logger().logError(QStringLiteral("Unable to create %1: %2").arg(temporary, systemError(errno)));
        throw MentorInfo::DownloadError(MentorInfo::DownloadErrors::fileStreamFailed);
    }
    QFile file;
    if (!file.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw MentorInfo::DownloadError(MentorInfo::DownloadErrors::fileStreamFailed);
    }
    // However this ends, no partial download stays behind.
    FileRemover removeTemporary(temporary);
    channel.send(State { State::Kind::downloadingStarted });

    qint64 written = 0;
    qint64 sinceReport = 0;
    while (true) {
        token.checkCancelled();
        // One byte past the bound shows the body goes on past it.
        const QByteArray piece = transfer->read(std::min(pieceBytes, maximumBytes - written + 1));
        if (!piece.isEmpty()) {
            if (piece.size() > maximumBytes - written)
                throw fileError(5,
                    QStringLiteral("The video goes on past the %1 bytes a companion video may be.").arg(maximumBytes));
            if (file.write(piece) != piece.size())
                throw fileError(2, QStringLiteral("Unable to write the download: ") + file.errorString());
            written += piece.size();
            sinceReport += piece.size();
            const bool due = expected > 0 ? double(expected) / 1000.0 < double(sinceReport)
                                          : sinceReport >= indeterminateReportBytes;
            if (due) {
                token.checkCancelled();
                channel.send(State { State::Kind::downloading,
                    expected > 0 ? std::min(1.0, double(written) / double(expected)) : 0.0, written,
                    expected > 0 ? expected : -1 });
                sinceReport = 0;
            }
        } else if (transfer->isFinished()) {
            break;
        } else {
            auto dataWait = waitForProgress(transfer.get(), token);
            co_await std::move(dataWait);
        }
    }
    if (auto failure = transferFailure(*transfer, token))
        std::rethrow_exception(failure);
    // Fewer bytes than announced is a cut transfer (a decompressed body may bring more).
    if (expected >= 0 && written < expected)
        throw HttpError(HttpError::Kind::transport,
            QStringLiteral("The video ended after %1 of %2 bytes.").arg(written).arg(expected));
    // Without a length only a closing chunk tells the end from a connection that dropped.
    if (transfer->endedWithConnection())
        throw HttpError(HttpError::Kind::transport,
            QStringLiteral("The video ended with its connection after %1 bytes, without a length: it may be cut short.")
                .arg(written));
    if (!file.flush())
        throw fileError(2, QStringLiteral("Unable to write the download: ") + file.errorString());
    file.close();
    // A body that is not a whole video never becomes the companion's video.
    auto checking = isValidVideoInBackground(temporary, token);
    if (!co_await std::move(checking))
        throw MentorInfo::DownloadError(MentorInfo::DownloadErrors::notReadableFile);

    // Renamed into place in one step: the destination is either the old file or the whole new
    // one. Across file systems it is copied beside the destination first.
    std::error_code error;
    std::filesystem::rename(temporary.toStdString(), destination.toStdString(), error);
    if (error == std::errc::cross_device_link) {
        const QString staged = destination + QStringLiteral(".partial");
        QFile::remove(staged);
        FileRemover removeStaged(staged);
        if (!QFile::copy(temporary, staged))
            throw fileError(3, QStringLiteral("Unable to move the download to ") + destination);
        error.clear();
        std::filesystem::rename(staged.toStdString(), destination.toStdString(), error);
    }
    if (error)
        throw fileError(3,
            QStringLiteral("Unable to move the download to %1: %2")
                .arg(destination, QString::fromStdString(error.message())));
}

QCoro::Task<> produceVideo(platform::Channel<State> channel, QUrl url, QString destination, platform::CancelToken token,
    QPointer<QNetworkAccessManager> network, std::optional<QSslConfiguration> tls, qint64 maximumBytes)
{
    try {
        token.checkCancelled();
        if (QFileInfo(destination).isFile()) {
            auto checking = isValidVideoInBackground(destination, token);
            const bool reused = co_await std::move(checking);
            if (!reused) {
                QFile::remove(destination);
                printLine(QStringLiteral("video is already downloaded, but invalid, redownloading"));
            }
            if (reused) {
                channel.send(State { State::Kind::alreadyDownloaded });
                printLine(QStringLiteral("Already downloaded ") + QUrl::fromLocalFile(destination).toString());
                token.checkCancelled();
                channel.finish();
                co_return;
            }
        }
        token.checkCancelled();
        auto loading = loadVideo(channel, url, destination, token, network, std::move(tls), maximumBytes);
        co_await std::move(loading);
        token.checkCancelled();
        channel.finish();
    } catch (...) {
        channel.finish(std::current_exception());
    }
}

} // namespace

QString MentorInfo::defaultVideosDirectory()
{
    const QString caches = userCachesDirectory();
    if (caches.isEmpty() || !QDir().mkpath(caches))
        throw fileError(4, QStringLiteral("Unable to create the folder ") + caches);
    const QString folder = QDir(caches).filePath(QStringLiteral("DefaultVideos"));
    const QByteArray encoded = QFile::encodeName(folder);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        throw fileError(4, QStringLiteral("Unable to create the folder %1: %2").arg(folder, systemError(errno)));
    // Ours alone, and a real folder: a link in its place is refused, never followed.
    const int descriptor = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        throw fileError(4, QStringLiteral("%1 is not a folder: %2").arg(folder, systemError(errno)));
    struct stat status { };
    const bool ours = ::fstat(descriptor, &status) == 0 && status.st_uid == ::geteuid()
        && ((status.st_mode & 0077) == 0 || ::fchmod(descriptor, 0700) == 0);
    ::close(descriptor);
    if (!ours)
        throw fileError(4, QStringLiteral("%1 is not a private folder of this user").arg(folder));
    return folder;
}

bool MentorInfo::isValidVideo(const QString& path)
{
    const auto result = platform::VideoFileValidator::validate(path, companionVideoCheckOptions());
    if (!result)
        logger().logDebug(QStringLiteral("Not a whole companion video: ") + result.error().message);
    return result.ok();
}

void MentorInfo::validateVideo(const QString& path, bool removeIfInvalid)
{
    if (isValidVideo(path))
        return;
    if (removeIfInvalid)
        QFile::remove(path);
    throw DownloadError(DownloadErrors::notReadableFile);
}

platform::Channel<MentorInfo::VideoDownloadingState> MentorInfo::downloadVideo() const
{
    return downloadVideo(platform::CancelToken());
}

platform::Channel<MentorInfo::VideoDownloadingState> MentorInfo::downloadVideo(const platform::CancelToken& token,
    QNetworkAccessManager* network, const QSslConfiguration* tls, qint64 maximumBytes) const
{
    platform::Channel<State> channel;
    QString destination;
    try {
        destination = videoFileURL();
    } catch (const std::exception&) {
        channel.finishWithError(DownloadError(DownloadErrors::destinationDirectoryNotFound));
        return channel;
    }
    const auto url = modelParameters ? modelParameters->downloadVideoURL() : std::nullopt;
    if (!url) {
        channel.finishWithError(DownloadError(DownloadErrors::videoURLIsEmpty));
        return channel;
    }
    // Runs on until it finishes the channel; the task object is not needed for that.
    produceVideo(channel, *url, destination, token,
        QPointer<QNetworkAccessManager>(network ? network : platform::HttpClient::shared().manager()),
        tls ? std::optional<QSslConfiguration>(*tls) : std::nullopt,
        maximumBytes > 0 ? maximumBytes : defaultMaximumVideoBytes);
    return channel;
}

} // namespace kalvo
