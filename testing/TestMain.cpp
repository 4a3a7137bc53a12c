// gtest entry point: creates the Qt application object the tests need before any test runs.
#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>
#ifdef KALVO_TEST_GUI
#include <QApplication>
#endif

#include <cstring>
#include <memory>

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            listing = true;
    }
    ::testing::InitGoogleTest(&argc, argv);
    QStandardPaths::setTestModeEnabled(false);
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
