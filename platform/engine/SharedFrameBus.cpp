/*
 * Receives and sends frame announcements as D-Bus signals on the session bus. Starting a listener
 * opens a connection, installs the match and only then launches the thread, which from there on
 * does all the work on that connection. A signal passes a name check, the parsing of its values
 * and a check of the sender's user before the handler sees it. Stopping wakes the thread through
 * an eventfd and joins it before the shared state is freed. The poster uses a connection of its
 * own and needs no thread.
 */
#include "SharedFrameBus.h"

#include "SharedFrameWire.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <unordered_map>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace platform::sharedframe {

namespace {

// Reads "a{sv}" with the basic value types the wire uses; false on a malformed message.
bool readUserInfo(sd_bus_message* message, Announcement& announcement)
{
    if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0)
        return false;
    // One pass for each dictionary entry. Containers must be left in the reverse order they were
    // entered, and sd-bus refuses to leave one that still has unread contents, so each branch
    // consumes the whole variant. A key that appears twice keeps its last value.
    for (;;) {
        const int entered = sd_bus_message_enter_container(message, 'e', "sv");
        if (entered < 0)
            return false;
        if (entered == 0)
            break;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0)
            return false;
        char type = 0;
        const char* contents = nullptr;
        // Peeking gives the signature inside the variant without consuming it, which decides how
        // the value is read.
        if (sd_bus_message_peek_type(message, &type, &contents) < 0 || type != 'v' || !contents)
            return false;
        const std::string signature = contents;
        if (signature.size() == 1 && std::string("uixtqynd").find(signature[0]) != std::string::npos) {
            if (sd_bus_message_enter_container(message, 'v', contents) < 0)
                return false;
            // sd_bus_message_read_basic writes as many bytes as the type needs, so the member read
            // afterwards must be the one matching the signature. The integer cases then widen to
            // int64.
            union {
                std::uint8_t y;
                std::int16_t n;
                std::uint16_t q;
                std::int32_t i;
                std::uint32_t u;
                std::int64_t x;
                std::uint64_t t;
                double d;
            } value {};
            if (sd_bus_message_read_basic(message, signature[0], &value) < 0)
                return false;
            switch (signature[0]) {
            case 'y':
                announcement.userInfo[key] = std::int64_t(value.y);
                break;
            case 'n':
                announcement.userInfo[key] = std::int64_t(value.n);
                break;
            case 'q':
                announcement.userInfo[key] = std::int64_t(value.q);
                break;
            case 'i':
                announcement.userInfo[key] = std::int64_t(value.i);
                break;
            case 'u':
                announcement.userInfo[key] = std::int64_t(value.u);
                break;
            case 'x':
                announcement.userInfo[key] = value.x;
                break;
            case 't':
                announcement.userInfo[key] = std::int64_t(value.t);
                break;
            default:
                announcement.userInfo[key] = value.d;
                break;
            }
            if (sd_bus_message_exit_container(message) < 0)
                return false;
        } else if (signature == "s") {
            const char* text = nullptr;
            if (sd_bus_message_enter_container(message, 'v', "s") < 0 || sd_bus_message_read(message, "s", &text) < 0
                || sd_bus_message_exit_container(message) < 0)
                return false;
            announcement.userInfo[key] = std::string(text ? text : "");
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return false;
        }
        if (sd_bus_message_exit_container(message) < 0)
            return false;
    }
    return sd_bus_message_exit_container(message) >= 0;
}

// Match rules quote arg0: a name that cannot be quoted is filtered in the handler only.
bool quotable(const std::string& text)
{
    return text.find_first_of("'\\") == std::string::npos;
}

} // namespace

struct AnnouncementListener::State {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    std::string name;
    Handler handler;
    // An eventfd that is written once, to make the poll in loop() return for shutdown.
    int wakeFd = -1;
    std::thread thread;
    // Atomic because the loop thread increments it while foreignSendersCount() may read it from
    // another thread.
    std::atomic<std::uint64_t> foreignSenders { 0 };
    std::unordered_map<std::string, uid_t> senderUids; // unique names are never reused on a bus

    ~State()
    {
        // The slot refers to this object as its userdata and belongs to the bus, so it is released
        // before the connection is closed.
        if (slot)
            sd_bus_slot_unref(slot);
        if (bus)
            sd_bus_flush_close_unref(bus);
        if (wakeFd >= 0)
            close(wakeFd);
    }

    // Finds the effective uid behind the message's unique bus name. The first message from a
    // sender costs a blocking query to the bus; later ones are answered from senderUids. Failed
    // lookups are not cached, so the next message tries again.
    std::optional<uid_t> senderUid(sd_bus_message* message)
    {
        const char* sender = sd_bus_message_get_sender(message);
        if (!sender)
            return std::nullopt;
        if (auto known = senderUids.find(sender); known != senderUids.end())
            return known->second;
        sd_bus_creds* creds = nullptr;
        if (sd_bus_get_name_creds(bus, sender, SD_BUS_CREDS_EUID, &creds) < 0)
            return std::nullopt;
        uid_t uid = 0;
        const int found = sd_bus_creds_get_euid(creds, &uid);
        sd_bus_creds_unref(creds);
        if (found < 0)
            return std::nullopt;
        senderUids.emplace(sender, uid);
        return uid;
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* state = static_cast<State*>(userdata);
        Announcement announcement;
        const char* name = nullptr;
        // The name is compared here even when the match rule has arg0, because a name that can't
        // be quoted leaves the rule matching every name.
        if (sd_bus_message_read(message, "s", &name) < 0 || !name || state->name != name)
            return 0;
        announcement.name = name;
        if (!readUserInfo(message, announcement))
            return 0;
        const auto uid = state->senderUid(message);
        // A sender whose uid can't be found is refused and counted just like one of another user.
        // Signals with another name or malformed values have already returned and are not counted.
        if (!uid || *uid != getuid()) {
            ++state->foreignSenders;
            return 0;
        }
        announcement.senderUid = *uid;
        state->handler(announcement);
        return 0;
    }

    void loop()
    {
        // Linux limits thread names to 15 characters; this one has 13.
        pthread_setname_np(pthread_self(), "corvex.frames");
        for (;;) {
            int processed = 0;
            // Drains the queue before polling. Blocking calls, such as the match setup or the uid
            // query, can read signals off the socket into sd-bus's own queue, where poll on the
            // descriptor would not notice them.
            do {
                processed = sd_bus_process(bus, nullptr);
            } while (processed > 0);
            if (processed < 0)
                return; // the bus went away
            // Rebuilt on each pass because the events sd-bus wants depend on its state, such as
            // output still waiting to be written.
            pollfd fds[2] = { { sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0 }, { wakeFd, POLLIN, 0 } };
            std::uint64_t timeoutUs = 0;
            int timeoutMs = -1;
            if (sd_bus_get_timeout(bus, &timeoutUs) > 0 && timeoutUs != UINT64_MAX)
                timeoutMs = 10; // sd-bus has a deadline pending: look again soon
            // After an interrupted poll revents is still zero from the initialisation, so the loop
            // simply goes round again.
            if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
                return;
            if (fds[1].revents & POLLIN)
                return;
        }
    }
};

AnnouncementListener::AnnouncementListener(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

std::unique_ptr<AnnouncementListener> AnnouncementListener::start(const std::string& notificationName, Handler handler)
{
    auto state = std::make_unique<State>();
    state->name = notificationName;
    state->handler = std::move(handler);
    if (sd_bus_open_user(&state->bus) < 0)
        return nullptr;
    std::string rule = std::string("type='signal',interface='") + kSignalInterface + "',member='" + kSignalMember
        + "',path='" + kSignalPath + "'";
    if (quotable(notificationName))
        rule += ",arg0='" + notificationName + "'";
    // The state is passed as a raw pointer here and to the thread. That holds because it lives on
    // the heap, and moving the unique_ptr into the listener doesn't change its address.
    if (sd_bus_add_match(state->bus, &state->slot, rule.c_str(), &State::onSignal, state.get()) < 0)
        return nullptr;
    state->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wakeFd < 0)
        return nullptr;
    // The thread starts last, so each earlier failure can just drop the state without having a
    // thread to join.
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->loop(); });
    return std::unique_ptr<AnnouncementListener>(new AnnouncementListener(std::move(state)));
}

AnnouncementListener::~AnnouncementListener()
{
    const std::uint64_t one = 1;
    // The join must finish before m_state is destroyed, since the loop uses the bus and descriptor
    // that State's destructor closes. Called from the handler, it would be the thread joining
    // itself.
    [[maybe_unused]] const auto written = write(m_state->wakeFd, &one, sizeof one);
    if (m_state->thread.joinable())
        m_state->thread.join();
}

std::uint64_t AnnouncementListener::foreignSendersCount() const
{
    return m_state->foreignSenders.load();
}

std::unique_ptr<AnnouncementPoster> AnnouncementPoster::connect()
{
    std::unique_ptr<AnnouncementPoster> poster(new AnnouncementPoster());
    if (sd_bus_open_user(&poster->m_bus) < 0)
        return nullptr;
    return poster;
}

AnnouncementPoster::~AnnouncementPoster()
{
    if (m_bus)
        sd_bus_flush_close_unref(m_bus);
}

bool AnnouncementPoster::post(const std::string& notificationName, std::uint32_t surfaceID, double width, double height)
{
    // The 3 is the number of dictionary entries that follow, each a key, a variant signature and a
    // value. It must change along with the list, because the variadic call can't check it.
    const int result = sd_bus_emit_signal(m_bus, kSignalPath, kSignalInterface, kSignalMember, "sa{sv}",
        notificationName.c_str(), 3, kSurfaceIDKey, "u", surfaceID, kWidthKey, "d", width, kHeightKey, "d", height);
    // No loop drives this connection, so the flush is what pushes the queued signal out. Success
    // means it was written to the bus, not that a listener received it.
    return result >= 0 && sd_bus_flush(m_bus) >= 0;
}

} // namespace platform::sharedframe
