#include "runtime/dispatch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <pthread/qos.h>
#endif

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace {
// Names the calling thread (at most 15 characters show on Linux).
void nameThisThread(const std::string& name) {
#if defined(__APPLE__)
    pthread_setname_np(name.c_str());
#else
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}
}  // namespace

namespace quenvar::dispatch {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

namespace {

// Starts a thread with SIGTERM and SIGINT blocked, whatever the caller's mask.
template <typename Fn>
std::thread blockedThread(Fn&& fn) {
    sigset_t block = terminationSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    std::thread thread(std::forward<Fn>(fn));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

// Asks for the queue's quality of service on the calling (the queue's) thread;
// keeps the default silently where the system does not permit more.
void applyQos(Qos qos) {
    if (qos != Qos::userInteractive) return;
#if defined(__APPLE__)
    pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0);
#elif defined(__linux__)
    // Per-thread on Linux: the thread's ID is a process ID for setpriority.
    [[maybe_unused]] const int ignored = setpriority(PRIO_PROCESS, id_t(::gettid()), -10);
#endif
}

std::atomic<std::thread::id> mainThread{};

}  // namespace

void declareMainThread() { mainThread.store(std::this_thread::get_id()); }

bool mainThreadDeclared() { return mainThread.load() != std::thread::id{}; }

bool isMainThread() {
    const std::thread::id declared = mainThread.load();
    return declared != std::thread::id{} && declared == std::this_thread::get_id();
}

// --- serial queues --------------------------------------------------------

Queue::Queue(std::string label, Qos qos)
    : label_(std::move(label)),
      qos_(qos),
      context_(std::make_unique<asio::io_context>(1)),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(context_->get_executor())) {
    thread_ = blockedThread([this, qos] {
        nameThisThread(label_);
        applyQos(qos);
        context_->run();
    });
    runner_ = thread_.get_id();
}

Queue::Queue(MainTag)
    : label_("main"),
      context_(std::make_unique<asio::io_context>(1)),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(context_->get_executor())) {}

Queue::~Queue() {
    work_.reset();
    context_->stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

void Queue::async(std::function<void()> work) { asio::post(*context_, std::move(work)); }

bool Queue::isCurrent() const {
    if (runner_ == std::thread::id{}) return isMainThread();  // the main queue runs on the main thread
    return std::this_thread::get_id() == runner_;
}

Queue& mainQueue() {
    static Queue* queue = new Queue(Queue::MainTag{});  // lives until exit
    return *queue;
}

void dispatchMain() {
    Queue& queue = mainQueue();
    declareMainThread();
    for (;;) {
        queue.context_->run();
        queue.context_->restart();
    }
}

// --- the global queue -----------------------------------------------------

void globalAsync(std::function<void()> work) {
    static asio::thread_pool* pool = [] {
        // Threads of the pool start on first use; create it with the signals
        // blocked so they inherit the mask.
        sigset_t block = terminationSignals();
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &block, &previous);
        auto* created = new asio::thread_pool(2);  // lives until exit
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return created;
    }();
    asio::post(*pool, std::move(work));
}

// --- timers -----------------------------------------------------------------

struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
    State(Queue& q, double first, double interval, std::function<void()> fn)
        : timer(q.context()),
          handler(std::move(fn)),
          firstDelay(
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(first))),
          period(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(interval))) {}

    void arm() {
        timer.expires_at(next);
        timer.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (error) return;
            // Deadlines stay on the grid of the first one; ticks missed while
            // the queue was busy are coalesced into this one.
            const auto now = std::chrono::steady_clock::now();
            do self->next += self->period;
            while (self->next <= now && self->period.count() > 0);
            self->handler();
            self->arm();
        });
    }

    asio::steady_timer timer;
    std::function<void()> handler;
    std::chrono::steady_clock::duration firstDelay;
    std::chrono::steady_clock::duration period;
    std::chrono::steady_clock::time_point next{};
};

TimerSource::TimerSource(Queue& queue, double firstSeconds, double intervalSeconds, std::function<void()> handler)
    : state_(std::make_shared<State>(queue, firstSeconds, intervalSeconds, std::move(handler))) {
    state_->next = std::chrono::steady_clock::now() + state_->firstDelay;
}

TimerSource::~TimerSource() { state_->timer.cancel(); }

void TimerSource::resume() {
    // The timer is armed from a block of its own queue, so the event loop's
    // state is only ever touched by that queue's thread.
    auto state = state_;
    asio::post(state->timer.get_executor(), [state] { state->arm(); });
}

}  // namespace quenvar::dispatch
