#pragma once

#include "KalvoCompanion/calls/WebRTCSocketClient.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "platform/core/Failure.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"

#include <QStringList>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>

namespace kalvo {

class KalvoAPIClient;

// The one owner of presence: the user's own status, published to the signalling server through
// a data provider (the companion window, which reaches the call manager), and the last known
// statuses of the watched users. A publication that fails is logged once until one goes out again.
// Main thread only.
class UserStatusHandler {
public:
    using Status = WebRTCSocketClient::User::Status;
    using StatusMap = WebRTCSocketClient::StatusMap;

    enum class Failure { handlerNotStarted };
    using FailureError = platform::Failure<Failure>;
    friend const char* caseName(Failure failure);

    // What the handler needs of the call manager; each operation may fail.
    class DataProviderDelegate {
    public:
        virtual ~DataProviderDelegate() = default;
        virtual QCoro::Task<> sendOwnStatus(Status status) = 0;
        virtual QCoro::Task<> subscribeToStatuses(QStringList ids) = 0;
        virtual QCoro::Task<> unsubscribeFromStatuses(QStringList ids) = 0;
    };

    static UserStatusHandler& shared();

    // `api` lists the favourites; the shared backend client when null.
    explicit UserStatusHandler(KalvoAPIClient* api = nullptr);

    // The first provider stays; later calls do nothing. Held weakly.
    void start(std::weak_ptr<DataProviderDelegate> provider);
    bool started() const { return m_started; }

    Status status() const { return m_status(); }
    // Every assignment, also of the same value, is announced and then published in a task.
    void setStatus(Status status);
    platform::Published<Status>& statusPublisher() { return m_status; }

    const platform::Published<StatusMap>& remoteStatuses() const { return m_remoteStatuses; }
    platform::Published<StatusMap>& remoteStatuses() { return m_remoteStatuses; }

    QCoro::Task<> publishStatus();
    // Follows the owners of the user's favourite companions as the backend lists them now: the
    // ones added since the last call are followed, the ones removed let go.
    QCoro::Task<> subscribeToFavorites();
    QCoro::Task<> subscribe(QStringList ids);
    // Never fails; the companions' entries leave the map whatever the server said.
    QCoro::Task<> unsubscribe(MentorInfoList mentors);
    // Sets each entry given; entries not given stay.
    void updateRemoteStatuses(const StatusMap& statuses);

private:
    QCoro::Task<> publishInBackground();
    void notePublicationFailure(const QString& error);
    QCoro::Task<> unsubscribeAttempt(QStringList ids, bool fallback);

    platform::Published<Status> m_status { Status::offline };
    platform::Published<StatusMap> m_remoteStatuses;
    std::weak_ptr<DataProviderDelegate> dataProvider;
    bool m_started = false;
    // A change came after the publication under way began: one more publication, of the newest
    // status, follows it (changes meanwhile are not each sent: the last word is what counts).
    bool isPublicationPending = false;
    bool isPublishing = false;
    // Publications that failed since the last one went out.
    int m_failedPublications = 0;
    // The favourites' owners followed by the last subscribeToFavorites.
    QStringList m_favoriteUserIds;
    KalvoAPIClient* m_api = nullptr;
    platform::LifetimeGuard m_alive;
    platform::Logger logger { "UserStatusHandler" };
};

} // namespace kalvo
