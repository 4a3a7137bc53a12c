/*
 * Assembles a loaded controller whose mentor, idle mode and remote statuses come from publishers
 * that a test writes to, while the call state is read from a real call manager. The environment
 * hands the publishers out as followed sources and records the controller's requests as effects.
 * The fixture wires environment, engine, session and controller, records the panel, loads the
 * controller, lets queued events run and then empties the effects, so a test sees only what it
 * causes itself.
 */
#pragma once

// The companion window's controller loaded over the shared services' published state and a real
// call manager, as the program loads it.

#include "WindowTestSupport.h"

#include <QCoreApplication>

namespace kalvo::testing {

// The recording environment with the shared services' published state and a real call manager.
class PublishingEnvironment : public RecordingEnvironment {
public:
    platform::Published<MentorInfoRef> currentMentorSource;
    platform::Published<bool> idleMode { false };
    platform::Published<WebRTCSocketClient::StatusMap> remoteStatusesSource;
    WebRTCManager manager { std::nullopt };
    bool external = false;

    MentorWindowSources sources() override
    {
        MentorWindowSources sources;
        sources.currentMentor = followSource(currentMentorSource);
        sources.isIdleModeActive = followSource(idleMode);
        sources.remoteStatuses = followSource(remoteStatusesSource);
        return sources;
    }
    WebRTCManager* rtcManager() override { return &manager; }
    // The cast goes by number, so both enums must keep matching values.
    CallState callState() const override { return static_cast<CallState>(manager.state.value()); }
    void subscribeToFavoriteStatuses() override { effects << "favorites:subscribe"; }
    void updateRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses) override
    {
        // Merges into the known statuses: an id missing from this update keeps its earlier one,
        // and the effect counts the update, not the merged map.
        for (const auto& [id, status] : statuses)
            remoteStatuses[id] = static_cast<PresenceStatus>(status);
        effects << QStringLiteral("remoteStatuses:%1").arg(statuses.size());
    }
    bool hasExternalMentors() const override { return external; }
    void selectFirstExternalMentor() override
    {
        external = false;
        effects << "external:select";
    }
};

struct LoadedFixture {
    // Member order matters: each member uses those above it, and destruction in reverse drops the
    // panel's subscriptions and the controller before the session and engine.
    std::shared_ptr<PublishingEnvironment> environmentRef = std::make_shared<PublishingEnvironment>();
    PublishingEnvironment& environment = *environmentRef;
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    RecordingPlayer player;
    std::unique_ptr<LiveMentorViewController> controller
        = std::make_unique<LiveMentorViewController>(environmentRef, &session);
    std::vector<platform::Subscription> panel = recordPanel(*controller, environment.effects, true);

    LoadedFixture()
    {
        session.playerView = &player;
        controller->viewDidLoad();
        // Several passes, because a handled event may queue further ones.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        environment.take();
    }
};

} // namespace kalvo::testing
