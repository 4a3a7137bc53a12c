#pragma once

#include "KalvoCompanion/shell/AppDelegateServices.h"

namespace kalvo {

class MentorAPIManager;

// The companion account manager as the application delegate sees it.
class MentorManagerAdapter : public MentorAPIManagerInterface {
public:
    explicit MentorManagerAdapter(MentorAPIManager& manager);

    QCoro::Task<> start() override;
    QCoro::Task<> fetchCurrentUser() override;
    QCoro::Task<> handleDeepLinks(std::vector<DeeplinkParser> links) override;
    std::optional<platform::Error> saveCachedMentors() override;

private:
    MentorAPIManager& m_manager;
};

} // namespace kalvo
