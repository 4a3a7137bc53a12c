#pragma once

#include "KalvoCompanion/account/backend/BackendServices.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/shell/AppDelegateServices.h"

#include <QByteArray>

#include <optional>

namespace kalvo {

// The companions waiting to be downloaded, kept in memory until the downloader exists: nothing
// downloads, but the queue survives a restart through the saved "mentorQueue".
class InMemoryDownloadQueue : public MentorDownloadManagerInterface, public MentorDownloadQueue {
public:
    // The queue saved at the last quit; a list that does not decode is dropped whole.
    void restore(const std::optional<QByteArray>& saved);

    State state() const override { return State::idle; }
    void startNextDownload() override;
    void stopCurrentDownload() override {}
    platform::json::Json queue() const override;

    // A companion already queued is not queued twice; a prioritized one moves to the head.
    void enqueue(const MentorInfoRef& mentor, bool prioritize) override;
    void cancelDownload(const MentorInfoRef& mentor) override;

    const MentorInfoList& mentors() const { return m_mentors; }

private:
    MentorInfoList m_mentors;
};

} // namespace kalvo
