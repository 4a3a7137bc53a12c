#pragma once

#include "platform/core/Async.h"

#include <QImage>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

namespace kalvo {

class MentorAPICache;

// Shows a remote picture through the remote file cache: the placeholder until the picture is
// there, then the content built from it (never both). Loading starts when the view is shown,
// is cancelled when it is hidden and restarts when the URL changes; failures leave the
// placeholder without a message. The main thread only waits; decoding runs on a worker.
class AsyncCachedImage : public QWidget {
    Q_OBJECT
public:
    using PlaceholderFactory = std::function<QWidget*()>;
    using ContentFactory = std::function<QWidget*(const QImage&)>;

    AsyncCachedImage(std::optional<QUrl> url, PlaceholderFactory placeholder, ContentFactory content,
        QWidget* parent = nullptr, MentorAPICache* cache = nullptr);
    ~AsyncCachedImage() override;

    const std::optional<QUrl>& url() const { return m_url; }
    void setUrl(const std::optional<QUrl>& url);
    const std::optional<QImage>& image() const { return m_image; }
    bool isLoading() const { return m_isLoading; }
    // The view shown now: the placeholder or the content.
    QWidget* currentView() const { return m_current; }

signals:
    void imageLoaded();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static QCoro::Task<> load(
        platform::CancelToken token, QPointer<AsyncCachedImage> self, QUrl url, quint64 generation);
    void startLoadIfNeeded();
    void showView(QWidget* view);
    void showImage(const QImage& image);

    std::optional<QUrl> m_url;
    PlaceholderFactory m_placeholder;
    ContentFactory m_content;
    MentorAPICache* m_cache;
    std::optional<QImage> m_image;
    bool m_isLoading = false;
    quint64 m_generation = 0;
    QPointer<QWidget> m_current;
    platform::TaskHandle m_task;
};

} // namespace kalvo
