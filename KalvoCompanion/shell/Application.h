#pragma once

#include <QString>

namespace kalvo {

// The identifier the program runs under: log categories, preferences and queue labels.
inline constexpr const char* kBundleIdentifier = "com.orbisk.KalvoCompanion";

// Runs the program: creates the application object and its event loop; returns the exit code.
int runApplication(int argc, char** argv);

} // namespace kalvo
