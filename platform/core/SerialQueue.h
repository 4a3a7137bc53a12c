#pragma once

#include "Executor.h"
#include "TickClock.h"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace platform {

// A serial queue on its own named thread, running posted work in order. runSync waits for work
// on another queue; while it waits, the calling queue keeps running work handed back to it by a
// runSync aimed at it, so a synchronous cycle (A waits on B, B's work waits on A) completes
// instead of deadlocking. Delayed work falls due by the queue's clock (injectable for tests) and
// then runs as if posted at its deadline: after what was posted before, before what came later.
class SerialQueue : public Executor {
public:
    using time_point = TickClock::time_point;
    using duration = TickClock::duration;

    // The label names the thread (its first 15 bytes); no clock means the steady clock.
    explicit SerialQueue(std::string label, std::shared_ptr<TickClock> clock = nullptr);
    // Runs what is already queued (delayed work not yet due is dropped), then joins the thread.
    // From the queue's own thread (its last owner let go in one of its tasks) the thread runs
    // what is queued afterwards on its own.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return m_label; }
    TickClock& clock() const { return *m_state->clock; }
    bool isCurrent() const;
    // The queue whose thread is calling, or null.
    static SerialQueue* current();

    void post(std::function<void()> work) const override;
    void postAt(time_point deadline, std::function<void()> work) const;
    void postAfter(duration delay, std::function<void()> work) const;

    // Runs `work` on this queue and returns its result when it has run; inline when already on
    // it, or once the queue has stopped. What `work` throws is thrown here.
    template <class Work> auto runSync(Work&& work) const -> std::invoke_result_t<Work&>
    {
        using R = std::invoke_result_t<Work&>;
        if (isCurrent())
            return work();
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
            runAndWait([&] {
                try {
                    work();
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error)
                std::rethrow_exception(error);
        } else {
            std::optional<R> result;
            runAndWait([&] {
                try {
                    result.emplace(work());
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error)
                std::rethrow_exception(error);
            return std::move(*result);
        }
    }

    // Drops queued and delayed work (work someone waits for in runSync still runs) and ends the
    // thread after the task it is running; later posts are dropped. Not from the queue itself.
    void stop();

private:
    struct Task;
    struct State;

public:
    // The hand-back inbox of a thread without a queue of its own (the main thread). Once that
    // thread has adopted it, its waits in runSync also run the work handed to it, so a cycle
    // (main waits on a queue whose work waits on main) completes.
    class Inbox {
    public:
        Inbox();
        // On the inbox's thread; later waits of that thread serve the inbox.
        void adoptOnCurrentThread() const;
        bool isAdoptedByCurrentThread() const;
        // From any thread: runs `work` on the inbox's thread and returns once it has run (inline
        // on that thread). Whichever comes first runs it: a wait of that thread, or `post`, which
        // must run the function it is given on that thread later (an event loop). A queue thread
        // calling this keeps serving its own inbox meanwhile.
        void runHandedBack(
            const std::function<void()>& work, const std::function<void(std::function<void()>)>& post) const;

    private:
        std::shared_ptr<State> m_state;
    };

private:
    // What the thread works on, shared by the object and its thread so that either may go first.
    struct State {
        InheritingMutex lock;
        WakeCondition wake;
        // Ordered by the time each task was posted or fell due.
        std::deque<std::shared_ptr<Task>> fifo;
        std::deque<std::shared_ptr<Task>> inbox; // synchronous work a blocked thread may run
        std::multimap<time_point, std::function<void()>> delayed;
        std::shared_ptr<TickClock> clock;
        bool stopping = false; // finish once the fifo is empty
        bool discarding = false; // and accept no more work
        bool finished = false; // the thread left its loop
        std::atomic<std::thread::id> threadId {};
    };
    // False when the task was not taken: dropped after stop(), or the thread has ended.
    bool enqueue(const std::shared_ptr<Task>& task) const;
    void runAndWait(const std::function<void()>& work) const;
    static void loop(const std::shared_ptr<State>& state, SerialQueue* owner);
    static void promoteDueWork(State& state);
    static bool claimAndRun(const std::shared_ptr<Task>& task);
    static void waitFor(const std::shared_ptr<Task>& task);
    // The state of the queue whose thread is calling.
    static thread_local std::shared_ptr<State> t_state;

    std::string m_label;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace platform
