#pragma once

#include "KalvoCompanion/catalog/MentorInfo.h"

#include <QStringList>
#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace kalvo {

// How the list models hold the companion account manager: its asynchronous operations.
class MentorAPIManaging {
public:
    // A parsed deep link: its action ("add" or "start") and the path components after it.
    struct DeepLink {
        enum class Action { add, start };
        Action action = Action::add;
        std::optional<QStringList> query;
    };

    virtual ~MentorAPIManaging() = default;
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> fetchCurrentUser() = 0;
    virtual QCoro::Task<> handleDeepLinks(std::vector<DeepLink> links) = 0;
    virtual QCoro::Task<> redownloadMentor(MentorInfoRef mentor) = 0;
    virtual QCoro::Task<> trimCachedMentors() = 0;
    virtual QCoro::Task<> refreshFavoriteStatuses() = 0;
};

} // namespace kalvo
