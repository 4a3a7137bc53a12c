#pragma once

#include "KalvoCompanion/calls/SignallingMessages.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace kalvo {

class SpinnerView;

// Small pieces the contacts, history and menu views share.
namespace lists_ui {

inline const QColor& darkBackground()
{
    static const QColor color(0x1A, 0x1A, 0x1A);
    return color;
}
inline const QColor& accent()
{
    static const QColor color(0xEF, 0x80, 0x63);
    return color;
}
inline QColor faintOutline()
{
    return QColor(128, 128, 128, 77); // gray at 30 %
}

// Green, gray, orange, red for online, offline, away, busy.
QColor presenceColor(signalling::UserStatus status);
QString rawValue(signalling::UserStatus status);

// A label showing a symbol icon of `pointSize` in `color`.
QLabel* symbolLabel(const QString& symbol, int pointSize, const QColor& color, QWidget* parent = nullptr);
QIcon symbolIcon(const QString& symbol, int pointSize, const QList<QColor>& palette);
// A flat button showing only a symbol.
QPushButton* symbolButton(
    const QString& symbol, int pointSize, const QList<QColor>& palette, QWidget* parent = nullptr);

// The thin line under a list row, from `indent` (past the avatar) to the right edge, added to the
// row's `column`.
QFrame* addRowDivider(QWidget* row, QVBoxLayout* column, int indent);

// A plain frame with an optional fill and a rounded outline.
class OutlinedFrame : public QFrame {
public:
    OutlinedFrame(qreal cornerRadius, QColor outline, qreal lineWidth, QWidget* parent = nullptr);
    void setOutline(QColor outline)
    {
        m_outline = outline;
        update();
    }
    void setFill(std::optional<QColor> fill)
    {
        m_fill = fill;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_radius;
    QColor m_outline;
    qreal m_lineWidth;
    std::optional<QColor> m_fill;
};

// A 12 x 12 presence dot with a dark ring.
class StatusBadge : public QWidget {
public:
    explicit StatusBadge(signalling::UserStatus status, QWidget* parent = nullptr);
    void setStatus(signalling::UserStatus status);
    signalling::UserStatus status() const { return m_status; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    signalling::UserStatus m_status;
};

// A round avatar: the picture at `url` once loaded, the initials in white until then (and when
// there is none), a faint ring, and an optional presence badge at the bottom-trailing corner.
class CircleAvatar : public QWidget {
public:
    CircleAvatar(int size, std::optional<QUrl> url, QString initials, QWidget* parent = nullptr);
    void setStatus(std::optional<signalling::UserStatus> status);
    StatusBadge* badge() const { return m_badge; }
    QString initials() const { return m_initials; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_size;
    QString m_initials;
    QWidget* m_image = nullptr;
    StatusBadge* m_badge = nullptr;
};

// A widget that reports pointer entry and exit and clicks.
class HoverArea : public QFrame {
public:
    using QFrame::QFrame;
    std::function<void(bool)> onHover;
    std::function<void()> onClick;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// The scrolled rows of a list page: a gray placeholder when there is nothing to list, else the rows
// and, while loading, a spinner under them. Paging follows the last row coming into view, so the
// owner is asked to check it whenever the list scrolls and after each rebuild.
class RowList {
public:
    RowList(QWidget* owner, QVBoxLayout* layout, const QString& emptyText, const QString& emptyName, int bottomMargin,
        std::function<void()> checkLastRow);

    QLabel* emptyLabel() const { return m_empty; }
    QScrollArea* scrollArea() const { return m_scroll; }
    QWidget* content() const { return m_content; }
    SpinnerView* spinner() const { return m_spinner; }

    // Starts a rebuild: shows the placeholder or the list and lets every row and the spinner go.
    void clear(bool empty);
    void addRow(QWidget* row);
    // Ends a rebuild: the spinner while loading, then a check of the last row once laid out.
    void finish(bool loading);
    // Whether `row` shows at least partly in the scrolled area.
    bool isInView(const QWidget* row) const;

private:
    QWidget* m_owner;
    QLabel* m_empty = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_rows = nullptr;
    SpinnerView* m_spinner = nullptr;
    std::function<void()> m_checkLastRow;
};

} // namespace lists_ui
} // namespace kalvo
