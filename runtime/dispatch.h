// The dispatch seam: serial queues, the main queue, the global queue, timer
// sources and signal sources, on standalone asio.
//
// Guarantees callers rely on: blocks of one serial queue never overlap and run
// in submission (or firing) order; the main queue runs only on the main thread
// and only from dispatchMain() on; a thread of the global queue that blocks
// holds up nothing else. Every thread the seam creates has SIGTERM and SIGINT
// blocked, so those signals never interrupt a system call of another thread:
// they reach only the signal thread (runtime/termination.h).
#pragma once

#include <asio/io_context.hpp>

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quenvar::dispatch {

// SIGTERM and SIGINT: the signals that ask for the end of the process. Every
// thread the seam creates has them blocked.
sigset_t terminationSignals();

// How urgently a queue's blocks should get the processor. userInteractive
// (the capture's audio queue) asks the system for more than the default:
// on macOS the user-interactive quality-of-service class, on Linux a nice value
// of -10 for the queue's thread. Where that is not permitted (an unprivileged
// process on Linux) the thread silently keeps the default. Not real-time
// scheduling: the queue blocks on a pipe its reader drains, and a real-time
// thread would gain nothing there but could starve the machine.
enum class Qos { unspecified, userInteractive, defaultQos };

class Queue;
Queue& mainQueue();
// Services the main queue on the calling (main) thread; never returns.
[[noreturn]] void dispatchMain();

class Queue {
public:
    // A serial queue with its own thread.
    Queue(std::string label, Qos qos);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    void async(std::function<void()> work);
    const std::string& label() const { return label_; }
    Qos qos() const { return qos_; }
    // The event loop behind the queue: timers and descriptors armed on it run
    // as blocks of this queue.
    asio::io_context& context() { return *context_; }
    // True when called from a block running on this queue.
    bool isCurrent() const;

private:
    friend Queue& mainQueue();
    friend void dispatchMain();
    struct MainTag {};
    explicit Queue(MainTag);

    std::string label_;
    Qos qos_ = Qos::unspecified;
    std::unique_ptr<asio::io_context> context_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::thread::id runner_;
};

// The main thread is the one that runs start-up and then the main queue.
// Declared by the entry point; isMainThread() is false on every thread when
// none was declared (objects driven by in-process tests).
void declareMainThread();
bool isMainThread();
bool mainThreadDeclared();

// Runs `work` on a thread of the global concurrent queue.
void globalAsync(std::function<void()> work);

// A repeating timer on a queue: first deadline `firstSeconds` after now, then
// every `intervalSeconds`, each deadline computed from the first (no drift).
class TimerSource {
public:
    TimerSource(Queue& queue, double firstSeconds, double intervalSeconds, std::function<void()> handler);
    ~TimerSource();
    void resume();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quenvar::dispatch
