#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include <sys/types.h>

struct sd_bus;

namespace platform::sharedframe {

// One announcement as received: the signal's name and its userInfo values (unsigned and signed
// integers as int64, doubles as double, strings as string; other types are left out).
struct Announcement {
    std::string name;
    std::map<std::string, std::variant<std::int64_t, double, std::string>> userInfo;
    uid_t senderUid = uid_t(-1);
};

// Hears the session bus's frame announcements of one notification name on a thread of its own
// (sd-bus; the engine libraries carry no Qt event loop). Only signals whose sender runs as this
// user reach the handler.
class AnnouncementListener {
public:
    using Handler = std::function<void(const Announcement&)>;

    // Nothing when the session bus cannot be reached.
    static std::unique_ptr<AnnouncementListener> start(const std::string& notificationName, Handler handler);
    // Stops and joins the thread; no handler call runs after it returns. Not from the handler.
    ~AnnouncementListener();
    AnnouncementListener(const AnnouncementListener&) = delete;
    AnnouncementListener& operator=(const AnnouncementListener&) = delete;

    // Signals dropped because their sender runs as another user.
    std::uint64_t foreignSendersCount() const;

private:
    struct State;
    explicit AnnouncementListener(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The sending side: one session-bus connection, one signal per frame.
class AnnouncementPoster {
public:
    // Nothing when the session bus cannot be reached.
    static std::unique_ptr<AnnouncementPoster> connect();
    ~AnnouncementPoster();
    AnnouncementPoster(const AnnouncementPoster&) = delete;
    AnnouncementPoster& operator=(const AnnouncementPoster&) = delete;

    bool post(const std::string& notificationName, std::uint32_t surfaceID, double width, double height);

private:
    AnnouncementPoster() = default;
    ::sd_bus* m_bus = nullptr;
};

} // namespace platform::sharedframe
