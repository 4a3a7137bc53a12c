#include "KalvoCompanion/avatar/PlayerWorker.h"

#include <pthread.h>

namespace kalvo {

void PlayerWorker::waitIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return m_stopping || (!m_busy && !hasWorkLocked()); });
}

void PlayerWorker::start(const char* name)
{
    m_thread = std::thread([this, name] {
        pthread_setname_np(pthread_self(), name);
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (!hasWorkLocked()) {
                m_idle.notify_all();
                m_wake.wait(lock);
                continue;
            }
            m_busy = true;
            runOneLocked(lock);
            m_busy = false;
        }
        m_idle.notify_all();
    });
}

void PlayerWorker::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace kalvo
