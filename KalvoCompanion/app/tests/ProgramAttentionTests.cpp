// An incoming call in the program's companion window asks the desktop for the
// user's attention and withdraws the request once the incoming-call panel is
// settled.
#include "KalvoCompanion/app/ProgramWindowFactory.h"
#include "KalvoCompanion/application/WindowManager.h"
#include "KalvoCompanion/calls/tests/CallsTestSupport.h"
#include "KalvoCompanion/calls/tests/FakeWebRTCClient.h"
#include "KalvoCompanion/shell/services/ApplicationAttentionManager.h"
#include "KalvoCompanion/window/LiveMentorViewController.h"
#include "platform/core/UserDefaults.h"
#include "testing/TempDir.h"
#include "testing/WaitChecks.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <xcb/xcb.h>

namespace kalvo {
namespace {

using testing_support::waitUntil;
using namespace std::chrono_literals;

// What the desktop is asked about windows demanding attention. The test display
// has no window manager: _NET_WM_STATE requests stay client messages to the
// root window, which reach every client listening to the root window's
// structure.
class DesktopAttentionRequests {
public:
    DesktopAttentionRequests()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_state = atom("_NET_WM_STATE");
        m_demandsAttention = atom("_NET_WM_STATE_DEMANDS_ATTENTION");
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, screen->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
    }
    ~DesktopAttentionRequests() { xcb_disconnect(m_connection); }

    // The last request about `window`: true when it was asked to demand
    // attention.
    std::optional<bool> demands(WId window)
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
                const auto& data = message->data.data32;
                if (message->type == m_state && message->format == 32
                    && (data[1] == m_demandsAttention || data[2] == m_demandsAttention))
                    m_requests[message->window] = data[0] == 1;
            }
            std::free(event);
        }
        const auto found = m_requests.find(xcb_window_t(window));
        return found == m_requests.end() ? std::nullopt : std::optional<bool>(found->second);
    }

private:
    xcb_atom_t atom(const char* name)
    {
        auto* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    xcb_connection_t* m_connection;
    xcb_atom_t m_state = XCB_ATOM_NONE;
    xcb_atom_t m_demandsAttention = XCB_ATOM_NONE;
    std::map<xcb_window_t, bool> m_requests;
};

class ProgramAttentionTest : public testing_support::TempDirTest { };

// Bob's companion window is the program's own (its window factory, its calls);
// Alice calls from a bare call manager on a fake peer connection, over the
// signalling relay.
TEST_F(ProgramAttentionTest, AnIncomingCallAsksForAttentionUntilItsPanelIsDeclinedOrWithdrawn)
{
    calls_test::TokenCredentials bobToken(QStringLiteral("att-bob"));
    KalvoAPIClient::configureShared({ calls_test::relayPeer().url(QStringLiteral("/")), &bobToken });
    WindowManager* manager = nullptr;
    ProgramWindowEnvironment::Dependencies companion;
    companion.callerInfo = [] {
        return std::optional<WebRTCSocketClient::User>({ QStringLiteral("att-bob"), QStringLiteral("Bob Dylan"), {} });
    };
    companion.showIncomingCall
        = [&manager](const WebRTCSocketClient::User& from, IncomingCallController::ResolveCallHandler handler) {
              manager->showIncomingCall(from, std::move(handler));
          };
    companion.closeIncomingCallWindow = [&manager](std::optional<IncomingCallController::Result> result) {
        manager->closeIncomingCallWindow(result);
    };
    platform::UserDefaults defaults(path("defaults.json"));
    WindowManager::Dependencies dependencies;
    dependencies.factory = std::make_shared<ProgramWindowFactory>(companion);
    dependencies.userDefaults = &defaults;
    WindowManager windows(std::move(dependencies));
    manager = &windows;
    windows.showMentorWindow();
    ASSERT_TRUE(windows.mentorWindowController());
    auto* controller
        = dynamic_cast<LiveMentorViewController*>(windows.mentorWindowController()->mentorViewController());
    ASSERT_TRUE(controller && controller->environment().rtcManager());
    WebRTCManager& bob = *controller->environment().rtcManager();
    const WId companionWindow = windows.mentorWindowController()->window()->winId();

    calls_test::RelayBackend aliceBackend(QStringLiteral("att-alice"));
    calls_test::FakeWebRTCClientFactory clients;
    WebRTCManager alice(WebRTCSocketClient::User { QStringLiteral("att-alice"), QStringLiteral("Alice Liddell"), {} },
        { clients.make(), {}, &aliceBackend.api, {} });
    alice.start({});
    const auto connected = WebRTCSocketClient::Status::connected;
    ASSERT_TRUE_WITHIN(bob.socketStatus.value() == connected && alice.socketStatus.value() == connected, 15000);

    // The user is in another window (an active window is never asked to flash).
    QWidget elsewhere;
    elsewhere.resize(200, 100);
    DesktopAttentionRequests desktop;
    const WebRTCSocketClient::User callee { QStringLiteral("att-bob"), QStringLiteral("Bob Dylan"), {} };
    auto ring = [&] {
        elsewhere.show();
        elsewhere.activateWindow();
        ASSERT_TRUE_SOON(QApplication::activeWindow() == &elsewhere);
        // The window manager keeps a settled panel until the next one.
        const IncomingCallController* settled = windows.incomingCallWindow();
        alice.startCall(callee, [](const WebRTCManager::CallResult&) {});
        ASSERT_TRUE_WITHIN(windows.incomingCallWindow() && windows.incomingCallWindow() != settled, 15000);
        EXPECT_TRUE(ApplicationAttentionManager::shared().attentionRequestID.has_value());
        ASSERT_TRUE_SOON(desktop.demands(companionWindow) == true);
    };

    ASSERT_NO_FATAL_FAILURE(ring());
    windows.incomingCallWindow()->onDeclineCall();
    EXPECT_FALSE(ApplicationAttentionManager::shared().attentionRequestID.has_value());
    ASSERT_TRUE_SOON(desktop.demands(companionWindow) == false);
    ASSERT_TRUE_WITHIN(alice.state.value() == WebRTCManager::State::idle
            && controller->activity() == MentorViewController::Activity::idle,
        15000);

    // The caller gives up while it rings: the panel goes, and the request with
    // it.
    ASSERT_NO_FATAL_FAILURE(ring());
    alice.endCall();
    ASSERT_TRUE_WITHIN(!windows.incomingCallWindow(), 15000);
    EXPECT_FALSE(ApplicationAttentionManager::shared().attentionRequestID.has_value());
    ASSERT_TRUE_SOON(desktop.demands(companionWindow) == false);
    windows.closeAllWindows();
}

} // namespace
} // namespace kalvo
