// gtest entry point: creates the Qt application object the tests need before any test runs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>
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
    return RUN_ALL_TESTS();
}
