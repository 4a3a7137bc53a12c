#pragma once

#include "platform/core/Error.h"
#include "platform/core/Logger.h"
#include "platform/core/PixelBuffer.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace kalvo {

// Runs one content provider at a time (the screen; the camera kind exists but delivers nothing)
// and turns its states into three notifications for its delegate.
class ContentCaptureManager : public std::enable_shared_from_this<ContentCaptureManager> {
public:
    enum class ContentType { screen, camera };
    static QString name(ContentType type)
    {
        return type == ContentType::screen ? QStringLiteral("screen") : QStringLiteral("camera");
    }

    struct State {
        enum Kind { idle, starting, preparing, capturing, finished, cancelled, failed };
        Kind kind = idle;
        std::optional<platform::Error> error; // with failed
        bool operator==(Kind other) const { return kind == other; }
    };

    class ContentProvider;
    class ContentProviderDelegate {
    public:
        virtual ~ContentProviderDelegate() = default;
        // On the thread that changed the state.
        virtual void contentProvider(ContentProvider& provider, const State& state) = 0;
        // On the provider's frame thread; the buffer is NV12 (420v), at most 1280 x 720.
        virtual void contentProvider(ContentProvider& provider, const platform::PixelBufferRef& frame) = 0;
    };

    class ContentProvider {
    public:
        virtual ~ContentProvider() = default;
        virtual ContentType contentType() const = 0;
        virtual void setDelegate(std::weak_ptr<ContentProviderDelegate> delegate) = 0;
        virtual State state() const = 0;
        virtual void startCapture() = 0;
        virtual void stopCapture() = 0;
    };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void contentCaptureDidStart() = 0; // on the main thread
        virtual void contentCaptureDidStop() = 0; // on the thread that ended the capture
        virtual void contentCaptureDidCapture(const platform::PixelBufferRef& frame) = 0; // on the frame thread
    };

    // Makes the provider for a content type; replaceable for tests.
    using ProviderFactory = std::function<std::shared_ptr<ContentProvider>(ContentType)>;

    static std::shared_ptr<ContentCaptureManager> create(ProviderFactory factory = {});

    std::weak_ptr<Delegate> delegate;
    std::shared_ptr<ContentProvider> contentProvider() const;

    void startCapture(ContentType contentType);
    void removeContentProvider(const std::shared_ptr<ContentProvider>& provider);

private:
    class Relay;
    ContentCaptureManager() = default;
    void providerDidChangeState(ContentProvider& provider, const State& state);
    void providerDidCapture(const platform::PixelBufferRef& frame);
    void release(ContentProvider* provider);

    ProviderFactory m_factory;
    std::shared_ptr<Relay> m_relay;
    mutable std::mutex m_mutex; // providers report from their own threads
    std::shared_ptr<ContentProvider> m_contentProvider;
    platform::Logger m_logger { "ContentCaptureManager" };
};

// The camera kind: nothing asks for it; it stays idle and reports nothing.
class CameraCaptureManager : public ContentCaptureManager::ContentProvider {
public:
    ContentCaptureManager::ContentType contentType() const override
    {
        return ContentCaptureManager::ContentType::camera;
    }
    void setDelegate(std::weak_ptr<ContentCaptureManager::ContentProviderDelegate> delegate) override
    {
        m_delegate = std::move(delegate);
    }
    ContentCaptureManager::State state() const override { return {}; }
    void startCapture() override { }
    void stopCapture() override { }

private:
    std::weak_ptr<ContentCaptureManager::ContentProviderDelegate> m_delegate;
};

} // namespace kalvo
