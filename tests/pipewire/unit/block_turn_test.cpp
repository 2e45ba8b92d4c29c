// The block turn between the server's data thread and the IO proc's queue,
// driven as the backend drives it: this test's threads play the data thread
// (take()), a real serial queue runs the queue's side, and a pipe stands in
// for standard output (drained: the data thread may run the block itself;
// holding bytes: the block goes to the queue).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "backends/pipewire/stream/block_turn.h"

namespace quenvar::audio::pw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class BlockTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(out_), 0);
        ::fcntl(out_[0], F_SETFL, O_NONBLOCK);
        turn_ = BlockTurn::make(
            queue_, ring_,
            [this](const AudioTimeStamp*, const AudioBufferList* list, const AudioTimeStamp*, AudioBufferList*,
                   const AudioTimeStamp*) { onBlock(*list); },
            nullptr, out_[1]);
        ASSERT_NE(turn_, nullptr);
    }
    void TearDown() override {
        if (turn_) turn_->close();
        // The queue finishes what it is running and lets the block turn go.
        blockPause_ = 0;
        for (int i = 0; i < 2; ++i) {
            std::promise<void> ran;
            queue_.async([&] { ran.set_value(); });
            ran.get_future().wait_for(5s);
        }
        turn_.reset();
        ::close(out_[0]);
        ::close(out_[1]);
    }

    // The block: records where it ran and the left channel's frames, and
    // whether two blocks ever overlapped.
    void onBlock(const AudioBufferList& list) {
        if (inside_.fetch_add(1) != 0) overlapped_ = true;
        if (const int pause = blockPause_; pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            onQueue_.push_back(queue_.isCurrent());
            const float* frames = static_cast<const float*>(list.mBuffers[0].mData);
            const std::size_t count = list.mBuffers[0].mDataByteSize / (2 * sizeof(float));
            for (std::size_t i = 0; i < count; ++i) left_.push_back(frames[2 * i]);
        }
        if (closeInside_) turn_->close();
        inside_.fetch_sub(1);
    }

    // One buffer of `count` frames, numbered on from the last one.
    void take(std::size_t count) {
        std::vector<float> left(count), right(count, -1.0f);
        for (auto& frame : left) frame = float(next_++);
        const float* planes[2] = {left.data(), right.data()};
        turn_->take(planes, count);
    }

    std::size_t delivered() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return left_.size();
    }
    bool waitDelivered(std::size_t frames, Clock::duration limit = 5s) {
        const auto deadline = Clock::now() + limit;
        while (delivered() < frames && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return delivered() >= frames;
    }
    // Takes buffers until one is delivered before take() returns (the data
    // thread ran the block), waiting for the queue in between.
    bool takeUntilDirect() {
        const auto deadline = Clock::now() + 2s;
        while (Clock::now() < deadline) {
            const std::size_t before = delivered();
            take(256);
            if (delivered() == before + 256) return true;
            if (!waitDelivered(before + 256)) return false;
        }
        return false;
    }
    // A reader that has not read what was written (through an OutputRoom,
    // as the capture writes: counted), and no room left for a block: the
    // block goes to the queue.
    void fillOutput() {
        const std::vector<char> bytes(std::size_t(::fcntl(out_[1], F_GETPIPE_SZ)) - 8, 'x');
        OutputRoom writer(out_[1]);
        ASSERT_EQ(writer.write(bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void drainOutput() {
        char bytes[4096];
        while (::read(out_[0], bytes, sizeof bytes) > 0) {}
    }

    dispatch::Queue queue_{"test.io", dispatch::Qos::unspecified};
    static constexpr std::size_t kRingFrames = 1 << 16;
    std::shared_ptr<FrameRing> ring_ = std::make_shared<FrameRing>(kRingFrames, 2);
    int out_[2] = {-1, -1};
    std::shared_ptr<BlockTurn> turn_;
    std::atomic<int> blockPause_{0};  // ms
    bool closeInside_ = false;
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
    std::mutex mutex_;
    std::vector<bool> onQueue_;
    std::vector<float> left_;
    std::size_t next_ = 0;
};

// The first block may do what the data thread must not (the capture reports
// the layout as an event): it runs on the queue even with standard output
// drained; from then on a drained output lets the data thread run the block
// itself, at once, and one without room for the block sends it to the queue.
TEST_F(BlockTurnTest, TheFirstBlockRunsOnTheQueueThenTheDataThreadRunsItWhileTheOutputIsDrained) {
    turn_->setRunning(true);
    take(256);
    ASSERT_TRUE(waitDelivered(256));
    ASSERT_TRUE(takeUntilDirect()) << "a drained output never let the data thread run the block";
    fillOutput();
    const std::size_t before = delivered();
    take(256);
    ASSERT_TRUE(waitDelivered(before + 256));
    {
        // Not "nothing delivered yet": the queue may well have run it already.
        const std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_TRUE(onQueue_.back()) << "an output without room: the data thread ran the block";
    }
    drainOutput();
    ASSERT_TRUE(takeUntilDirect()) << "the queue never let go";
    const std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(onQueue_.front());
    EXPECT_FALSE(onQueue_.back());
}

// Frames keep their order and blocks never overlap, whichever side runs each
// one, while the reader keeps taking and leaving bytes and the queue's blocks
// are slow now and then.
TEST_F(BlockTurnTest, FramesKeepTheirOrderAndBlocksNeverOverlap) {
    turn_->setRunning(true);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (int i = 0; !done; ++i) {
            if (i % 2) fillOutput();
            else drainOutput();
            std::this_thread::sleep_for(std::chrono::microseconds(150 + 70 * (i % 5)));
        }
    });
    constexpr std::size_t kBuffers = 30000, kFrames = 16;
    // The ring drops what does not fit (by design, reported as drops): the
    // producer keeps its lead below half the ring, however late a loaded
    // machine runs the queue.
    const std::size_t lead = kRingFrames / 2;
    for (std::size_t i = 0; i < kBuffers; ++i) {
        while (next_ - delivered() > lead) std::this_thread::sleep_for(50us);
        take(kFrames);
        if (i % 64 == 0) std::this_thread::sleep_for(20us);
    }
    done = true;
    reader.join();
    ASSERT_TRUE(waitDelivered(kBuffers * kFrames));
    EXPECT_FALSE(overlapped_);
    const std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(left_.size(), kBuffers * kFrames);
    for (std::size_t i = 0; i < left_.size(); ++i) ASSERT_EQ(left_[i], float(i)) << "frame " << i;
    std::size_t direct = 0;
    for (bool queued : onQueue_) direct += !queued;
    EXPECT_GT(direct, 0u);
    EXPECT_LT(direct, onQueue_.size());
}

// A stop lets the frames already taken reach the block while the queue makes
// progress, and gives up on a queue whose block is held up (a stalled
// reader): after 0.2 s without progress, never sooner.
struct SettleCase {
    const char* name;
    std::chrono::milliseconds blockPause;
    bool allDelivered;
    Clock::duration atLeast, atMost;
};

class Settle : public BlockTurnTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(Settle, WaitsForTheFramesTakenButNotForAStalledQueue) {
    const SettleCase& row = GetParam();
    turn_->setRunning(true);
    fillOutput();  // everything through the queue
    blockPause_ = int(row.blockPause.count());
    for (int i = 0; i < 20; ++i) take(1024);
    const auto start = Clock::now();
    turn_->settle();
    const auto took = Clock::now() - start;
    EXPECT_EQ(delivered() == 20 * 1024u, row.allDelivered) << delivered() << " frames delivered";
    EXPECT_GE(took, row.atLeast);
    EXPECT_LE(took, row.atMost);
    take(256);  // no longer running: not taken
    blockPause_ = 0;
    turn_->close();
    EXPECT_LE(delivered(), 20 * 1024u);
}

INSTANTIATE_TEST_SUITE_P(BlockTurnTest, Settle,
                         ::testing::Values(SettleCase{"a_queue_that_keeps_up", 0ms, true, 0s, 1s},
                                           SettleCase{"a_queue_that_progresses_slowly", 60ms, true, 250ms, 1500ms},
                                           SettleCase{"a_stalled_queue", 1500ms, false, 190ms, 1200ms}),
                         [](const ::testing::TestParamInfo<SettleCase>& row) { return row.param.name; });

// No block runs once close() has returned: it waits for the data thread's own
// block; and a block that closes its own block turn does not wait for itself.
TEST_F(BlockTurnTest, CloseWaitsForTheDataThreadsBlockButNotFromInsideIt) {
    turn_->setRunning(true);
    take(256);
    ASSERT_TRUE(waitDelivered(256));
    blockPause_ = 100;
    std::thread data([&] { take(256); });
    while (inside_ == 0) std::this_thread::yield();
    turn_->close();
    EXPECT_EQ(inside_, 0) << "close() returned while the data thread's block ran";
    data.join();
    take(256);
    EXPECT_EQ(delivered(), 512u);

    blockPause_ = 0;
    TearDown();
    SetUp();  // a second block turn, closed from inside its block
    closeInside_ = true;
    turn_->setRunning(true);
    take(256);
    ASSERT_TRUE(waitDelivered(512 + 256));
    take(256);
    EXPECT_EQ(delivered(), 512u + 256u);
}

}  // namespace
}  // namespace quenvar::audio::pw
