/*
 * Forwards attention requests to the requester and keeps the id it returns, so that a later cancel
 * withdraws that request and a cancel with none held does nothing.
 */
#include "ApplicationAttentionManager.h"

namespace kalvo {

ApplicationAttentionManager& ApplicationAttentionManager::shared()
{
    static ApplicationAttentionManager manager;
    return manager;
}

ApplicationAttentionManager::ApplicationAttentionManager(UserAttentionRequester& requester)
    : m_requester(requester)
{
}

void ApplicationAttentionManager::requestCriticalAttention()
{
    attentionRequestID = m_requester.requestUserAttention();
}

void ApplicationAttentionManager::cancelAttentionRequest()
{
    if (!attentionRequestID)
        return;
    m_requester.cancelUserAttentionRequest(*attentionRequestID);
    // Forgetting the id makes a second cancel a no-op.
    attentionRequestID.reset();
}

} // namespace kalvo
