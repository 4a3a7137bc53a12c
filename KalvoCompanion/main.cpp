#include "KalvoCompanion/account/identity/WebLoginPageProcess.h"
#include "KalvoCompanion/app/ProgramWiring.h"
#include "KalvoCompanion/application/Application.h"
#include "KalvoCompanion/lists/DigitalTwinPageProcess.h"
#include "platform/core/Logger.h"
#include "platform/core/ProcessHeap.h"
#include "platform/ui/DisplayPlatform.h"

#include <cstdio>

int main(int argc, char** argv)
{
    platform::limitHeapArenas();
    // X11 (XWayland on a Wayland desktop) for the program and the page processes it starts.
    if (const auto failure = platform::chooseX11Platform()) {
        std::fprintf(stderr, "Kalvo Companion: %s\n", failure->toLocal8Bit().constData());
        return 1;
    }
    // The login page runs in a process of its own: this program, started again for it.
    if (kalvo::WebLoginPageProcess::isRequested(argc, argv)) {
        platform::setBundleIdentifier(QString::fromLatin1(kalvo::kBundleIdentifier));
        return kalvo::WebLoginPageProcess::run(argc, argv);
    }
    // So does the digital twin's web window.
    if (kalvo::DigitalTwinPageProcess::isRequested(argc, argv)) {
        platform::setBundleIdentifier(QString::fromLatin1(kalvo::kBundleIdentifier));
        return kalvo::DigitalTwinPageProcess::run(argc, argv);
    }
    return kalvo::runApplication(argc, argv, [] { return std::make_unique<kalvo::ProgramWiring>(); });
}
