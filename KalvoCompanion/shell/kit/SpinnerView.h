#pragma once

#include "SpinnerIndicator.h"

namespace kalvo {

// A regular-size spinning indicator, started at once, on a clear background, with a fixed
// light or dark look or the window's own (system).
class SpinnerView : public SpinnerIndicator {
    Q_OBJECT
public:
    enum class Appearance { light = 0, dark = 1, system = 2 };

    explicit SpinnerView(Appearance preferredAppearance, QWidget* parent = nullptr);
    Appearance preferredAppearance() const { return m_preferredAppearance; }

private:
    Appearance m_preferredAppearance;
};

} // namespace kalvo
