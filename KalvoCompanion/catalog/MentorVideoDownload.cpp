// The companion video on disk: reuse of a valid file, and the download with progress.
#include "MentorInfo.h"
#include "platform/core/Async.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Channel.h"
#include "platform/media/VideoFileReader.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace kalvo {

namespace {

using State = MentorInfo::VideoDownloadingState;
using platform::HttpError;

// Reports of a download without an announced length come after this many new bytes.
constexpr qint64 indeterminateReportBytes = 64 * 1024;
// Without a byte for this long the transfer fails as timed out.
constexpr int inactivityTimeoutMs = 60'000;

void printLine(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        reply->abort();
        reply->deleteLater();
    }
};
using ReplyPointer = std::unique_ptr<QNetworkReply, ReplyDeleter>;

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
std::exception_ptr replyFailure(const QNetworkReply& reply, const platform::CancelToken& token)
{
    const auto error = reply.error();
    if (error == QNetworkReply::NoError)
        return nullptr;
    if (token.isCancelled())
        return std::make_exception_ptr(platform::CancellationError());
    HttpError::Kind kind = HttpError::Kind::transport;
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
        kind = HttpError::Kind::cannotConnect;
        break;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the inactivity time-out aborts this way
        kind = HttpError::Kind::timedOut;
        break;
    case QNetworkReply::SslHandshakeFailedError:
        kind = HttpError::Kind::tlsFailed;
        break;
    default:
        break;
    }
    return std::make_exception_ptr(HttpError(kind, reply.errorString()));
}

// Waits until the reply has bytes to read or has finished.
QCoro::Task<> waitForData(QNetworkReply* reply, platform::CancelToken token)
{
    while (reply->bytesAvailable() == 0 && !reply->isFinished()) {
        auto waiting = platform::waitForSignal(reply, &QIODevice::readyRead, token);
        co_await std::move(waiting);
    }
}

QCoro::Task<> loadVideo(platform::Channel<State> channel, QUrl url, QString destination, platform::CancelToken token,
    QPointer<QNetworkAccessManager> network, std::optional<QSslConfiguration> tls)
{
    // Only the web: a video URL from outside must not read local files or other schemes.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        throw HttpError(
            HttpError::Kind::invalidURL, QStringLiteral("Not a web address: ") + url.toString(QUrl::RemoveUserInfo));
    if (!network)
        throw platform::CancellationError();
    QNetworkRequest request(url);
    request.setTransferTimeout(inactivityTimeoutMs);
    if (tls)
        request.setSslConfiguration(*tls);
    ReplyPointer reply(network->get(request));
    // A finished reply wakes the reader like new data does.
    QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), &QIODevice::readyRead);
    auto onCancel = token.onCancel([reply = QPointer<QNetworkReply>(reply.get())] {
        if (reply)
            reply->abort();
    });

    auto headWait = waitForData(reply.get(), token);
    co_await std::move(headWait);
    if (const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); status != 0) {
        // An error page is no video.
        if (status < 200 || status >= 300)
            throw HttpError(HttpError::Kind::unacceptableStatus,
                QStringLiteral("The video server answered %1.").arg(status), status);
    } else if (auto failure = replyFailure(*reply, token)) {
        std::rethrow_exception(failure);
    }
    const QVariant lengthHeader = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 expected = lengthHeader.isValid() ? lengthHeader.toLongLong() : -1;

    const QString temporary = QDir(MentorInfo::defaultVideosDirectory()).filePath(QFileInfo(destination).fileName());
    if (QFileInfo::exists(temporary) && !QFile::remove(temporary))
        throw fileError(1, QStringLiteral("Unable to remove the stale download ") + temporary);
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw MentorInfo::DownloadError(MentorInfo::DownloadErrors::fileStreamFailed);
    // However this ends, no partial download stays behind.
    FileRemover removeTemporary(temporary);
    channel.send(State { State::Kind::downloadingStarted });

    qint64 written = 0;
    qint64 sinceReport = 0;
    while (true) {
        // An aborted reply can still count buffered bytes that no read returns: stop on the
        // cancellation, and take an empty read as the end, never as a reason to read again.
        token.checkCancelled();
        const QByteArray chunk = reply->isOpen() ? reply->readAll() : QByteArray();
        if (!chunk.isEmpty()) {
            if (file.write(chunk) != chunk.size())
                throw fileError(2, QStringLiteral("Unable to write the download: ") + file.errorString());
            written += chunk.size();
            sinceReport += chunk.size();
            const bool due = expected > 0 ? double(expected) / 1000.0 < double(sinceReport)
                                          : sinceReport >= indeterminateReportBytes;
            if (due) {
                token.checkCancelled();
                channel.send(State { State::Kind::downloading,
                    expected > 0 ? std::min(1.0, double(written) / double(expected)) : 0.0, written,
                    expected > 0 ? expected : -1 });
                sinceReport = 0;
            }
        } else if (reply->isFinished() || !reply->isOpen()) {
            break;
        } else {
            auto dataWait = waitForData(reply.get(), token);
            co_await std::move(dataWait);
        }
    }
    if (auto failure = replyFailure(*reply, token))
        std::rethrow_exception(failure);
    // Fewer bytes than announced is a cut transfer (a decompressed body may bring more).
    if (expected >= 0 && written < expected)
        throw HttpError(HttpError::Kind::transport,
            QStringLiteral("The video ended after %1 of %2 bytes.").arg(written).arg(expected));
    if (!file.flush())
        throw fileError(2, QStringLiteral("Unable to write the download: ") + file.errorString());
    file.close();
    // A body that is not a video never becomes the companion's video.
    MentorInfo::validateVideo(temporary, true);

    // Copy beside the destination (the temporary folder may be another file system), then
    // rename over it in one step: the destination is either the old file or the whole new one.
    const QString staged = destination + QStringLiteral(".partial");
    QFile::remove(staged);
    FileRemover removeStaged(staged);
    if (!QFile::copy(temporary, staged))
        throw fileError(3, QStringLiteral("Unable to move the download to ") + destination);
    std::error_code error;
    std::filesystem::rename(staged.toStdString(), destination.toStdString(), error);
    if (error)
        throw fileError(3,
            QStringLiteral("Unable to move the download to %1: %2")
                .arg(destination, QString::fromStdString(error.message())));
}

QCoro::Task<> produceVideo(platform::Channel<State> channel, QUrl url, QString destination, platform::CancelToken token,
    QPointer<QNetworkAccessManager> network, std::optional<QSslConfiguration> tls)
{
    try {
        token.checkCancelled();
        if (QFileInfo(destination).isFile()) {
            bool reused = false;
            try {
                token.checkCancelled();
                MentorInfo::validateVideo(destination, true);
                token.checkCancelled();
                reused = true;
            } catch (const std::exception&) {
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
        auto loading = loadVideo(channel, url, destination, token, network, std::move(tls));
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
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("DefaultVideos"));
    if (!QFileInfo::exists(folder) && !QDir().mkpath(folder))
        throw fileError(4, QStringLiteral("Unable to create the folder ") + folder);
    return folder;
}

bool MentorInfo::isValidVideo(const QString& path)
{
    platform::VideoFileReader::Options options;
    // Demuxers the companion videos come in; nothing else parses outside input.
    options.formatWhitelist = QStringLiteral("mov,mp4,matroska,webm");
    options.codecWhitelist = { QStringLiteral("h264"), QStringLiteral("hevc"), QStringLiteral("vp8"),
        QStringLiteral("vp9"), QStringLiteral("av1"), QStringLiteral("mpeg4") };
    options.decodeThreads = 1;
    auto reader = platform::VideoFileReader::open(path, options);
    if (!reader)
        return false;
    for (const auto& track : reader.value()->tracks()) {
        if (track.mediaType != platform::VideoFileReader::MediaType::video)
            continue;
        if (!(track.timeRange.duration.seconds() > 0) || reader.value()->selectVideoTrack(track.streamIndex))
            return false;
        auto frame = reader.value()->nextFrame();
        return frame && frame.value().has_value();
    }
    return false;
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

platform::Channel<MentorInfo::VideoDownloadingState> MentorInfo::downloadVideo(
    const platform::CancelToken& token, QNetworkAccessManager* network, const QSslConfiguration* tls) const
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
        tls ? std::optional<QSslConfiguration>(*tls) : std::nullopt);
    return channel;
}

} // namespace kalvo
