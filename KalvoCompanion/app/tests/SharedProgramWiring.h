#pragma once

#include "KalvoCompanion/app/ProgramWiring.h"

namespace kalvo {

// The program's wiring, made once per test process as the program makes it once per run: the
// shared services it configures (the window manager among them) keep pointing into it.
inline ProgramWiring& sharedProgramWiring()
{
    static auto* wiring = new ProgramWiring();
    return *wiring;
}

} // namespace kalvo
