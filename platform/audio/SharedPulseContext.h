#pragma once

#include "PulseContext.h"

#include <memory>

namespace platform {

// The program's connection to the sound server, shared by its audio graph, devices and calls:
// made on first use under the application's name with the "phone" role, and remade once after
// the server went away. None when no server answers.
std::shared_ptr<PulseContext> sharedPulseContext();

} // namespace platform
