/*
 * Stacks a button and a small spinner in one fixed square and swaps the button's state while work
 * runs. startSpinning saves the button's image and enabled flag before it changes them, and
 * stopSpinning puts both back, so the calls have to alternate, beginning with a start.
 */
#include "SpinnerHoverableButton.h"

#include "Colors.h"

namespace kalvo {

SpinnerHoverableButton::SpinnerHoverableButton(HoverableButton* button, QWidget* parent)
    : QWidget(parent)
    , m_button(button)
    , m_spinner(new SpinnerIndicator(SpinnerIndicator::ControlSize::small, this))
    , m_buttonIsEnabled(button->isEnabled())
{
    m_spinner->setAppearance(SpinnerIndicator::Appearance::light);
    m_spinner->setDisplayedWhenStopped(false);
    setupLayout();
}

void SpinnerHoverableButton::setupLayout()
{
    setFixedSize(40, 40);
    m_button->setParent(this);
    m_button->show();
    m_spinner->setParent(this);
    m_spinner->raise();
    // The raised spinner covers part of the button, so mouse events have to pass through it.
    m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    centre(m_button);
    centre(m_spinner);
}

void SpinnerHoverableButton::centre(QWidget* view)
{
    if (!view)
        return;
    // A view without a size yet takes its size hint. The 16 x 16 spinner in the 40 x 40 widget
    // gets its corner at (40 - 16) / 2 = 12 on both axes.
    const QSize size = view->size().isEmpty() ? view->sizeHint() : view->size();
    view->setGeometry(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
}

void SpinnerHoverableButton::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    centre(m_button);
    centre(m_spinner);
}

void SpinnerHoverableButton::startSpinning()
{
    if (!m_button)
        return;
    const SymbolButtonImage circle { SymbolImage(QStringLiteral("circle.fill")), { Colors::gray(0.75, 1.0) } };
    m_buttonIsEnabled = m_button->isEnabled();
    m_button->setEnabled(false);
    m_buttonImage = m_button->image();
    m_button->setImage(circle);
    m_spinner->startAnimation();
    m_isSpinning = true;
}

void SpinnerHoverableButton::stopSpinning()
{
    // The guarded pointer is null if the button was deleted meanwhile; the spinner still has to
    // stop.
    if (m_button) {
        m_button->setImage(m_buttonImage);
        m_button->setEnabled(m_buttonIsEnabled);
    }
    m_spinner->stopAnimation();
    m_isSpinning = false;
}

} // namespace kalvo
