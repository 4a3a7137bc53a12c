/*
 * Supplies the drawing and row-handling pieces that list screens are built from: status colours
 * and names, symbol icons, painted frames, avatars with a status badge, hover and click areas, and
 * a scrolling list. The small widgets paint themselves from stored values, and the avatar layers a
 * loaded image and a badge over its painted initials. A list is refilled by clearing it, adding
 * rows and then finishing, which schedules the owner's last-row check; scrolling triggers the same
 * check.
 */
#include "ListsWidgets.h"

#include "KalvoCompanion/shell/kit/AsyncCachedImage.h"
#include "KalvoCompanion/shell/kit/SpinnerView.h"
#include "KalvoCompanion/shell/kit/SymbolImage.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace kalvo::lists_ui {

QColor presenceColor(signalling::UserStatus status)
{
    switch (status) {
    case signalling::UserStatus::online:
        return QColor(52, 199, 89);
    case signalling::UserStatus::offline:
        return QColor(142, 142, 147);
    case signalling::UserStatus::away:
        return QColor(255, 149, 0);
    case signalling::UserStatus::busy:
        return QColor(255, 59, 48);
    }
    // Reached only for a value outside the four enumerators; with no default case, compilers can
    // warn when a new one is not handled.
    return Qt::gray;
}

QString rawValue(signalling::UserStatus status)
{
    switch (status) {
    case signalling::UserStatus::online:
        return QStringLiteral("online");
    case signalling::UserStatus::offline:
        return QStringLiteral("offline");
    case signalling::UserStatus::away:
        return QStringLiteral("away");
    case signalling::UserStatus::busy:
        return QStringLiteral("busy");
    }
    return QString();
}

QIcon symbolIcon(const QString& symbol, int pointSize, const QList<QColor>& palette)
{
    // Rendered at twice the point size so the icon stays sharp on dense screens; the size shown is
    // set by the widget that uses it, as symbolButton does with setIconSize.
    return QIcon(QPixmap::fromImage(SymbolImage(symbol).render(pointSize * 2, palette)));
}

QLabel* symbolLabel(const QString& symbol, int pointSize, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(parent);
    QPixmap pixmap = QPixmap::fromImage(SymbolImage(symbol).render(pointSize * 2, { color }));
    // Marks the doubled rendering as two pixels per unit: a symbol of point size 16 is rendered at
    // 32 and laid out at 16. Without it the label would come out twice as large.
    pixmap.setDevicePixelRatio(2);
    label->setPixmap(pixmap);
    // The symbol's name doubles as the object name, so the label can be found by it with
    // findChild.
    label->setObjectName(symbol);
    return label;
}

QPushButton* symbolButton(const QString& symbol, int pointSize, const QList<QColor>& palette, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    button->setIcon(symbolIcon(symbol, pointSize, palette));
    button->setIconSize(QSize(pointSize, pointSize));
    button->setObjectName(symbol);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    return button;
}

OutlinedFrame::OutlinedFrame(qreal cornerRadius, QColor outline, qreal lineWidth, QWidget* parent)
    : QFrame(parent)
    , m_radius(cornerRadius)
    , m_outline(outline)
    , m_lineWidth(lineWidth)
{
}

void OutlinedFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen paints half its width on each side of the path, so the box is drawn in by that half.
    // With a width of 2 each edge moves in by 1 and the stroke ends exactly at the widget's border
    // instead of being clipped.
    const QRectF box = QRectF(rect()).adjusted(m_lineWidth / 2, m_lineWidth / 2, -m_lineWidth / 2, -m_lineWidth / 2);
    if (m_fill) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*m_fill);
        painter.drawRoundedRect(box, m_radius, m_radius);
    }
    painter.setPen(QPen(m_outline, m_lineWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box, m_radius, m_radius);
}

StatusBadge::StatusBadge(signalling::UserStatus status, QWidget* parent)
    : QWidget(parent)
    , m_status(status)
{
    setFixedSize(12, 12);
    // The badge lies over its avatar; letting mouse events through keeps that corner from
    // swallowing clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StatusBadge::setStatus(signalling::UserStatus status)
{
    m_status = status;
    update();
}

void StatusBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(darkBackground(), 2));
    painter.setBrush(presenceColor(m_status));
    // The 10-unit circle plus half of the 2-unit pen on each side spans 0 to 12, filling the fixed
    // size exactly. The ring in the background colour separates the dot from the picture beneath.
    painter.drawEllipse(QRectF(1, 1, 10, 10));
}

CircleAvatar::CircleAvatar(int size, std::optional<QUrl> url, QString initials, QWidget* parent)
    : QWidget(parent)
    , m_size(size)
    , m_initials(std::move(initials))
{
    setFixedSize(size, size);
    if (url) {
        // The image is a child widget lying over the painted initials. Its placeholder is an empty
        // widget, so the initials stay visible until a picture arrives.
        auto* image = new AsyncCachedImage(
            url, [] { return new QWidget; },
            [size](const QImage& loaded) {
                auto* label = new QLabel;
                QPixmap rounded(size, size);
                rounded.fill(Qt::transparent);
                QPainter painter(&rounded);
                painter.setRenderHint(QPainter::Antialiasing);
                QPainterPath clip;
                clip.addEllipse(0, 0, size, size);
                painter.setClipPath(clip);
                // Scaled to cover the circle and centred, the overflow being cut by the clip: for
                // size 40, a 200x100 picture becomes 80x40 and is drawn at x = -20, losing 20 on
                // each side.
                const QImage scaled
                    = loaded.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
                painter.drawImage(QPoint((size - scaled.width()) / 2, (size - scaled.height()) / 2), scaled);
                label->setPixmap(rounded);
                return label;
            },
            this);
        image->setGeometry(0, 0, size, size);
        m_image = image;
    }
}

void CircleAvatar::setStatus(std::optional<signalling::UserStatus> status)
{
    // No status means no badge at all, which differs from an offline status, drawn as a grey dot.
    if (!status) {
        delete m_badge;
        m_badge = nullptr;
        return;
    }
    if (!m_badge) {
        m_badge = new StatusBadge(*status, this);
        // Sits in the bottom right corner, at 28,28 for an avatar of 40. The explicit show() is
        // needed because a child added to an already visible parent starts hidden.
        m_badge->move(m_size - 12, m_size - 12);
        m_badge->show();
    }
    m_badge->setStatus(*status);
    // Keeps the badge above the image, its sibling.
    m_badge->raise();
}

void CircleAvatar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(128, 128, 128, 60));
    painter.drawEllipse(QRectF(0.5, 0.5, m_size - 1, m_size - 1));
    QFont font = painter.font();
    // A third of the diameter in whole pixels, but at least 10: size 40 gives 13, while size 24
    // would give 8 and gets 10.
    font.setPixelSize(qMax(10, m_size / 3));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, m_initials);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(faintOutline(), 1));
    painter.drawEllipse(QRectF(0.5, 0.5, m_size - 1, m_size - 1));
}

void HoverArea::enterEvent(QEnterEvent* event)
{
    QFrame::enterEvent(event);
    if (onHover)
        onHover(true);
}

void HoverArea::leaveEvent(QEvent* event)
{
    QFrame::leaveEvent(event);
    if (onHover)
        onHover(false);
}

void HoverArea::mouseReleaseEvent(QMouseEvent* event)
{
    QFrame::mouseReleaseEvent(event);
    // Counts as a click only if the left button is released inside the area, so dragging out
    // before release cancels it. The callback comes last, with nothing of this widget used after
    // it.
    if (onClick && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        onClick();
}

QFrame* addRowDivider(QWidget* row, QVBoxLayout* column, int indent)
{
    auto* line = new QHBoxLayout;
    line->setContentsMargins(indent, 0, 0, 0);
    auto* divider = new QFrame(row);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(128,128,128,160);"));
    line->addWidget(divider);
    column->addLayout(line);
    return divider;
}

// Stacks the empty-text label and the scroll area in the owner's layout; clear() decides which of
// the two shows. The callbacks capture this object and call checkLastRow without testing it, so
// the list must stay at its address while the owner lives, and the function must not be empty.
RowList::RowList(QWidget* owner, QVBoxLayout* layout, const QString& emptyText, const QString& emptyName,
    int bottomMargin, std::function<void()> checkLastRow)
    : m_owner(owner)
    , m_checkLastRow(std::move(checkLastRow))
{
    m_empty = new QLabel(emptyText, owner);
    m_empty->setObjectName(emptyName);
    m_empty->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_empty->setContentsMargins(0, 40, 0, 0);
    m_empty->setStyleSheet(QStringLiteral("color: gray; font-size: 22px;"));
    layout->addWidget(m_empty, 1);

    m_scroll = new QScrollArea(owner);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget;
    m_content->setStyleSheet(QStringLiteral("background: transparent;"));
    m_rows = new QVBoxLayout(m_content);
    m_rows->setSpacing(0);
    m_rows->setContentsMargins(0, 0, 0, bottomMargin);
    m_scroll->setWidget(m_content);
    layout->addWidget(m_scroll, 1);
    m_scroll->viewport()->setAutoFillBackground(false);
    QObject::connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, owner, [this] { m_checkLastRow(); });
}

void RowList::clear(bool empty)
{
    m_empty->setVisible(empty);
    m_scroll->setVisible(!empty);
    // Takes out rows, spinner and stretch alike; the stretch has no widget. Widgets are deleted
    // later rather than at once, so a row whose own event led to the refill is not destroyed while
    // still handling it.
    while (auto* item = m_rows->takeAt(0)) {
        if (auto* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    // The spinner was among the widgets just scheduled for deletion, so its pointer must not be
    // kept.
    m_spinner = nullptr;
}

void RowList::addRow(QWidget* row)
{
    m_rows->addWidget(row);
}

void RowList::finish(bool loading)
{
    if (loading) {
        m_spinner = new SpinnerView(SpinnerView::Appearance::dark, m_content);
        m_spinner->setFixedSize(24, 24);
        m_rows->addWidget(m_spinner, 0, Qt::AlignHCenter);
    }
    // Takes up spare height so that a few rows stay at the top instead of spreading out.
    m_rows->addStretch(1);
    // A list too short to scroll sends no scroll signal, so the check is also queued here. It
    // waits for the event loop instead of running in the middle of the refill, and is dropped if
    // the owner is destroyed first.
    QTimer::singleShot(0, m_owner, [this] { m_checkLastRow(); });
}

// Partly visible counts as in view: in a viewport 500 high, a 60-high row at y = 480 is, one at y
// = 500 is not. The row must be a descendant of the viewport, as mapTo() requires.
bool RowList::isInView(const QWidget* row) const
{
    const QRect inViewport(row->mapTo(m_scroll->viewport(), QPoint(0, 0)), row->size());
    return inViewport.intersects(m_scroll->viewport()->rect());
}

} // namespace kalvo::lists_ui
