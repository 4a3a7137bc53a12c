/*
 * Paints the download overlay from a model whose published values drive it. Changes to mode, icon
 * or progress arrive immediately and end in modelDidChange(), which shows or hides the spinner,
 * places it and requests a repaint. Progress also feeds a separate drawn fraction that is eased
 * while the view is visible. The controller owns the model and creates the view on demand.
 */
#include "ProgressIndicatorView.h"

#include "KalvoCompanion/shell/kit/SpinnerView.h"

#include <QPainter>
#include <QVariantAnimation>

namespace kalvo {

namespace {

const QColor accentPurple(171, 75, 227);

} // namespace

ProgressIndicatorView::Model::Model(Mode mode, std::optional<double> progress, std::optional<QString> mentorName)
    : mode(mode)
    , progress(progress)
    , mentorName(std::move(mentorName))
{
}

QString ProgressIndicatorView::caption()
{
    return QStringLiteral("Downloading Companion \u2014\nthis may take a moment and\nwill only happen once");
}

ProgressIndicatorView::ProgressIndicatorView(Model& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Created before the subscriptions because their handlers reach modelDidChange(), which
    // dereferences it.
    m_spinner = new SpinnerView(SpinnerView::Appearance::dark, this);
    // Starts at the model's value, so a view made in the middle of a download does not sweep up
    // from zero.
    m_shownFraction = model.progress().value_or(0);
    using platform::Delivery;
    auto changed = [this](const auto&) { modelDidChange(); };
    m_subscriptions.push_back(model.mode.subscribe(changed, Delivery::immediate));
    m_subscriptions.push_back(model.icon.subscribe(changed, Delivery::immediate));
    m_subscriptions.push_back(model.progress.subscribe(
        [this](const std::optional<double>& progress) {
            // Fraction changes ease out over 0.1 s.
            if (progress && isVisible()) {
                auto* animation = new QVariantAnimation(this);
                animation->setDuration(100);
                animation->setEasingCurve(QEasingCurve::OutCubic);
                // Begins at the fraction last drawn rather than the model's previous value, so the
                // arc does not jump back.
                animation->setStartValue(m_shownFraction);
                animation->setEndValue(*progress);
                connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
                    m_shownFraction = value.toDouble();
                    update();
                });
                // The animation deletes itself when finished; as a child of the view it also goes
                // away if the view is destroyed first.
                animation->start(QAbstractAnimation::DeleteWhenStopped);
            } else {
                // A hidden view takes the value at once. Unknown progress resets to 0, so a later
                // gauge grows from empty.
                m_shownFraction = progress.value_or(0);
            }
            modelDidChange();
        },
        Delivery::immediate));
}

bool ProgressIndicatorView::isShowingSpinner() const
{
    // Zero counts as known progress: only a missing value shows the spinner.
    return !m_model.progress().has_value();
}

void ProgressIndicatorView::modelDidChange()
{
    m_spinner->setVisible(isShowingSpinner());
    placeSpinner();
    update();
}

void ProgressIndicatorView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeSpinner();
}

void ProgressIndicatorView::placeSpinner()
{
    const QSize size(32, 32);
    // Integer centring: in a 100 x 100 view QRect's centre is (49, 49), which puts the spinner at
    // (33, 33).
    m_spinner->setGeometry(QRect(rect().center() - QPoint(size.width() / 2, size.height() / 2), size));
}

QRectF ProgressIndicatorView::gaugeRect() const
{
    const GaugeStyle style = gaugeStyle(m_model.mode());
    const QPointF center = QRectF(rect()).center();
    // Without a fixed frame the gauge is the largest centred square: a 300 x 200 view gives 200 x
    // 200 at x 50, y 0.
    const QSizeF size = style.frame.value_or(QSizeF(std::min(width(), height()), std::min(width(), height())));
    return { center - QPointF(size.width() / 2, size.height() / 2), size };
}

QRectF ProgressIndicatorView::captionRect() const
{
    const ProgressCaptionStyle style = captionStyle(m_model.mode());
    const QRectF area(0, 0, width(), height());
    // The whole area moves, not just its top. Text centred in it therefore sits offsetDown below
    // the view's centre: at height 200 and offset 48, around y 148.
    return area.translated(0, style.offsetDown);
}

void ProgressIndicatorView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0, int(0.6 * 255)));
    const Mode mode = m_model.mode();
    const ProgressCaptionStyle caption = captionStyle(mode);
    if (const auto& icon = m_model.icon(); icon && !icon->isNull()) {
        // Fitted, at most the mode's width, padded by 32, at half opacity.
        QSizeF box = QSizeF(width() - 64, height() - 64);
        // In a 500 x 300 view the box is 436 x 236, narrowed to 256 x 236 in compact mode, so a
        // square icon is drawn at 236 x 236.
        box.setWidth(std::min(box.width(), caption.iconMaximumWidth));
        const QSizeF fitted = QSizeF(icon->size()).scaled(box, Qt::KeepAspectRatio);
        const QRectF target(QRectF(rect()).center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
        painter.setOpacity(0.5);
        painter.drawImage(target, *icon);
        // Restored so that the gauge and caption are not faded too.
        painter.setOpacity(1);
    }
    if (m_model.progress()) {
        const GaugeStyle style = gaugeStyle(mode);
        // The padding is half the line width in each style, which keeps the stroke's outer edge
        // inside gaugeRect(): 36 - 2 * 3 = 30, plus 3 of stroke on either side.
        const QRectF ellipse = gaugeRect().adjusted(style.padding, style.padding, -style.padding, -style.padding);
        QPen pen(
            accentPurple, style.lineWidth, Qt::SolidLine, style.roundCap ? Qt::RoundCap : Qt::SquareCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        // Drawn before the arc so that the progress covers the faint ring.
        if (style.backgroundRing) {
            QPen ring(pen);
            QColor faint = accentPurple;
            faint.setAlphaF(0.3f);
            ring.setColor(faint);
            ring.setCapStyle(Qt::FlatCap);
            painter.setPen(ring);
            painter.drawEllipse(ellipse);
        }
        painter.setPen(pen);
        // Uses the eased fraction, while the test above uses the model's, so the gauge appears at
        // once and then fills.
        for (const ArcTrim& trim : progressArcTrims(m_shownFraction)) {
            const auto [start, span] = painterAngles(trim);
            painter.drawArc(ellipse, start, span);
        }
    }
    QFont font = this->font();
    // Pixel sizes are whole numbers, so 11.5 becomes 12.
    font.setPixelSize(int(std::lround(caption.fontSize)));
    if (caption.black)
        font.setWeight(QFont::Black);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // Qualified because the local caption style hides the static function.
    painter.drawText(captionRect(), Qt::AlignCenter, ProgressIndicatorView::caption());
}

ProgressIndicatorViewController::ProgressIndicatorViewController(
    ProgressIndicatorMode mode, std::optional<QString> mentorName)
    : m_model(mode, std::nullopt, std::move(mentorName))
{
}

ProgressIndicatorView* ProgressIndicatorViewController::view()
{
    // The guarded pointer turns null when a parent deletes the view; the next call then builds a
    // new one on the same model.
    if (!m_view)
        m_view = new ProgressIndicatorView(m_model);
    return m_view;
}

} // namespace kalvo
