/*
 * Sets up an indicator that is hidden while stopped, maps the three-way appearance onto the base
 * class's optional one, where no value means the system look, and starts the animation last.
 */
#include "SpinnerView.h"

namespace kalvo {

SpinnerView::SpinnerView(Appearance preferredAppearance, QWidget* parent)
    : SpinnerIndicator(ControlSize::regular, parent)
    , m_preferredAppearance(preferredAppearance)
{
    setDisplayedWhenStopped(false);
    setAutoFillBackground(false);
    switch (preferredAppearance) {
    case Appearance::light:
        // Qualified because this class's own Appearance hides the base class's enum.
        setAppearance(SpinnerIndicator::Appearance::light);
        break;
    case Appearance::dark:
        setAppearance(SpinnerIndicator::Appearance::dark);
        break;
    case Appearance::system:
        setAppearance(std::nullopt);
        break;
    }
    startAnimation();
}

} // namespace kalvo
