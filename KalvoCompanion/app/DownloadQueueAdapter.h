#pragma once

#include "KalvoCompanion/account/backend/BackendServices.h"
#include "KalvoCompanion/catalog/MentorDownloadManager.h"
#include "KalvoCompanion/shell/AppDelegateServices.h"

#include <memory>

namespace kalvo {

class MentorAPIManager;

// The program's download-and-prepare queue, restored from the saved "mentorQueue", seen as the
// application delegate, the status menu and the account manager each need it. The queue takes
// the companions' details and cached records from the account manager.
class DownloadQueueAdapter : public MentorDownloadManagerInterface,
                             public MentorDownloadQueue,
                             private MentorDownloadBackend {
public:
    explicit DownloadQueueAdapter(MentorAPIManager& mentors);
    ~DownloadQueueAdapter() override;

    State state() const override;
    void startNextDownload() override;
    void stopCurrentDownload() override;
    platform::json::Json queue() const override;

    void enqueue(const MentorInfoRef& mentor, bool prioritize) override;
    void cancelDownload(const MentorInfoRef& mentor) override;

    MentorDownloadManager& manager() { return *m_manager; }

private:
    QCoro::Task<> refreshMentorDetails(MentorInfoRef mentor, platform::CancelToken token) override;
    void storeCachedMentor(const MentorInfoRef& mentor) override;
    MentorInfoList cachedMentors() const override;

    MentorAPIManager& m_mentors;
    std::shared_ptr<MentorDownloadManager> m_manager;
};

} // namespace kalvo
