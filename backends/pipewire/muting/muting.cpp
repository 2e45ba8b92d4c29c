// Muting: while a "muted when tapped" tap is read, the streams it takes in
// lose their links to sinks; they are handed back (hand_back.h: the links
// the application made itself put back at once, the session manager's made
// again by it) when it stops being read, when it goes, and at every end of
// the process. What is taken away is kept in the crash record and handed to
// the guardian at every change.
#include <algorithm>
#include <set>

#include "backends/pipewire/graph/link_policy.h"
#include "backends/pipewire/muting/hand_back.h"
#include "backends/pipewire/pw_platform.h"

namespace quenvar::audio::pw {

// Takes the tapped streams away from the sinks while the tap is read.
void PipeWirePlatform::muteLinks(Aggregate& aggregate) {
    assertOwner();
    auto tap = taps_.find(aggregate.tap);
    if (tap == taps_.end()) return;
    std::set<std::uint32_t> tapped;
    for (const Node* node : tappedNodes(tap->second)) tapped.insert(node->id);
    bool changed = false;
    // Streams on their way back that muting takes in again stay muted: the
    // hand-back leaves them (one under way only brings back what it sent away).
    for (auto& removed : removed_) {
        if (removed.aggregate != kHandingBack && removed.aggregate != kInFlight) continue;
        const Port* out = graph_.portBySerial(removed.link.outPort);
        if (out == nullptr || !tapped.count(out->nodeId)) continue;
        removed.aggregate = aggregate.id;
        changed = true;
    }
    for (const auto& [id, link] : graph_.links()) {
        if (!tapped.count(link.outNode) || removing_.count(id)) continue;
        const Node* target = graph_.node(link.inNode);
        const Node* stream = graph_.node(link.outNode);
        if (target == nullptr || stream == nullptr || !isSink(*target)) continue;
        auto out = graph_.ports().find(link.outPort);
        auto in = graph_.ports().find(link.inPort);
        if (out == graph_.ports().end() || in == graph_.ports().end()) continue;
        // Where the stream was sent before we touched it, to write it back.
        if (!savedTargets_.count(stream->serial)) {
            auto before = graph_.target(stream->id);
            savedTargets_[stream->serial] = isAwayTarget(before) ? std::nullopt : before;
        }
        // Who made it decides who makes it again. Our fallback links stand
        // in for the session manager's, and go back to it as those would.
        const std::uint32_t linkId = id;
        const bool fallback = std::any_of(fallbacks_.begin(), fallbacks_.end(), [&](const FallbackLink& made) {
            return !made.lasting && pw_proxy_get_bound_id(made.proxy) == linkId;
        });
        const bool appOwned = !isSessionManagerLink(graph_, link) && !fallback;
        const Removed entry{aggregate.id, {out->second.serial, in->second.serial, appOwned}, stream->serial};
        if (std::none_of(removed_.begin(), removed_.end(),
                         [&](const Removed& r) { return r.aggregate == entry.aggregate && r.link == entry.link; }))
            removed_.push_back(entry);
        removing_.insert(id);
        pw_registry_destroy(graph_.registry(), id);
        changed = true;
    }
    if (changed) saveRecord();
}

// Gives back the links that a muting device removed (but those of the
// streams in `keep`), unless another running muting device takes those
// streams in: its removals then hold them.
void PipeWirePlatform::restoreLinks(ObjectID aggregateId, const std::set<std::uint32_t>* keep) {
    assertOwner();
    bool changed = false;
    std::vector<RemovedLink> back;
    for (auto& removed : removed_) {
        if (removed.aggregate != aggregateId) continue;
        const Port* out = graph_.portBySerial(removed.link.outPort);
        if (keep != nullptr && out != nullptr && keep->count(out->nodeId)) continue;
        changed = true;
        ObjectID keeper = UNKNOWN;
        for (auto& [id, other] : aggregates_) {
            if (id == aggregateId || !other->running) continue;
            auto tap = taps_.find(other->tap);
            if (tap == taps_.end() || tap->second.description.isMuted() != MuteBehavior::mutedWhenTapped) continue;
            for (const Node* node : tappedNodes(tap->second))
                if (out != nullptr && node->id == out->nodeId) keeper = id;
        }
        if (keeper != UNKNOWN) {
            removed.aggregate = keeper;
        } else {
            back.push_back(removed.link);
            removed.aggregate = kHandingBack;
        }
    }
    if (!back.empty()) giveBack(back);
    if (changed) saveRecord();
}

void PipeWirePlatform::giveBack(const std::vector<RemovedLink>& links) {
    assertOwner();
    // The targets to write back, as they stand now (a move while muted
    // counts), kept in the record before anything is written.
    for (const auto& link : links) {
        const Port* out = graph_.portBySerial(link.outPort);
        const Node* stream = out ? graph_.node(out->nodeId) : nullptr;
        if (stream != nullptr) savedTargets_[stream->serial] = targetToRestore(graph_, *stream, muted().targets);
    }
    saveRecord();
    if (!graph_.inLoopThread()) {
        wakeHandBack();
        return;
    }
    for (const auto& link : links) {
        const Port* out = graph_.portBySerial(link.outPort);
        const Node* stream = out ? graph_.node(out->nodeId) : nullptr;
        if (stream == nullptr) continue;
        if (auto* proxy = putBack(graph_, link, removing_))
            fallbacks_.push_back({proxy, stream->serial, false, link.appOwned});
    }
    std::erase_if(removed_, [&](const Removed& removed) {
        return removed.aggregate == kHandingBack && std::find(links.begin(), links.end(), removed.link) != links.end();
    });
    saveRecord();
}

void PipeWirePlatform::wakeHandBack() {
    {
        std::lock_guard lock(workMutex_);
        workPending_ = true;
    }
    work_.notify_one();
}

bool PipeWirePlatform::handingBackAny() const {
    return std::any_of(removed_.begin(), removed_.end(), [](const Removed& removed) {
        return removed.aggregate == kHandingBack || removed.aggregate == kInFlight;
    });
}

void PipeWirePlatform::handBackLoop() {
    for (;;) {
        {
            std::unique_lock lock(workMutex_);
            work_.wait(lock, [&] { return workPending_ || quitting_; });
            if (quitting_) return;
            workPending_ = false;
        }
        Graph::Lock lock(graph_);
        std::vector<RemovedLink> links;
        for (auto& removed : removed_)
            if (removed.aggregate == kHandingBack) {
                removed.aggregate = kInFlight;
                links.push_back(removed.link);
            }
        if (links.empty()) continue;
        // The server is away: what muting removed went with it.
        if (online()) {
            Muted giving = muted();
            giving.links = links;
            HandBackControl control;
            control.wanted = [this](std::uint64_t stream) {
                assertOwner();
                return std::any_of(removed_.begin(), removed_.end(), [&](const Removed& removed) {
                    return removed.stream == stream && removed.aggregate == kInFlight;
                });
            };
            control.deadline = [this] {
                assertOwner();
                return exitDeadline_;
            };
            // The lock is let go while the session manager moves the streams.
            handingBack_ = true;
            auto ours = handBack(graph_, giving, removing_, control);
            handingBack_ = false;
            fallbacks_.insert(fallbacks_.end(), ours.begin(), ours.end());
        }
        std::erase_if(removed_, [&](const Removed& removed) {
            return removed.aggregate == kInFlight && std::find(links.begin(), links.end(), removed.link) != links.end();
        });
        saveRecord();
        // The end of the process may be waiting for this.
        graph_.signal();
    }
}

Muted PipeWirePlatform::muted() const {
    Muted result;
    std::set<std::uint64_t> streams;
    for (const auto& removed : removed_) {
        result.links.push_back(removed.link);
        streams.insert(removed.stream);
    }
    for (const auto& [serial, target] : savedTargets_)
        if (streams.count(serial)) result.targets.push_back({serial, target});
    return result;
}

void PipeWirePlatform::saveRecord() {
    assertOwner();
    const Muted now = muted();
    // Streams with nothing removed any more: their saved targets are done.
    std::erase_if(savedTargets_, [&](const auto& entry) {
        return std::none_of(now.targets.begin(), now.targets.end(),
                            [&](const SavedTarget& saved) { return saved.node == entry.first; });
    });
    std::string why;
    if (!record_.save(graph_.cookie(), now, why)) reportRecord(why);
    if (guardian_) guardian_->hold(graph_.cookie(), now);
}

}  // namespace quenvar::audio::pw
