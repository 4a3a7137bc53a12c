#pragma once

#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QMimeData;

namespace kalvo {

// Accepts files dragged onto it, checks them against optional lists of extensions and file
// types and an optional size limit, and hands the accepted files to onDrop. Draws nothing.
class DragAndDropView : public QWidget {
    Q_OBJECT
public:
    explicit DragAndDropView(QWidget* parent = nullptr);

    // Lower-case extensions; none accepts every extension.
    std::optional<QStringList> allowedExtensions;
    // MIME types ("image/*" for a whole family, "application/pdf"); none accepts every type.
    std::optional<QStringList> allowedFileTypes;
    // Largest accepted file in MiB; none means no limit.
    std::optional<double> allowedMaxFileSizeMegaBytes;
    std::function<void(const QList<QUrl>&)> onDrop;

    bool isDraggingEntered() const { return m_isDraggingEntered; }
    bool isReceivingAllowedDrag() const { return m_isReceivingAllowedDrag; }

    bool shouldAllowDrag(const QMimeData& data) const;
    QList<QUrl> allowedURLs(const QMimeData& data) const;
    static QList<QUrl> fileURLs(const QMimeData& data);
    // Whether `url`'s type, derived from its extension, is `type` or one of its kind.
    static bool conforms(const QUrl& url, const QString& type);
    // Size in MiB; none when it cannot be read.
    static std::optional<double> fileSizeInMegabytes(const QUrl& url);

    // The drag's steps, also for a view that takes drags on this view's behalf.
    void draggingEntered(QDragEnterEvent* event);
    void draggingUpdated(QDragMoveEvent* event);
    void draggingExited();
    void performDragOperation(QDropEvent* event);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setDraggingEntered(bool entered);
    void setReceivingAllowedDrag(bool allowed);

    bool m_isDraggingEntered = false;
    bool m_isReceivingAllowedDrag = false;
};

} // namespace kalvo
