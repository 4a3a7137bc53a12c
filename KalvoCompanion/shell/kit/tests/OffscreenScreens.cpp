// The unit tests run on Qt's offscreen platform with two screens side by side: "Main"
// (1440 x 900 at the origin, the primary one) and "Side" (1000 x 800 at x = 1440). Set before
// main() creates the application object.
#include <QByteArray>
#include <QtGlobal>

namespace {

const bool offscreenPlatform = [] {
    qputenv("QT_QPA_PLATFORM",
        QByteArray("offscreen:configfile=") + KALVO_SOURCE_DIR "/KalvoCompanion/shell/kit/tests/two-screens.json");
    return true;
}();

} // namespace
