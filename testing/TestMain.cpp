// gtest entry point: creates the Qt application object the tests need before any test runs.
#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>
#ifdef KALVO_TEST_GUI
#include <QApplication>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

// The programs the tests start (the program itself, xdotool, trayer, a window manager...) open
// their X displays through XConnectRetry.cpp as this process does (in a GUI test it is linked in):
// a display that drops a new connection on a loaded machine fails no test. Not under a
// sanitizer, whose runtime must come first in every process it is in.
void preloadXConnectRetry()
{
#if defined(KALVO_X_CONNECT_RETRY_MODULE) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const char* module = KALVO_X_CONNECT_RETRY_MODULE;
    if (access(module, R_OK) != 0)
        return;
    const char* preloaded = std::getenv("LD_PRELOAD");
    std::string value = preloaded ? preloaded : "";
    if (value.find(module) != std::string::npos)
        return;
    value = value.empty() ? std::string(module) : std::string(module) + ":" + value;
    setenv("LD_PRELOAD", value.c_str(), 1);
#endif
}

} // namespace

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            listing = true;
    }
    ::testing::InitGoogleTest(&argc, argv);
    QStandardPaths::setTestModeEnabled(false);
    preloadXConnectRetry();
    std::unique_ptr<QCoreApplication> app;
#ifdef KALVO_TEST_GUI
    // Listing tests needs no display.
    if (listing)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
#else
    (void)listing;
    app = std::make_unique<QCoreApplication>(argc, argv);
#endif
    const int result = RUN_ALL_TESTS();
    // What the last test left posted to the main thread (releases of GL resources among them)
    // runs while the application still exists, not while it is being torn down.
    QCoreApplication::sendPostedEvents();
    return result;
}
