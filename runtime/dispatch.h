// The dispatch seam: serial queues, the main queue, the global queue, timer
// sources and signal sources, on standalone asio.
//
// Guarantees callers rely on: blocks of one serial queue never overlap and run
// in submission (or firing) order; the main queue runs only on the main thread
// and only from dispatchMain() on; a thread of the global queue that blocks
// holds up nothing else. Every thread the seam creates has SIGTERM and SIGINT
// blocked, so those signals never interrupt a system call of another thread:
// they reach only the signal sources.
#pragma once

#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quenvar::dispatch {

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

// Blocks SIGTERM and SIGINT in the calling thread; call first thing in main,
// before any thread exists, so that every later thread inherits the mask.
void blockTerminationSignals();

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

// Hands every arrival of a signal to `handler` on a queue.
class SignalSource {
public:
    SignalSource(int signo, Queue& queue, std::function<void()> handler);
    ~SignalSource();
    void resume();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quenvar::dispatch
