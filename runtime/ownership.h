// Who owns a field, checked twice: by clang's thread-safety analysis at
// compile time (-Wthread-safety; the owners are capabilities and each field
// names its owner with QUENVAR_GUARDED_BY), and by assertions in debug builds
// (compiled out when NDEBUG is defined; the sanitizer and thread-sanitizer
// builds are Debug builds and check).
//
// Two owners exist:
// - the main thread (start-up, then the main queue): `ownership::mainThread`.
//   A method whose fields belong to it asserts it with
//   QUENVAR_ON_MAIN_THREAD() at its top, which both checks (debug builds,
//   once the entry point has declared the main thread with
//   dispatch::declareMainThread(); objects that in-process tests drive from a
//   single thread are not checked) and tells the analysis the caller holds it;
// - an exclusive section: code whose calls never overlap, on any thread but
//   the main thread, such as an IO block (a backend may call it on a queue or
//   on its own data thread, one call at a time). An ExclusiveSection object
//   sits next to the fields it guards; a Scope marks each entry and holds the
//   section for the analysis; methods that run inside it require it
//   (QUENVAR_REQUIRES).
#pragma once

#include <atomic>
#include <cassert>

#include "runtime/dispatch.h"

// Clang's thread-safety attributes; nothing for other compilers.
#if defined(__clang__)
#define QUENVAR_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUENVAR_THREAD_ATTRIBUTE(x)
#endif
#define QUENVAR_CAPABILITY(name) QUENVAR_THREAD_ATTRIBUTE(capability(name))
#define QUENVAR_SCOPED_CAPABILITY QUENVAR_THREAD_ATTRIBUTE(scoped_lockable)
#define QUENVAR_GUARDED_BY(owner) QUENVAR_THREAD_ATTRIBUTE(guarded_by(owner))
#define QUENVAR_REQUIRES(...) QUENVAR_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define QUENVAR_ACQUIRE(...) QUENVAR_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define QUENVAR_RELEASE(...) QUENVAR_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define QUENVAR_ASSERT_CAPABILITY(owner) QUENVAR_THREAD_ATTRIBUTE(assert_capability(owner))

namespace quenvar::ownership {

inline bool onMainThread() { return !dispatch::mainThreadDeclared() || dispatch::isMainThread(); }

// The main thread as an owner.
class QUENVAR_CAPABILITY("main thread") MainThread {
public:
    // Debug builds: aborts off the main thread. For the analysis: the caller
    // runs on the main thread from here on.
    void assertHere() const QUENVAR_ASSERT_CAPABILITY(this) { assert(onMainThread() && "touched off the main thread"); }
};
inline constexpr MainThread mainThread{};

class QUENVAR_CAPABILITY("exclusive section") ExclusiveSection {
public:
    class QUENVAR_SCOPED_CAPABILITY Scope {
    public:
#ifdef NDEBUG
        explicit Scope(ExclusiveSection& section) QUENVAR_ACQUIRE(section) { (void)section; }
        ~Scope() QUENVAR_RELEASE() {}
#else
        explicit Scope(ExclusiveSection& section) QUENVAR_ACQUIRE(section) : section_(section) {
            assert(!dispatch::isMainThread() && "an exclusive section entered on the main thread");
            [[maybe_unused]] const bool wasBusy = section_.busy_.exchange(true, std::memory_order_acquire);
            assert(!wasBusy && "two calls of an exclusive section overlap");
        }
        ~Scope() QUENVAR_RELEASE() { section_.busy_.store(false, std::memory_order_release); }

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
#define QUENVAR_ON_MAIN_THREAD() ::quenvar::ownership::mainThread.assertHere()
// At the top of a method that runs only inside an exclusive section.
#define QUENVAR_OFF_MAIN_THREAD() assert(!::quenvar::dispatch::isMainThread() && "touched on the main thread")
