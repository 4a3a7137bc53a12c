/*
 * Filters the URLs of a drag and hands the survivors to onDrop. The Qt event handlers only forward
 * to the public drag steps, so another widget can drive the same path. Entering runs the filters
 * and stores the verdict, moves answer from that stored verdict, and the drop filters its own data
 * afresh. draggingEntered therefore has to come before draggingUpdated, or a move is answered with
 * the verdict of an earlier drag.
 */
#include "DragAndDropView.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QMimeDatabase>

#include <cmath>
#include <cstdio>

namespace kalvo {

namespace {

// A double as the diagnostics print it: always with a fraction ("10.0", "-1.0").
QString printed(double value)
{
    // Whole values below 1e15 get one decimal, so 10 prints as "10.0". The rest use 17 significant
    // digits, enough to read the same double back.
    if (std::floor(value) == value && std::abs(value) < 1e15)
        return QString::number(value, 'f', 1);
    return QString::number(value, 'g', 17);
}

void printLine(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    // Flushed per line because stdout is block-buffered when it goes to a pipe or a file.
    std::fflush(stdout);
}

QString describe(const QList<QUrl>& urls)
{
    QStringList parts;
    for (const QUrl& url : urls)
        parts << url.toString();
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

DragAndDropView::DragAndDropView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

QList<QUrl> DragAndDropView::fileURLs(const QMimeData& data)
{
    if (!data.hasUrls())
        return {};
    return data.urls();
}

bool DragAndDropView::conforms(const QUrl& url, const QString& type)
{
    static const QMimeDatabase database;
    // Matches on the name alone, so the file is not opened and need not exist.
    const QMimeType mime = database.mimeTypeForFile(url.path(), QMimeDatabase::MatchExtension);
    // An unknown extension has no type to conform with.
    if (!mime.isValid() || mime.isDefault())
        return false;
    if (type.endsWith(QLatin1String("/*"))) {
        const QString family = type.left(type.size() - 1);
        if (mime.name().startsWith(family))
            return true;
        for (const QString& parent : mime.allAncestors())
            if (parent.startsWith(family))
                return true;
        return false;
    }
    return mime.inherits(type);
}

std::optional<double> DragAndDropView::fileSizeInMegabytes(const QUrl& url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    const QFileInfo info(url.toLocalFile());
    if (!info.exists() || !info.isFile())
        return std::nullopt;
    // 1 << 20 is 1048576, so a file of 1572864 bytes gives 1.5.
    return double(info.size()) / double(1 << 20);
}

QList<QUrl> DragAndDropView::allowedURLs(const QMimeData& data) const
{
    QList<QUrl> urls = fileURLs(data);
    // An unset list skips its filter, while a set but empty list rejects every URL. The suffix is
    // what follows the last dot, in lower case: "A.TAR.GZ" is looked up as "gz".
    if (allowedExtensions) {
        QList<QUrl> kept;
        for (const QUrl& url : urls)
            if (allowedExtensions->contains(QFileInfo(url.path()).suffix().toLower()))
                kept << url;
        urls = kept;
    }
    if (allowedFileTypes) {
        QList<QUrl> kept;
        for (const QUrl& url : urls) {
            for (const QString& type : *allowedFileTypes) {
                if (conforms(url, type)) {
                    kept << url;
                    // One match is enough; going on would add the URL once per matching type.
                    break;
                }
            }
        }
        urls = kept;
    }
    if (allowedMaxFileSizeMegaBytes) {
        QList<QUrl> kept;
        for (const QUrl& url : urls) {
            // With a limit set, a URL without a readable size is dropped and logged as -1.0. A
            // size equal to the limit passes.
            const auto size = fileSizeInMegabytes(url);
            if (size && *size <= *allowedMaxFileSizeMegaBytes)
                kept << url;
            else
                printLine(QStringLiteral("file to big at url: ") + url.toString() + QStringLiteral(", size: ")
                    + printed(size.value_or(-1.0)));
        }
        urls = kept;
    }
    return urls;
}

bool DragAndDropView::shouldAllowDrag(const QMimeData& data) const
{
    const QList<QUrl> urls = allowedURLs(data);
    const bool canAccept = !urls.isEmpty();
    printLine(QStringLiteral("_shouldAllowDrag:: draggingInfo:: ") + describe(fileURLs(data)) + QStringLiteral(", ")
        + QStringLiteral("canAccept: ") + (canAccept ? QStringLiteral("true") : QStringLiteral("false"))
        + QStringLiteral(", ") + QStringLiteral("allowedURLs: ") + describe(urls));
    return canAccept;
}

void DragAndDropView::setDraggingEntered(bool entered)
{
    m_isDraggingEntered = entered;
    update();
}

void DragAndDropView::setReceivingAllowedDrag(bool allowed)
{
    m_isReceivingAllowedDrag = allowed;
    update();
}

void DragAndDropView::dragEnterEvent(QDragEnterEvent* event)
{
    draggingEntered(event);
}

void DragAndDropView::dragMoveEvent(QDragMoveEvent* event)
{
    draggingUpdated(event);
}

void DragAndDropView::dragLeaveEvent(QDragLeaveEvent* event)
{
    draggingExited();
    event->accept();
}

void DragAndDropView::dropEvent(QDropEvent* event)
{
    performDragOperation(event);
}

void DragAndDropView::draggingEntered(QDragEnterEvent* event)
{
    const bool can = event->mimeData() && shouldAllowDrag(*event->mimeData());
    setDraggingEntered(true);
    setReceivingAllowedDrag(can);
    if (can) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DragAndDropView::draggingUpdated(QDragMoveEvent* event)
{
    // Reuses the verdict from entering, so moves neither stat the files nor print again.
    if (m_isReceivingAllowedDrag) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DragAndDropView::draggingExited()
{
    setDraggingEntered(false);
}

void DragAndDropView::performDragOperation(QDropEvent* event)
{
    setDraggingEntered(false);
    // Checked again before the drop; only files that pass the filters are delivered.
    const QList<QUrl> urls = event->mimeData() ? allowedURLs(*event->mimeData()) : QList<QUrl>();
    if (urls.isEmpty()) {
        event->ignore();
        return;
    }
    if (onDrop)
        onDrop(urls);
    // Reports a copy, so the source has no reason to remove its originals as it might after a
    // move.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

} // namespace kalvo
