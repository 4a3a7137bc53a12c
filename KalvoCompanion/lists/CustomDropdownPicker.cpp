/*
 * Draws a drop-down from two parts: a button showing the current choice, and a bordered list of
 * rows that normally becomes a child of the window so it can float over other content. A click on
 * the button runs setIsExpanded(), which rebuilds the rows from descriptions(), refreshes the
 * texts and check marks, then positions and shows the list. A click on a row goes through select()
 * to the derived class, which holds the selection; updateView() reads it back and the list folds.
 * No layout ties the list to the button, so size reports and the picker's own move and resize
 * events call placeList().
 */
#include "KalvoCompanion/lists/CustomDropdownPicker.h"

#include "KalvoCompanion/shell/kit/BorderedView.h"
#include "KalvoCompanion/shell/kit/SizeObserver.h"
#include "KalvoCompanion/shell/kit/SymbolImage.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace kalvo {

namespace {

constexpr int horizontalPadding = 12;
constexpr int verticalPadding = 8;
constexpr qreal cornerRadius = 12;
constexpr int symbolSize = 14;

QColor borderColor()
{
    QColor grey(Qt::gray);
    grey.setAlphaF(0.3);
    return grey;
}

// A plain button: padded text in white, then either a symbol at the trailing edge or nothing. The
// whole padded rectangle takes clicks.
class LabelButton : public QAbstractButton {
public:
    LabelButton(const QString& symbol, const QColor& symbolColor, bool singleLine, QColor background, QWidget* parent)
        : QAbstractButton(parent)
        , m_symbol(symbol)
        , m_symbolColor(symbolColor)
        , m_singleLine(singleLine)
        , m_background(background)
    {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    // Hiding the symbol only stops its drawing. textWidth() keeps its space reserved, so the text
    // neither shifts nor rewraps when the check mark moves to another row.
    void setShowsSymbol(bool shows)
    {
        m_showsSymbol = shows;
        update();
    }
    bool showsSymbol() const { return m_showsSymbol; }
    // The text as drawn: elided on one line for the button, whole for a row.
    QString shownText() const
    {
        if (!m_singleLine)
            return text();
        return fontMetrics().elidedText(text(), Qt::ElideRight, textWidth());
    }

    bool hasHeightForWidth() const override { return true; }
    // Must leave the text the same width as textWidth() does, or rows would wrap differently from
    // how they were measured. A width of 200 leaves 200 - 24 - 14 - 8 = 154 for the text; wrapped
    // text measuring 34 high then gives 34 + 16 = 50.
    int heightForWidth(int width) const override
    {
        const int lines = m_singleLine
            ? fontMetrics().height()
            : fontMetrics()
                  .boundingRect(
                      QRect(0, 0, width - 2 * horizontalPadding - symbolSize - 8, 100000), Qt::TextWordWrap, text())
                  .height();
        return std::max(lines, symbolSize) + 2 * verticalPadding;
    }
    QSize sizeHint() const override { return { QWidget::width(), heightForWidth(QWidget::width()) }; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_background.isValid())
            painter.fillRect(rect(), m_background);
        painter.setPen(Qt::white);
        const QRect textRect(horizontalPadding, verticalPadding, textWidth(), height() - 2 * verticalPadding);
        painter.drawText(
            textRect, Qt::AlignLeft | Qt::AlignVCenter | (m_singleLine ? 0 : Qt::TextWordWrap), shownText());
        if (m_showsSymbol) {
            // Rendered at twice the drawn size, so that it keeps its detail on a high-density
            // screen.
            const QImage image = SymbolImage(m_symbol).render(symbolSize * 2, { m_symbolColor });
            const QRect target(
                QWidget::width() - horizontalPadding - symbolSize, (height() - symbolSize) / 2, symbolSize, symbolSize);
            painter.drawImage(target, image);
        }
    }

private:
    int textWidth() const { return QWidget::width() - 2 * horizontalPadding - symbolSize - 8; }

    QString m_symbol;
    QColor m_symbolColor;
    bool m_singleLine;
    QColor m_background;
    bool m_showsSymbol = true;
};

} // namespace

// The button gets no text here: selectionDescription() is pure virtual and cannot be called until
// the derived part exists, so the derived constructor calls updateView() itself.
DropdownPickerBase::DropdownPickerBase(
    QColor backgroundColor, QColor optionsBackgroundColor, qreal width, QWidget* parent)
    : QWidget(parent)
    , m_backgroundColor(backgroundColor)
    , m_optionsBackgroundColor(optionsBackgroundColor)
    , m_width(width)
{
    const int fixedWidth = int(std::lround(width));
    auto* button = new LabelButton(QStringLiteral("chevron.down"), Qt::gray, true, backgroundColor, this);
    button->setFixedWidth(fixedWidth);
    // The single-line height depends on the font alone, so it can be fixed while the text is still
    // empty.
    button->setFixedHeight(button->heightForWidth(fixedWidth));
    m_button = button;
    m_buttonFrame = roundedRectangleBorder(button, cornerRadius, borderColor(), 1);
    m_buttonFrame->setFixedSize(button->size());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_buttonFrame);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    new SizeObserver(m_buttonFrame, [this](QSize size) {
        m_buttonHeight = size.height();
        placeList();
    });
    connect(button, &QAbstractButton::clicked, this, [this] { setIsExpanded(!m_isExpanded); });
    installEventFilter(this);
}

// If the window was destroyed first and took the list with it, the QPointer is already null and
// the delete does nothing.
DropdownPickerBase::~DropdownPickerBase()
{
    // The list lives in the window, not in the picker.
    delete m_list.data();
}

QString DropdownPickerBase::buttonTitle() const
{
    return static_cast<LabelButton*>(m_button)->shownText();
}

bool DropdownPickerBase::rowIsChecked(int index) const
{
    return index >= 0 && index < m_rows.size() && static_cast<LabelButton*>(m_rows[index])->showsSymbol();
}

void DropdownPickerBase::updateView()
{
    m_button->setText(selectionDescription());
    m_button->update();
    // A selection that matches no option gives -1, which equals no row index, so all check marks
    // are cleared.
    const int selected = selectedIndex();
    for (int i = 0; i < m_rows.size(); ++i)
        static_cast<LabelButton*>(m_rows[i])->setShowsSymbol(i == selected);
}

void DropdownPickerBase::setIsExpanded(bool expanded)
{
    m_isExpanded = expanded;
    if (expanded) {
        // The order matters: rebuildRows() creates the list that the later steps use, and its new
        // rows show their check marks until updateView() corrects them.
        rebuildRows();
        updateView();
        placeList();
        m_list->show();
        m_list->raise();
    } else if (m_list) {
        m_list->hide();
    }
}

void DropdownPickerBase::rebuildRows()
{
    // The list floats over the window's content, so it is a child of the window itself.
    QWidget* host = window();
    // The picker may have moved to another window since the last opening. Deleting the list nulls
    // the QPointer, so the block below builds a new one there. A picker that is itself the window
    // has a parentless list, which is therefore replaced at each opening.
    if (m_list && m_list->parentWidget() != host)
        delete m_list.data();
    if (!m_list) {
        m_rowsBox = new QWidget;
        m_rowsBox->setAutoFillBackground(true);
        QPalette palette = m_rowsBox->palette();
        palette.setColor(QPalette::Window, m_optionsBackgroundColor);
        m_rowsBox->setPalette(palette);
        auto* column = new QVBoxLayout(m_rowsBox);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->setAlignment(Qt::AlignTop | Qt::AlignLeading);
        m_rowsBox->setParent(host == this ? nullptr : host);
        m_list = roundedRectangleBorder(m_rowsBox, cornerRadius, borderColor(), 1);
        m_list->setParent(host == this ? nullptr : host);
        // Forgets the rows of the former list, so that qDeleteAll() below does not touch them.
        m_rows.clear();
    }
    qDeleteAll(m_rows);
    m_rows.clear();
    const int fixedWidth = int(std::lround(m_width));
    const QStringList texts = descriptions();
    auto* column = static_cast<QVBoxLayout*>(m_rowsBox->layout());
    int height = 0;
    for (int i = 0; i < texts.size(); ++i) {
        // The invalid colour makes the row paint no background, so the box's palette colour shows
        // through.
        auto* row = new LabelButton(QStringLiteral("checkmark"), Qt::white, false, QColor(), m_rowsBox);
        row->setText(texts[i]);
        row->setFixedWidth(fixedWidth);
        row->setFixedHeight(row->heightForWidth(fixedWidth));
        height += row->height();
        column->addWidget(row);
        // The index is captured by value and matches the option order. Folding merely hides the
        // list, so the row whose click is being handled stays alive until a later opening rebuilds
        // the rows.
        connect(row, &QAbstractButton::clicked, this, [this, i] {
            select(i);
            updateView();
            setIsExpanded(false);
        });
        m_rows.append(row);
    }
    // With no options the list is an empty bordered box of the picker's width.
    m_list->setFixedSize(fixedWidth, std::max(height, 2));
    m_rowsBox->setFixedSize(m_list->size());
}

void DropdownPickerBase::placeList()
{
    if (!m_list)
        return;
    // Positions are relative to the parent, or to the screen for a parentless list. With the frame
    // at (20, 100) and a height of 32, the list goes to (20, 136).
    const QPoint origin = m_list->parentWidget() ? m_buttonFrame->mapTo(m_list->parentWidget(), QPoint(0, 0))
                                                 : m_buttonFrame->mapToGlobal(QPoint(0, 0));
    m_list->move(origin + QPoint(0, int(std::lround(m_buttonHeight)) + 4));
}

bool DropdownPickerBase::eventFilter(QObject* watched, QEvent* event)
{
    // The picker filters its own events, and passes them on so that normal handling still happens.
    if (watched == this && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        placeList();
    return QWidget::eventFilter(watched, event);
}

} // namespace kalvo
