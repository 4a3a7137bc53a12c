#pragma once

#include "UserAttentionRequester.h"

#include <optional>

namespace kalvo {

// Keeps the one outstanding request for the user's attention so that it can be withdrawn
// (an incoming call rings until it is answered or declined). Main thread.
class ApplicationAttentionManager {
public:
    static ApplicationAttentionManager& shared();

    explicit ApplicationAttentionManager(UserAttentionRequester& requester = QtUserAttentionRequester::instance());

    // Replaces any request held before without cancelling it.
    void requestCriticalAttention();
    void cancelAttentionRequest();

    std::optional<int> attentionRequestID;

private:
    UserAttentionRequester& m_requester;
};

} // namespace kalvo
