#include "SerialQueue.h"

namespace platform {

SerialQueue::SerialQueue(const QString& label)
    : m_label(label)
    , m_thread(new QThread)
    , m_context(new QObject)
{
    m_thread->setObjectName(label);
    m_context->moveToThread(m_thread);
    m_thread->start();
}

SerialQueue::~SerialQueue()
{
    if (isCurrent()) {
        // Let go of from one of its own tasks: the thread cannot wait for itself. It runs what is
        // queued and ends on its own; the context goes with it, the thread object afterwards.
        QObject::connect(
            m_thread, &QThread::finished, m_thread, [context = m_context] { delete context; }, Qt::DirectConnection);
        QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
        QMetaObject::invokeMethod(
            m_context, [thread = m_thread] { thread->quit(); }, Qt::QueuedConnection);
        return;
    }
    // Work already queued runs before the loop stops.
    QMetaObject::invokeMethod(m_context, [thread = m_thread] { thread->quit(); }, Qt::QueuedConnection);
    m_thread->wait();
    delete m_context;
    delete m_thread;
}

bool SerialQueue::isCurrent() const
{
    return QThread::currentThread() == m_thread;
}

void SerialQueue::runAsync(std::function<void()> work) const
{
    QMetaObject::invokeMethod(m_context, std::move(work), Qt::QueuedConnection);
}

} // namespace platform
