/*
 * Drains a live client's event channel into a shared recorder that tests can inspect while the
 * stream is still running. The record() coroutine appends events in arrival order until the
 * channel ends or throws.
 */
#pragma once

#include "KalvoCompanion/sessions/LiveAPIClient.h"
#include "platform/core/Channel.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <vector>

namespace kalvo::testing {

// Everything the owner reads from a live client's event stream.
struct EventRecorder {
    using Event = kalvo::live::Event;

    std::vector<Event> events;
    bool finished = false;
    std::exception_ptr error;

    std::vector<LiveAPIClient::Status> statuses() const
    {
        std::vector<LiveAPIClient::Status> result;
        for (const auto& event : events)
            if (event.kind == Event::Kind::statusChanged)
                result.push_back(event.status);
        return result;
    }
    // Points into events, so the results are valid only until record() appends again and the
    // vector may reallocate; don't hold them while the event loop runs.
    std::vector<const Event*> of(Event::Kind kind) const
    {
        std::vector<const Event*> result;
        for (const auto& event : events)
            if (event.kind == kind)
                result.push_back(&event);
        return result;
    }
};

inline QCoro::Task<> record(platform::Channel<kalvo::live::Event> events, std::shared_ptr<EventRecorder> recorder)
{
    try {
        for (;;) {
            // Awaited through a named variable: g++ 12 destroys temporaries of a co_await
            // expression twice.
            auto receiving = events.next();
            std::optional<kalvo::live::Event> event = co_await std::move(receiving);
            if (!event)
                break;
            recorder->events.push_back(std::move(*event));
        }
    } catch (...) {
        recorder->error = std::current_exception();
    }
    // Set last, after a failure too, so whoever sees finished can already read error.
    recorder->finished = true;
}

} // namespace kalvo::testing
