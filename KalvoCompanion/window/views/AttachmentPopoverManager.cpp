/*
 * Builds a small popup menu above an anchor widget and passes on what the user picks there. show()
 * stores the allowed types and the anchor's window, then rebuilds the content; a click on a row
 * lands in uploadFile() or canvas(), which close the popup before calling out through the public
 * callbacks. The file picker sits behind the replaceable runOpenPanel, whose default opens one
 * window-modal dialog at a time. Because that dialog takes its owner and types from the last
 * show(), show() has to come before an upload.
 */
#include "AttachmentPopoverManager.h"

#include "KalvoCompanion/shell/kit/SymbolImage.h"

#include <QEnterEvent>
#include <QFileDialog>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace kalvo {

namespace {

const QColor primary(255, 255, 255, 217);
const QColor secondary(235, 235, 245, 140);

} // namespace

AttachmentMenuItemRow::AttachmentMenuItemRow(const QString& icon, const QString& title, QWidget* parent)
    : QAbstractButton(parent)
    , m_icon(icon)
{
    setText(title);
    // A click on the row leaves keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

void AttachmentMenuItemRow::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    // Hover is recorded only while enabled, so a row that becomes enabled under a resting pointer
    // stays plain until the pointer enters again.
    if (isEnabled()) {
        m_isHovered = true;
        update();
    }
}

void AttachmentMenuItemRow::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    // Skipping a disabled row loses nothing: changeEvent() cleared the flag when the row was
    // disabled.
    if (isEnabled()) {
        m_isHovered = false;
        update();
    }
}

void AttachmentMenuItemRow::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // leaveEvent() ignores a disabled row, so without this reset a pointer that left meanwhile
        // would leave the highlight on when the row is enabled again.
        if (!isEnabled())
            m_isHovered = false;
        update();
    }
}

void AttachmentMenuItemRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_isHovered && isEnabled()) {
        QColor fill = primary;
        // Replaces the alpha of 217 that comes with the colour instead of scaling it, so the fill
        // is white at 8 percent.
        fill.setAlphaF(0.08f);
        QPainterPath background;
        background.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(background, fill);
    }
    const QColor color = isEnabled() ? primary : secondary;
    // Symbol 18 wide, then the title, 10 apart; padding 16 left and right.
    const SymbolImage symbol(m_icon);
    const qreal ratio = devicePixelRatioF();
    // Rendered in device pixels and then tagged with the ratio, so it stays sharp and still covers
    // about 15 logical units: a ratio of 2 asks for 30.
    QImage image = symbol.render(int(std::ceil(15 * ratio)), { color });
    image.setDevicePixelRatio(ratio);
    const QRectF symbolBox(16, 0, 18, height());
    // 7.5 is half of the 15 unit image. The box spans 16 to 34, its centre is 25, and so the image
    // starts at x 17.5.
    painter.drawImage(QPointF(symbolBox.center().x() - 7.5, symbolBox.center().y() - 7.5), image);
    QFont font = this->font();
    font.setPixelSize(14);
    painter.setFont(font);
    painter.setPen(color);
    // The title starts at x 44 and gives up 60 of the width in total; at the hinted width of 144
    // it has 84 left.
    painter.drawText(
        QRectF(16 + 18 + 10, 0, width() - 16 - 18 - 10 - 16, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

AttachmentPopoverContentView::AttachmentPopoverContentView(QWidget* parent)
    : QWidget(parent)
{
    // The rounded background leaves the corners unpainted; this lets them show what lies behind
    // instead of a filled rectangle.
    setAttribute(Qt::WA_TranslucentBackground);
}

void AttachmentPopoverContentView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    background.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(background, QColor(0x1A, 0x1A, 0x1A));
}

AttachmentPopoverManager::AttachmentPopoverManager(QObject* parent)
    : QObject(parent)
{
    // Transient: a popup closes when the user clicks elsewhere.
    m_popover = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    m_popover->setAttribute(Qt::WA_TranslucentBackground);
    m_popover->resize(160, 80);
    auto* layout = new QVBoxLayout(m_popover);
    layout->setContentsMargins(0, 0, 0, 0);
    // The default picker is assigned to a public member, so an owner can put another one in its
    // place after construction.
    runOpenPanel = [this](const QStringList& types, std::function<void(const QUrl&)> chosen) {
        // A second request only brings the open panel forward. Its own `chosen` is dropped, and
        // the callback of the first request stays in force.
        if (m_openPanel) {
            m_openPanel->raise();
            m_openPanel->activateWindow();
            return;
        }
        // The panel belongs to the window it serves: the desktop's own file chooser is no window
        // of ours to stack, and without an owner it would open under the floating companion. It
        // lives on the heap, not in a nested event loop's frame: a sign-out while it is open
        // closes every window, and the panel goes with its owner, nothing chosen.
        auto* dialog = new QFileDialog(m_owner, QStringLiteral("Upload File"));
        // Limits the choice to one existing file, which is why taking the first URL below is
        // enough.
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setMimeTypeFilters(types);
        // It holds her window only: the tray's menu (Sign Out, Quit) still opens meanwhile.
        dialog->setWindowModality(Qt::WindowModal);
        m_openPanel = dialog;
        connect(dialog, &QDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
            const QList<QUrl> urls = result == QDialog::Accepted ? dialog->selectedUrls() : QList<QUrl>();
            // The lambda runs inside the dialog's own signal, so the deletion is posted rather
            // than done here.
            dialog->deleteLater();
            if (!urls.isEmpty() && chosen)
                chosen(urls.first());
        });
        dialog->show();
    };
}

AttachmentPopoverManager::~AttachmentPopoverManager()
{
    // An open panel chooses for no one once its manager is gone.
    delete m_openPanel.data();
    // The popup has no parent, so nothing else deletes it. Its content goes with it, and so does
    // the subscription to isCanvasEnabled, while that member still exists.
    delete m_popover.data();
}

bool AttachmentPopoverManager::isShown() const
{
    return m_popover && m_popover->isVisible();
}

void AttachmentPopoverManager::show(
    QWidget* anchor, const QStringList& allowedContentTypes, std::optional<Activity> activity)
{
    // Kept for later: uploadFile() reads the types only when the row is clicked.
    m_allowedContentTypes = allowedContentTypes;
    m_owner = anchor ? anchor->window() : nullptr;
    if (!m_popover)
        return;
    // Deleted at once, which also takes it out of the popup's layout, so there is one content
    // widget at a time.
    delete m_contentView.data();
    auto* content = new AttachmentPopoverContentView(m_popover);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 8, 0, 8);
    stack->setSpacing(1);
    // No activity counts like a companion conversation; with another activity the content gets no
    // rows.
    if (!activity || *activity == Activity::talkingToMentor) {
        content->m_uploadRow
            = new AttachmentMenuItemRow(QStringLiteral("doc.badge.plus"), QStringLiteral("Upload File"));
        content->m_canvasRow
            = new AttachmentMenuItemRow(QStringLiteral("pencil.and.scribble"), QStringLiteral("Canvas"));
        stack->addWidget(content->m_uploadRow);
        stack->addWidget(content->m_canvasRow);
        connect(content->m_uploadRow, &QAbstractButton::clicked, this, &AttachmentPopoverManager::uploadFile);
        connect(content->m_canvasRow, &QAbstractButton::clicked, this, &AttachmentPopoverManager::canvas);
        // The canvas entry follows the manager's flag while open.
        QPointer<AttachmentMenuItemRow> canvasRow = content->m_canvasRow;
        // The subscription is stored in the content, so it lasts as long as the rows it serves,
        // and the next show() makes a new one.
        content->m_canvasSubscription = isCanvasEnabled.subscribe(
            [canvasRow](const bool& enabled) {
                if (canvasRow)
                    canvasRow->setEnabled(enabled);
            },
            platform::Delivery::immediate);
    }
    // Takes the spare height below the rows, so they stay at the top.
    stack->addStretch(1);
    m_contentView = content;
    m_popover->layout()->addWidget(content);
    if (anchor) {
        // Above the anchor's top edge, centred on it.
        const QPoint top = anchor->mapToGlobal(QPoint(anchor->width() / 2, 0));
        // For an anchor 40 wide at global (500, 600) the point is (520, 600); a popup of 160 x 80
        // goes to (440, 516) and ends 4 above the anchor. Without an anchor the popup keeps its
        // last position.
        m_popover->move(top.x() - m_popover->width() / 2, top.y() - m_popover->height() - 4);
    }
    m_popover->show();
}

void AttachmentPopoverManager::close()
{
    if (m_popover)
        m_popover->hide();
}

void AttachmentPopoverManager::uploadFile()
{
    close();
    if (!runOpenPanel)
        return;
    // The choice can arrive long after this method has returned, so the callback checks that the
    // manager still exists. onFileSelected is read at that moment, not when the panel opens.
    QPointer<AttachmentPopoverManager> self(this);
    runOpenPanel(m_allowedContentTypes, [self](const QUrl& url) {
        if (self && self->onFileSelected)
            self->onFileSelected(url);
    });
}

void AttachmentPopoverManager::canvas()
{
    close();
    if (onCanvasSelected)
        onCanvasSelected();
}

} // namespace kalvo
