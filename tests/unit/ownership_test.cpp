// Debug builds check that fields are touched on their owner: the capture's and
// the muter's main-thread fields off the main thread, or two overlapping calls
// of the capture's IO block, stop the process at once. Release builds compile
// the checks out.
#include <gtest/gtest.h>

#include <thread>

#include "capture/capture.h"
#include "mute/muter.h"
#include "runtime/dispatch.h"
#include "runtime/ownership.h"
#include "test_support.h"

namespace quenvar {
namespace {

#ifdef NDEBUG
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

class Ownership : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kChecked) GTEST_SKIP() << "ownership checks are compiled out in release builds";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// Declared main thread, then one call from another thread.
template <typename Call>
void offTheMainThread(Call call) {
    test::installFake();
    Capture capture;
    Muter muter;
    dispatch::declareMainThread();
    muter.off();  // on its owner: fine
    capture.cleanup();
    std::thread other([&] { call(capture, muter); });
    other.join();
}

TEST_F(Ownership, MainThreadFieldsTouchedElsewhereStopTheProcess) {
    EXPECT_DEATH(offTheMainThread([](Capture&, Muter& muter) { muter.off(); }), "off the main thread");
    EXPECT_DEATH(offTheMainThread([](Capture&, Muter& muter) { muter.on({100}); }), "off the main thread");
    EXPECT_DEATH(offTheMainThread([](Capture& capture, Muter&) { capture.cleanup(); }), "off the main thread");
    EXPECT_DEATH(offTheMainThread([](Capture& capture, Muter&) { capture.refresh(); }), "off the main thread");
}

TEST_F(Ownership, IoBlockCallsMayNotOverlapNorRunOnTheMainThread) {
    EXPECT_DEATH(
        {
            Capture capture;
            ownership::ExclusiveSection::Scope first(capture.ioBlock);
            ownership::ExclusiveSection::Scope second(capture.ioBlock);
        },
        "overlap");
    EXPECT_DEATH(
        {
            Capture capture;
            dispatch::declareMainThread();
            ownership::ExclusiveSection::Scope entered(capture.ioBlock);
        },
        "on the main thread");
    // One call after another, off the main thread: fine.
    Capture capture;
    std::thread audio([&] {
        for (int k = 0; k < 3; ++k) ownership::ExclusiveSection::Scope entered(capture.ioBlock);
    });
    audio.join();
}

}  // namespace
}  // namespace quenvar
