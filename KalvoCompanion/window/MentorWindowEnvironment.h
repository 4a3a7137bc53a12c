#pragma once

#include "ActivityEnvironment.h"
#include "CallPanelEnvironment.h"
#include "CompanionsEnvironment.h"
#include "DownloadsEnvironment.h"
#include "KeysAndGesturesEnvironment.h"
#include "SessionSocketEnvironment.h"
#include "SharingEnvironment.h"

namespace kalvo {

// Everything the companion window's controllers need of the rest of the program, one interface
// per feature: the activity, the shown companion, its downloads, the session socket and
// presence, sharing, calls, hot keys and gestures. The program fills it in with the real services
// (ProgramWindowEnvironment), tests record what is asked; every operation runs on the main
// thread. All are pure, so an implementation that forgets one does not compile. An operation
// that several features need is in each of their interfaces, and one implementation serves them.
class MentorWindowEnvironment : public ActivityEnvironment,
                                public CompanionsEnvironment,
                                public DownloadsEnvironment,
                                public SessionSocketEnvironment,
                                public SharingEnvironment,
                                public CallPanelEnvironment,
                                public KeysAndGesturesEnvironment {
public:
    // What several features ask for, declared once more here so that a call through the whole
    // environment is not ambiguous.
    void presentAlert(const Alert& alert, bool force, std::function<void(int)> completion) override = 0;
    void recordEvent(
        const QString& name, const MentorInfoRef& companion, std::optional<qint64> durationSeconds) override = 0;
    std::optional<PresenceStatus> remoteStatus(const QString& userId) const override = 0;
    void startIdleObserver() override = 0;
    void stopIdleObserver() override = 0;
    void setIdleModeActive(bool active) override = 0;
    MentorInfoList cachedMentors() const override = 0;
    void setCurrentMentor(const MentorInfoRef& mentor) override = 0;
    void queueDownload(const MentorInfoRef& mentor, bool prioritize) override = 0;
    void startCall(const MentorInfoRef& mentor) override = 0;
    bool isCaller() const override = 0;
    WebRTCManager* rtcManager() override = 0;
    std::optional<VeyraDevice::Version> firstVeyraDeviceVersion() const override = 0;
};

} // namespace kalvo
