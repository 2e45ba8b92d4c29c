// Debug-build checks that a field is touched on the thread or queue that owns
// it. Compiled out when NDEBUG is defined (release builds); the sanitizer and
// thread-sanitizer builds are Debug builds and check.
//
// Two owners exist:
// - the main thread (start-up, then the main queue). Checked only once the
//   entry point has declared it (dispatch::declareMainThread()); objects that
//   in-process tests drive from a single thread are not checked against it;
// - an exclusive section: code whose calls never overlap, on any thread but
//   the main thread, such as an IO block (a backend may call it on a queue or
//   on its own data thread, one call at a time). An ExclusiveSection object
//   sits next to the fields it guards; a Scope marks each entry.
#pragma once

#include <atomic>
#include <cassert>

#include "runtime/dispatch.h"

namespace quenvar::ownership {

inline bool onMainThread() { return !dispatch::mainThreadDeclared() || dispatch::isMainThread(); }

class ExclusiveSection {
public:
    class Scope {
    public:
#ifdef NDEBUG
        explicit Scope(ExclusiveSection&) {}
#else
        explicit Scope(ExclusiveSection& section) : section_(section) {
            assert(!dispatch::isMainThread() && "an exclusive section entered on the main thread");
            [[maybe_unused]] const bool wasBusy = section_.busy_.exchange(true, std::memory_order_acquire);
            assert(!wasBusy && "two calls of an exclusive section overlap");
        }
        ~Scope() { section_.busy_.store(false, std::memory_order_release); }

    private:
        ExclusiveSection& section_;
#endif
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

private:
    std::atomic<bool> busy_{false};
};

}  // namespace quenvar::ownership

// At the top of a method whose fields belong to the main thread.
#define QUENVAR_ON_MAIN_THREAD() assert(::quenvar::ownership::onMainThread() && "touched off the main thread")
// At the top of a method that runs only inside an exclusive section.
#define QUENVAR_OFF_MAIN_THREAD() assert(!::quenvar::dispatch::isMainThread() && "touched on the main thread")
