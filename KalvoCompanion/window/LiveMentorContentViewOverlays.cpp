// The views laid over the content: overlays stacked on the player and the drop target for files.
#include "KalvoCompanion/window/views/DragAndDropView.h"
#include "LiveMentorContentView.h"

#include <QDragEnterEvent>
#include <QPointer>

#include <algorithm>
#include <cstdio>

namespace kalvo {

void LiveMentorContentView::attachOverlay(QWidget* overlay)
{
    if (!overlay)
        return;
    overlay->setParent(m_playerContainerView);
    m_overlays.erase(std::remove(m_overlays.begin(), m_overlays.end(), nullptr), m_overlays.end());
    if (std::find(m_overlays.begin(), m_overlays.end(), overlay) == m_overlays.end())
        m_overlays.emplace_back(overlay);
    // Stacked over the player in the order they came.
    for (const auto& attached : m_overlays)
        attached->raise();
    overlay->show();
    layOut();
}

void LiveMentorContentView::showCallVideo(QWidget* video)
{
    MentorContentView::showCallVideo(video);
    for (QWidget* control :
        { m_containerInfoView.data(), m_captionBar.data(), m_logoView.data(), m_modeButton.data() }) {
        if (control)
            control->raise();
    }
}

void LiveMentorContentView::detachOverlay(QWidget* overlay)
{
    if (!overlay)
        return;
    m_overlays.erase(std::remove(m_overlays.begin(), m_overlays.end(), overlay), m_overlays.end());
    overlay->hide();
    overlay->setParent(nullptr);
}

DragAndDropView* LiveMentorContentView::dragDropView()
{
    if (!m_dragDropView) {
        auto* view = new DragAndDropView(this);
        view->setGeometry(0, 0, 100, 100);
        view->allowedFileTypes = QStringList { QStringLiteral("image/*"), QStringLiteral("application/pdf") };
        // Drags reach it through this view, whichever part of the view lies under the pointer;
        // clicks go past it to what lies below (the radial menu's bubbles lie beneath the rest).
        view->setAcceptDrops(false);
        view->setAttribute(Qt::WA_TransparentForMouseEvents);
        QPointer<LiveMentorContentView> self(this);
        view->onDrop = [self](const QList<QUrl>& urls) {
            if (!self || urls.isEmpty())
                return;
            for (const QUrl& url : urls)
                std::printf("*** dropped File: %s\n", url.toString().toUtf8().constData());
            std::fflush(stdout);
            if (self->onSelectFile)
                self->onSelectFile(urls.front());
        };
        view->lower();
        view->show();
        m_dragDropView = view;
    }
    return m_dragDropView;
}

// Drags over the avatar or the panel reach the drop target beneath them.
void LiveMentorContentView::dragEnterEvent(QDragEnterEvent* event)
{
    dragDropView()->draggingEntered(event);
}

void LiveMentorContentView::dragMoveEvent(QDragMoveEvent* event)
{
    dragDropView()->draggingUpdated(event);
}

void LiveMentorContentView::dragLeaveEvent(QDragLeaveEvent* event)
{
    dragDropView()->draggingExited();
    event->accept();
}

void LiveMentorContentView::dropEvent(QDropEvent* event)
{
    dragDropView()->performDragOperation(event);
}

} // namespace kalvo
