/*
 * Shows a placeholder widget until a picture is fetched through the cache and decoded, then swaps
 * in the widget the content factory makes from it. Becoming visible or getting a new URL while
 * visible leads to startLoadIfNeeded(), which starts the load() coroutine through m_task. The
 * coroutine waits for the cached file and for the decoding, then hands the picture to showImage().
 * Cancellation, the guarded self pointer and m_generation together keep an outdated load from
 * touching the widget.
 */
#include "AsyncCachedImage.h"

#include "KalvoCompanion/shell/cache/MentorAPICache.h"
#include "platform/media/ImageFileReader.h"

#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace kalvo {

namespace {

QImage decodeImage(const QString& path)
{
    platform::ImageFileReader::Options options;
    options.autoTransform = true;
    // A picture in a view: no larger than a 4K screen needs, whatever the camera made.
    options.boundingSize = QSize(4096, 4096);
    return platform::ImageFileReader::read(path, options);
}

} // namespace

AsyncCachedImage::AsyncCachedImage(std::optional<QUrl> url, PlaceholderFactory placeholder, ContentFactory content,
    QWidget* parent, MentorAPICache* cache)
    : QWidget(parent)
    , m_url(std::move(url))
    , m_placeholder(std::move(placeholder))
    , m_content(std::move(content))
    , m_cache(cache)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    showView(m_placeholder ? m_placeholder() : new QWidget);
}

AsyncCachedImage::~AsyncCachedImage() = default;

void AsyncCachedImage::setUrl(const std::optional<QUrl>& url)
{
    if (url == m_url)
        return;
    m_url = url;
    m_task.cancel();
    m_isLoading = false;
    // A load still running for the old URL carries the old number, so its result is dropped:
    // started at 0, it finds 1 here and returns.
    ++m_generation;
    if (m_image) {
        m_image.reset();
        showView(m_placeholder ? m_placeholder() : new QWidget);
    }
    // A hidden widget only records the URL; showEvent() starts the load later.
    if (isVisible())
        startLoadIfNeeded();
}

void AsyncCachedImage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    startLoadIfNeeded();
}

void AsyncCachedImage::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (m_isLoading) {
        m_task.cancel();
        m_isLoading = false;
        ++m_generation;
    }
}

void AsyncCachedImage::startLoadIfNeeded()
{
    if (m_image || !m_url || m_isLoading)
        return;
    m_isLoading = true;
    m_task.start(&AsyncCachedImage::load, QPointer<AsyncCachedImage>(this), *m_url, m_generation);
}

QCoro::Task<> AsyncCachedImage::load(
    platform::CancelToken token, QPointer<AsyncCachedImage> self, QUrl url, quint64 generation)
{
    MentorAPICache& cache = self->m_cache ? *self->m_cache : MentorAPICache::shared();
    std::optional<QImage> image;
    try {
        const QUrl local = co_await cache.cachedFile(url);
        // The widget may have been destroyed while the coroutine was suspended, so self is tested
        // again after each wait.
        if (token.isCancelled() || !self)
            co_return;
        // Named future: GCC 12 mishandles temporaries inside a co_await expression.
        QFuture<QImage> decoding = QtConcurrent::run(&decodeImage, local.toLocalFile());
        QImage decoded = co_await decoding;
        if (!decoded.isNull())
            image = std::move(decoded);
    } catch (...) {
        // Failures leave the placeholder; the next appearance tries again.
    }
    // An outdated load must also leave m_isLoading alone, since the flag may by now belong to a
    // newer load.
    if (token.isCancelled() || !self || self->m_generation != generation)
        co_return;
    self->m_isLoading = false;
    if (image)
        self->showImage(*image);
}

void AsyncCachedImage::showImage(const QImage& image)
{
    m_image = image;
    showView(m_content ? m_content(image) : new QWidget);
    emit imageLoaded();
}

void AsyncCachedImage::showView(QWidget* view)
{
    if (m_current) {
        layout()->removeWidget(m_current);
        // Deletion waits for the event loop, so a view can be replaced from within its own event
        // handler.
        m_current->deleteLater();
    }
    m_current = view;
    layout()->addWidget(view);
    view->show();
}

} // namespace kalvo
