// Muting: while a "muted when tapped" tap is read, the streams it takes in
// lose their links to sinks; they get them back when it stops being read,
// when it goes, and at every end of the process. The removed links are kept
// in the crash record and handed to the guardian at every change.
#include <algorithm>
#include <set>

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
        if (target == nullptr || !isSink(*target)) continue;
        auto out = graph_.ports().find(link.outPort);
        auto in = graph_.ports().find(link.inPort);
        if (out == graph_.ports().end() || in == graph_.ports().end()) continue;
        removed_.push_back({aggregate.id, {out->second.serial, in->second.serial}});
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
            putBack(removed.link);
            removed.aggregate = UNKNOWN;
        }
    }
    std::erase_if(removed_, [](const Removed& removed) { return removed.aggregate == UNKNOWN; });
    if (changed) {
        saveRecord();
        // The links exist on the server before anything else happens, the
        // end of the process included.
        if (!graph_.inLoopThread()) graph_.sync(1000);
    }
}

void PipeWirePlatform::putBack(const RemovedLink& removed) {
    assertOwner();
    // The proxy is kept: releasing it could take the link with it.
    if (auto* proxy = pw::putBack(graph_, removed, removing_)) restoredLinks_.push_back(proxy);
}

void PipeWirePlatform::saveRecord() {
    assertOwner();
    std::vector<RemovedLink> links;
    for (const auto& removed : removed_) links.push_back(removed.link);
    record_.save(graph_.cookie(), links);
    if (guardian_) guardian_->hold(graph_.cookie(), links);
}

}  // namespace quenvar::audio::pw
