#include "MentorAPICache.h"

#include "platform/core/StandardFolders.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <optional>

namespace kalvo {

// One download that every overlapping request for the same URL waits for.
class MentorAPICache::PendingDownload : public QObject {
    Q_OBJECT
public:
    bool isDone = false;
    std::optional<platform::Error> error;

    void finish(std::optional<platform::Error> failure)
    {
        if (isDone)
            return;
        isDone = true;
        error = std::move(failure);
        emit finished();
    }

signals:
    void finished();
};

namespace {

// A picture larger than this is refused.
constexpr qint64 maximumFileBytes = 32 << 20;
// What a transfer may hold in memory ahead of its file, and the pieces it is written in.
constexpr qint64 readBufferBytes = 256 * 1024;
constexpr qint64 pieceBytes = 256 * 1024;
// A download not whole after this long fails.
constexpr int deadlineMs = 300'000;

const QString errorDomain = QStringLiteral("MentorAPICache");

QString md5Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString pathExtension(const QUrl& url)
{
    const QString fileName = QFileInfo(url.path()).fileName();
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == fileName.size() - 1)
        return {};
    return fileName.mid(dot + 1);
}

QString defaultCacheDirectory()
{
    QString base = platform::cachesDirectory();
    if (base.isEmpty())
        base = QDir::tempPath();
    return QDir(base).filePath(QStringLiteral("API"));
}

} // namespace

MentorAPICache& MentorAPICache::shared()
{
    // Kept for the program's life: never destroyed, so no await on it can be left hanging.
    static MentorAPICache* instance = new MentorAPICache(defaultCacheDirectory());
    return *instance;
}

MentorAPICache::MentorAPICache(const QString& cacheDirectory, QObject* parent)
    : QObject(parent)
    , m_cacheURL(QUrl::fromLocalFile(QDir(cacheDirectory).absolutePath() + QLatin1Char('/')))
{
    QDir().mkpath(cacheDirectory);
}

MentorAPICache::~MentorAPICache()
{
    auto inflight = std::move(m_inflight);
    for (auto& [url, pending] : inflight)
        pending->finish(platform::Error { errorDomain, -999, QStringLiteral("The cache was closed.") });
}

QUrl MentorAPICache::localFileURL(const QUrl& remoteURL) const
{
    QString name = md5Hex(remoteURL.toString(QUrl::FullyEncoded));
    const QString extension = pathExtension(remoteURL);
    if (!extension.isEmpty())
        name += QLatin1Char('.') + extension;
    return m_cacheURL.resolved(QUrl(name));
}

QCoro::Task<QUrl> MentorAPICache::cachedFile(QUrl remoteURL)
{
    const QUrl local = localFileURL(remoteURL);
    const QFileInfo info(local.toLocalFile());
    if (info.exists() && !info.isDir())
        co_return local;

    const QString key = remoteURL.toString(QUrl::FullyEncoded);
    std::shared_ptr<PendingDownload> pending;
    if (auto it = m_inflight.find(key); it != m_inflight.end()) {
        pending = it->second;
    } else {
        pending = std::make_shared<PendingDownload>();
        m_inflight.emplace(key, pending);
        startDownload(remoteURL, local.toLocalFile(), pending);
    }
    if (!pending->isDone)
        co_await qCoro(pending.get(), &PendingDownload::finished);
    if (pending->error)
        throw platform::ErrorException(*pending->error);
    co_return local;
}

void MentorAPICache::startDownload(
    const QUrl& remoteURL, const QString& localPath, const std::shared_ptr<PendingDownload>& pending)
{
    ++m_downloadCount;
    const QString key = remoteURL.toString(QUrl::FullyEncoded);
    // Written beside the entry, then renamed: a reader never sees a half-written file.
    auto temp
        = std::make_shared<QTemporaryFile>(QFileInfo(localPath).absolutePath() + QStringLiteral("/.download-XXXXXX"));
    const auto done = [this, key, pending](std::optional<platform::Error> error) {
        m_inflight.erase(key);
        pending->finish(std::move(error));
    };
    if (!temp->open()) {
        done(platform::Error {
            errorDomain, 4, QStringLiteral("Cannot write into the cache folder: %1").arg(temp->errorString()) });
        return;
    }

    QNetworkRequest request(remoteURL);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(60'000);
    QNetworkReply* reply = m_network.get(request);
    // The network is read only as fast as the file is written, and no further than the bound:
    // an announced length past it ends the transfer at the head, a body past it as it shows.
    reply->setReadBufferSize(readBufferBytes);
    auto tooLarge = std::make_shared<bool>(false);
    const auto refuse = [reply, temp, tooLarge] {
        *tooLarge = true;
        temp->close();
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, refuse] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maximumFileBytes)
            refuse();
    });
    const auto store = [reply, temp, refuse] {
        while (temp->isOpen() && reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(std::min(pieceBytes, maximumFileBytes - temp->size() + 1));
            if (piece.isEmpty())
                return;
            if (temp->size() + piece.size() > maximumFileBytes) {
                refuse();
                return;
            }
            temp->write(piece);
        }
    };
    connect(reply, &QNetworkReply::readyRead, this, store);
    // However steadily its bytes trickle, a picture is whole within this time or given up.
    QTimer::singleShot(deadlineMs, reply, [reply] { reply->abort(); });
    connect(reply, &QNetworkReply::finished, this, [reply, temp, localPath, done, store, tooLarge] {
        reply->deleteLater();
        store();
        if (*tooLarge) {
            done(platform::Error { errorDomain, 5,
                QStringLiteral("The file is larger than the %1 bytes a picture may be.").arg(maximumFileBytes) });
            return;
        }
        // An error page is not the picture: it is reported, not cached.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 0 && (status < 200 || status > 299)) {
            done(platform::Error {
                errorDomain, status, QStringLiteral("The server answered with status %1.").arg(status) });
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            done(platform::Error { QStringLiteral("QNetworkReply"), int64_t(reply->error()), reply->errorString() });
            return;
        }
        if (!temp->flush()) {
            done(platform::Error { errorDomain, 4, temp->errorString() });
            return;
        }
        temp->close();
        if (!QFile::rename(temp->fileName(), localPath)) {
            // Something already stands at the entry's path (another request won): use it.
            if (QFileInfo::exists(localPath)) {
                done(std::nullopt);
                return;
            }
            done(platform::Error { errorDomain, 4, QStringLiteral("Cannot move the download into the cache.") });
            return;
        }
        temp->setAutoRemove(false);
        done(std::nullopt);
    });
}

} // namespace kalvo

#include "MentorAPICache.moc"
