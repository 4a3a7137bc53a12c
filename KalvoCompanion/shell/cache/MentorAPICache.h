#pragma once

#include "platform/core/Error.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <map>
#include <memory>

namespace kalvo {

// Keeps a local copy of remote files (pictures) so each is downloaded once: one plain file per
// URL in the cache folder, named by the MD5 of the URL's text plus its path extension. Entries
// never expire. Used on the main thread.
class MentorAPICache : public QObject {
    Q_OBJECT
public:
    // The application's cache, in "<user caches>/API" (the temporary folder when there is no
    // caches folder); created on first use and kept while the program runs.
    static MentorAPICache& shared();

    // A cache in `cacheDirectory`, created when missing (a failure shows later, on writes).
    explicit MentorAPICache(const QString& cacheDirectory, QObject* parent = nullptr);
    ~MentorAPICache() override;

    const QUrl& cacheURL() const { return m_cacheURL; }
    // The entry's local URL; touches nothing on disk.
    QUrl localFileURL(const QUrl& remoteURL) const;
    // The entry's local URL, downloading it first when it is missing. Requests for one URL that
    // overlap share one download. A reply with a status outside 200...299 is not cached and
    // fails. Throws platform::ErrorException.
    QCoro::Task<QUrl> cachedFile(QUrl remoteURL);

    // Downloads started so far (tests and diagnostics).
    int downloadCount() const { return m_downloadCount; }

private:
    class PendingDownload;
    void startDownload(
        const QUrl& remoteURL, const QString& localPath, const std::shared_ptr<PendingDownload>& pending);

    QUrl m_cacheURL;
    QNetworkAccessManager m_network;
    std::map<QString, std::shared_ptr<PendingDownload>> m_inflight;
    int m_downloadCount = 0;
};

} // namespace kalvo
