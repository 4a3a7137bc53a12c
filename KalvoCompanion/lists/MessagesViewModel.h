#pragma once

#include "KalvoCompanion/account/identity/DigitalTwinConversation.h"
#include "KalvoCompanion/calls/SignallingMessages.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kalvo {

class MentorAPIManager;
class UserStatusHandler;

// The conversation history of the contacts window: pages of past digital-twin conversations,
// the callees' presence, and the call requests made from a conversation. A page that arrives
// after a reset is dropped. Main thread only.
class MessagesViewModel : public QObject {
public:
    using Status = signalling::UserStatus;
    using StatusMap = std::map<QString, Status>;
    using ConversationList = std::vector<DigitalTwinConversation>;

    struct CallInfo {
        QString mentorId;
        bool callRealUser = false;
        bool operator==(const CallInfo&) const = default;
    };
    enum class DetailsTab { summary, transcript };
    static constexpr DetailsTab allDetailsTabs[] = { DetailsTab::summary, DetailsTab::transcript };

    // Call requests go to the subscribers present at that moment; nothing is kept.
    class CallActionSubject {
    public:
        using Callback = std::function<void(const CallInfo&)>;
        [[nodiscard]] platform::Subscription subscribe(Callback callback)
        {
            const auto id = m_state->nextId++;
            m_state->callbacks.emplace(id, std::move(callback));
            std::weak_ptr<State> weak = m_state;
            return platform::Subscription([weak, id] {
                if (auto state = weak.lock())
                    state->callbacks.erase(id);
            });
        }
        void send(const CallInfo& info) const
        {
            auto callbacks = m_state->callbacks;
            for (auto& [id, callback] : callbacks)
                callback(info);
        }

    private:
        struct State {
            quint64 nextId = 1;
            std::map<quint64, Callback> callbacks;
        };
        std::shared_ptr<State> m_state = std::make_shared<State>();
    };

    struct Dependencies {
        // The shared instances when null.
        MentorAPIManager* api = nullptr;
        UserStatusHandler* userStatusHandler = nullptr;
    };

    // An empty model that loads nothing (the window manager's tests build it).
    MessagesViewModel() = default;
    // Subscribes to the presence handler from the event loop.
    MessagesViewModel(Dependencies dependencies, int pageSize);
    ~MessagesViewModel() override { m_lifetime.reset(); }

    virtual int pageSize() const { return m_pageSize; }

    CallActionSubject messagesCallAction;
    platform::Published<StatusMap> userStatuses;
    platform::Published<ConversationList> conversations;
    platform::Published<bool> isLoading { false };
    platform::Published<bool> hasMorePages { true };
    int currentPage() const { return m_currentPage; }

    QCoro::Task<> loadConversations(bool reset);
    QCoro::Task<> loadMoreIfNeeded(DigitalTwinConversation currentItem);
    bool isLastConversation(const DigitalTwinConversation& conversation) const;
    // Writes every entry given into userStatuses; ids not given keep their status.
    void mergeStatuses(const StatusMap& statuses);

    // The copy text of a transcript: "Role:\ntext", entries separated by one empty line.
    static QString transcriptCopyText(const std::vector<DigitalTwinConversation::Transcript>& transcripts);
    // "assistant" -> "Assistant", "first second" -> "First Second".
    static QString capitalized(const QString& text);

private:
    template <class T> static void assign(platform::Published<T>& field, T value);
    void subscribeToStatuses();

    Dependencies m_dependencies;
    int m_pageSize = 10;
    int m_currentPage = 0;
    // Bumped by every reset: a page asked for before it is dropped.
    quint64 m_generation = 0;
    platform::Subscription m_statusSubscription;
    platform::LifetimeGuard m_lifetime;
};

} // namespace kalvo
