// Muting: while a "muted when tapped" tap is read, the streams it takes in
// lose their links to sinks; they are handed back to the session manager
// (hand_back.h) when it stops being read, when it goes, and at every end of
// the process. What is taken away is kept in the crash record and handed to
// the guardian at every change.
#include <algorithm>
#include <set>

#include "backends/pipewire/hand_back.h"
#include "backends/pipewire/link_policy.h"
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
        removed_.push_back({aggregate.id, {out->second.serial, in->second.serial}, stream->serial});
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
    Muted giving = muted();
    giving.links = links;
    std::vector<pw_proxy*> ours;
    if (graph_.inLoopThread()) {
        for (const auto& link : links)
            if (auto* proxy = putBack(graph_, link, removing_)) ours.push_back(proxy);
    } else {
        // The lock is let go while the session manager moves the streams.
        handingBack_ = true;
        ours = handBack(graph_, giving, removing_);
        handingBack_ = false;
    }
    restoredLinks_.insert(restoredLinks_.end(), ours.begin(), ours.end());
    std::erase_if(removed_, [&](const Removed& removed) {
        return removed.aggregate == kHandingBack && std::find(links.begin(), links.end(), removed.link) != links.end();
    });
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
