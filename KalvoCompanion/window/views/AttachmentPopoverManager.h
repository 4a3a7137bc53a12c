#pragma once

#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "platform/core/Published.h"

#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

namespace kalvo {

// One entry of the attachments popover: a symbol and a title, highlighted under the pointer
// while enabled.
class AttachmentMenuItemRow : public QAbstractButton {
    Q_OBJECT
public:
    AttachmentMenuItemRow(const QString& icon, const QString& title, QWidget* parent = nullptr);
    const QString& icon() const { return m_icon; }
    bool isHovered() const { return m_isHovered; }
    QSize sizeHint() const override { return { 144, 34 }; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString m_icon;
    bool m_isHovered = false;
};

// The popover's content: "Upload File" and "Canvas" while no session or a companion
// conversation runs, an empty dark box otherwise.
class AttachmentPopoverContentView : public QWidget {
    Q_OBJECT
public:
    AttachmentPopoverContentView(QWidget* parent = nullptr);
    AttachmentMenuItemRow* uploadRow() const { return m_uploadRow; }
    AttachmentMenuItemRow* canvasRow() const { return m_canvasRow; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    friend class AttachmentPopoverManager;
    QPointer<AttachmentMenuItemRow> m_uploadRow;
    QPointer<AttachmentMenuItemRow> m_canvasRow;
    platform::Subscription m_canvasSubscription;
};

// Owns the small popover of the panel's plus button.
class AttachmentPopoverManager : public QObject {
    Q_OBJECT
public:
    using Activity = MentorViewController::Activity;

    explicit AttachmentPopoverManager(QObject* parent = nullptr);
    ~AttachmentPopoverManager() override;

    QWidget* popover() const { return m_popover; }
    AttachmentPopoverContentView* contentView() const { return m_contentView; }
    const QStringList& allowedContentTypes() const { return m_allowedContentTypes; }

    platform::Published<bool> isCanvasEnabled { false };
    std::function<void(const QUrl&)> onFileSelected;
    std::function<void()> onCanvasSelected;
    // Opens the open panel for the given MIME types and hands the chosen file to `chosen` (never
    // called for a cancelled panel, or one that went away). The default is an application-modal
    // file dialog.
    std::function<void(const QStringList&, std::function<void(const QUrl&)> chosen)> runOpenPanel;

    // Shows the popover above `anchor` with fresh content.
    void show(QWidget* anchor, const QStringList& allowedContentTypes, std::optional<Activity> activity);
    void close();
    bool isShown() const;

private:
    void uploadFile();
    void canvas();

    QPointer<QWidget> m_popover;
    QPointer<AttachmentPopoverContentView> m_contentView;
    QStringList m_allowedContentTypes;
    // The window the popover was shown for: the file panel's owner.
    QPointer<QWidget> m_owner;
    QPointer<QWidget> m_openPanel;
};

} // namespace kalvo
