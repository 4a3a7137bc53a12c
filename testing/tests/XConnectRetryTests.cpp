// A display that resets whenever its last client leaves, as X servers do unless told otherwise,
// drops the connections that open meanwhile: the tests open theirs again.
#include "testing/SpawnedProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <xcb/xcb.h>

namespace {

using namespace std::chrono_literals;

bool opens(const std::string& display)
{
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return opened;
}

class XConnectRetry : public testing::Test {
protected:
    void SetUp() override
    {
        // Without -noreset, unlike the tests' own displays.
        ASSERT_TRUE(m_server.start(
            QStringLiteral("Xvfb"), { "-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp" }));
        // The number may come in more than one write.
        while (!m_server.canReadLine() && m_server.waitForReadyRead(20s)) { }
        ASSERT_TRUE(m_server.canReadLine()) << "Xvfb told no display";
        m_display = ":" + m_server.readLine().trimmed().toStdString();
    }

    testing_support::SpawnedProcess m_server;
    std::string m_display;
};

TEST_F(XConnectRetry, ConnectionsOpeningAsTheLastClientLeftAllOpen)
{
    int dropped = 0;
    for (int i = 0; i < 40; ++i)
        dropped += opens(m_display) ? 0 : 1;
    EXPECT_EQ(dropped, 0) << "of 40 connections, each opened as the one before closed";
    // Where there is no display it still fails, after a few tries.
    EXPECT_FALSE(opens(":9997"));
}

} // namespace
