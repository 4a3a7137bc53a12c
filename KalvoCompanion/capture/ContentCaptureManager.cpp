/*
 * Owns the current content provider and passes its reports on to the delegate. startCapture
 * replaces the provider, and the provider then reports through the Relay, possibly from its own
 * threads. State changes become start and stop notices, and an ending state also releases the
 * provider. m_mutex guards only the provider pointer and is not held while a provider or the
 * delegate is called, since those calls can lead back into release.
 */
#include "ContentCaptureManager.h"

#include "ScreenCaptureManager.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kalvo {

// The providers' delegate: forwards to the manager while it lives.
class ContentCaptureManager::Relay : public ContentProviderDelegate {
public:
    explicit Relay(std::weak_ptr<ContentCaptureManager> manager)
        : m_manager(std::move(manager))
    {
    }
    void contentProvider(ContentProvider& provider, const State& state) override
    {
        // Locking also keeps the manager alive until the call returns, even if its last outside
        // owner lets go meanwhile.
        if (auto manager = m_manager.lock())
            manager->providerDidChangeState(provider, state);
    }
    void contentProvider(ContentProvider&, const platform::PixelBufferRef& frame) override
    {
        if (auto manager = m_manager.lock())
            manager->providerDidCapture(frame);
    }

private:
    std::weak_ptr<ContentCaptureManager> m_manager;
};

std::shared_ptr<ContentCaptureManager> ContentCaptureManager::create(ProviderFactory factory)
{
    // The constructor is private, which rules out make_shared. The shared pointer must exist
    // before the Relay, which needs a weak pointer to it.
    std::shared_ptr<ContentCaptureManager> manager(new ContentCaptureManager);
    manager->m_relay = std::make_shared<Relay>(manager);
    manager->m_factory = factory ? std::move(factory) : [](ContentType type) -> std::shared_ptr<ContentProvider> {
        if (type == ContentType::camera)
            return std::make_shared<CameraCaptureManager>();
        return std::make_shared<ScreenCaptureManager>();
    };
    return manager;
}

std::shared_ptr<ContentCaptureManager::ContentProvider> ContentCaptureManager::contentProvider() const
{
    std::lock_guard lock(m_mutex);
    return m_contentProvider;
}

void ContentCaptureManager::startCapture(ContentType contentType)
{
    std::shared_ptr<ContentProvider> previous = contentProvider();
    if (previous && previous->contentType() == contentType) {
        m_logger.logFault(QStringLiteral("Content is already capturing for: ") + name(contentType));
        return;
    }
    // Stopping may make the old provider report its end at once, which clears the pointer through
    // release. If that report comes after the new provider is installed, release sees a mismatch
    // and leaves the new one in place.
    if (previous)
        previous->stopCapture();
    auto provider = m_factory(contentType);
    {
        std::lock_guard lock(m_mutex);
        // Stored before startCapture: a provider that fails during its start reports from inside
        // that call, and release must find it here to let it go.
        m_contentProvider = provider;
    }
    provider->setDelegate(m_relay);
    provider->startCapture();
}

void ContentCaptureManager::removeContentProvider(const std::shared_ptr<ContentProvider>& provider)
{
    release(provider.get());
}

void ContentCaptureManager::release(ContentProvider* provider)
{
    std::shared_ptr<ContentProvider> released;
    {
        std::lock_guard lock(m_mutex);
        // A provider may report finished and then idle. The first report releases it, and the
        // second ends here quietly.
        if (!m_contentProvider)
            return;
        if (m_contentProvider.get() != provider) {
            m_logger.logFault(QStringLiteral("Wrong content provider"));
            return;
        }
        released = std::move(m_contentProvider);
    }
    // The provider may be reporting from inside its own call: it goes away later, on main.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [released] {}, Qt::QueuedConnection);
}

void ContentCaptureManager::providerDidChangeState(ContentProvider& provider, const State& state)
{
    switch (state.kind) {
    case State::idle:
        release(&provider);
        break;
    case State::starting:
    case State::preparing:
        break;
    case State::capturing:
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak = delegate] {
                if (auto target = weak.lock())
                    target->contentCaptureDidStart();
            },
            Qt::QueuedConnection);
        break;
    case State::finished:
    case State::cancelled:
    case State::failed:
        // The delegate is told before the release, so contentProvider() can still return the
        // ending provider during the callback.
        if (auto target = delegate.lock())
            target->contentCaptureDidStop();
        release(&provider);
        break;
    }
}

void ContentCaptureManager::providerDidCapture(const platform::PixelBufferRef& frame)
{
    if (auto target = delegate.lock())
        target->contentCaptureDidCapture(frame);
}

} // namespace kalvo
