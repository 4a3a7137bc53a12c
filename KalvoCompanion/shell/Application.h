#pragma once

#include <QString>
#include <QStringList>

namespace kalvo {

// The identifier the program runs under: log categories, preferences and queue labels.
inline constexpr const char* kBundleIdentifier = "com.orbisk.KalvoCompanion";

// Runs the program: hands deep links to an instance that already runs, or starts the status-bar
// application and its event loop; returns the exit code.
int runApplication(int argc, char** argv);

// The deep links among the command-line arguments (everything that is not an option).
QStringList linkArguments(int argc, char** argv);

} // namespace kalvo
