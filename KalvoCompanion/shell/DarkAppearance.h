#pragma once

namespace kalvo {

// The program's one look: Fusion with a dark palette, on the whole application.
void applyDarkAppearance();

} // namespace kalvo
