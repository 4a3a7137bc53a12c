#pragma once

#include "KalvoCompanion/shell/AppDelegateServices.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kalvo {

// The identifier the program runs under: log categories, preferences and queue labels.
inline constexpr const char* kBundleIdentifier = "com.orbisk.KalvoCompanion";

// The program's collaborators: made once the application object exists, kept until its event
// loop has ended.
class ProgramComposition {
public:
    virtual ~ProgramComposition() = default;
    // Fills in the delegate's collaborators; the application hooks are set already.
    virtual void compose(AppDelegateServices& services) = 0;
};
using ProgramCompositionMaker = std::function<std::unique_ptr<ProgramComposition>()>;

// Runs the program: hands deep links to an instance that already runs, or starts the status-bar
// application and its event loop with the collaborators `makeComposition` makes; returns the exit
// code (a failure when it makes none).
int runApplication(int argc, char** argv, ProgramCompositionMaker makeComposition);

// The deep links among the command-line arguments (everything that is not an option or the
// platform option's value).
QStringList linkArguments(int argc, char** argv);

} // namespace kalvo
