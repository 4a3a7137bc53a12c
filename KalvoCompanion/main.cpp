#include "KalvoCompanion/account/identity/WebLoginPageProcess.h"
#include "KalvoCompanion/app/ProgramWiring.h"
#include "KalvoCompanion/application/Application.h"
#include "KalvoCompanion/lists/DigitalTwinPageProcess.h"
#include "platform/core/Logger.h"
#include "platform/core/ProcessHeap.h"
#include "platform/ui/DisplayPlatform.h"

#include <cstdio>
#include <cstring>

namespace {

// scripts/run asks this before it starts the local service: whether the program can run on this
// display, with the same line the program prints when it cannot.
constexpr const char* checkDisplayArgument = "--check-display";

} // namespace

int main(int argc, char** argv)
{
    // What the program prints on standard output (a few views' diagnostics, not all of them
    // flushed) goes out a whole line at a time, as on a terminal, also into a pipe shared with
    // standard error (scripts/run, a desktop's journal): written in blocks cut at any byte, a line
    // would end up split around the log lines of other threads and processes, two lines run
    // together.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    platform::limitHeapArenas();
    platform::setBundleIdentifier(QString::fromLatin1(kalvo::kBundleIdentifier));
    // X11 (XWayland on a Wayland desktop) for the program and the page processes it starts.
    const platform::PlatformChoice platform = platform::chooseX11Platform();
    if (platform.failure) {
        std::fprintf(stderr, "Kalvo Companion: %s\n", platform.failure->toLocal8Bit().constData());
        return 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], checkDisplayArgument) == 0)
        return 0;
    platform::ApplicationArguments arguments(argc, argv, platform);
    // The login page runs in a process of its own: this program, started again for it.
    if (kalvo::WebLoginPageProcess::isRequested(argc, argv))
        return kalvo::WebLoginPageProcess::run(arguments.argc(), arguments.argv());
    // So does the digital twin's web window.
    if (kalvo::DigitalTwinPageProcess::isRequested(argc, argv))
        return kalvo::DigitalTwinPageProcess::run(arguments.argc(), arguments.argv());
    // The page processes decide as the program does; the program alone says so.
    if (platform.note)
        platform::Logger("DisplayPlatform").logInfo(*platform.note);
    return kalvo::runApplication(
        arguments.argc(), arguments.argv(), [] { return std::make_unique<kalvo::ProgramWiring>(); });
}
