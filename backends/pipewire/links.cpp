// The capture devices' links: every capture stream linked, at every change of
// the graph, from exactly the streams its tap takes in (channel routes in
// link_policy.h).
#include <set>
#include <utility>

#include "audio/statuses.h"
#include "backends/pipewire/graph/link_policy.h"
#include "backends/pipewire/muting/hand_back.h"
#include "backends/pipewire/pw_platform.h"

namespace quenvar::audio::pw {

// Brings every capture device's links in line with its tap, and removes the
// links to sinks of what a running muting tap takes in. Runs on the loop
// thread after every change of the graph, and at once when a tap changes.
void PipeWirePlatform::reconcile() {
    assertOwner();
    if (!started_) return;
    for (auto& [id, aggregate] : aggregates_) {
        auto tap = taps_.find(aggregate->tap);
        if (!aggregate->stream || aggregate->stream->nodeId() == SPA_ID_INVALID) continue;
        std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
        if (tap != taps_.end())
            for (const Node* node : tappedNodes(tap->second)) linkNode(*aggregate, *node, wanted);
        // New links first, then the old ones go: a change of description
        // never leaves the stream without its sources.
        for (const auto& ports : wanted) {
            auto existing = aggregate->links.find(ports);
            if (existing != aggregate->links.end() && existing->second->failed) {
                destroyLink(*existing->second);
                aggregate->links.erase(existing);
                existing = aggregate->links.end();
            }
            if (existing == aggregate->links.end()) createLink(*aggregate, ports.first, ports.second);
        }
        for (auto it = aggregate->links.begin(); it != aggregate->links.end();) {
            if (wanted.count(it->first) == 0) {
                destroyLink(*it->second);
                it = aggregate->links.erase(it);
            } else {
                ++it;
            }
        }
        if (aggregate->running && tap != taps_.end() &&
            tap->second.description.isMuted() == MuteBehavior::mutedWhenTapped)
            muteLinks(*aggregate);
    }
    dropSuperseded(graph_, fallbacks_, removing_);
    announceProcesses();
    // Forget removals the server has carried out.
    for (auto it = removing_.begin(); it != removing_.end();)
        it = graph_.links().count(*it) ? std::next(it) : removing_.erase(it);
}

void PipeWirePlatform::linkNode(Aggregate& aggregate, const Node& source,
                                std::set<std::pair<std::uint32_t, std::uint32_t>>& wanted) const {
    assertOwner();
    const auto ours = aggregate.stream->inputPorts();
    const auto outs = outputPorts(graph_, source.id);
    std::vector<std::string> outChannels, inChannels;
    for (const Port* out : outs) outChannels.push_back(out->channel);
    for (const Port* in : ours) inChannels.push_back(in->channel);
    for (const auto& [out, in] : channelRoutes(outChannels, inChannels)) wanted.insert({outs[out]->id, ours[in]->id});
}

void PipeWirePlatform::createLink(Aggregate& aggregate, std::uint32_t outPort, std::uint32_t inPort) {
    assertOwner();
    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.error = [](void* data, int, int, const char*) { static_cast<OwnLink*>(data)->failed = true; };
        e.removed = [](void* data) { static_cast<OwnLink*>(data)->failed = true; };
        return e;
    }();
    const Port* out = nullptr;
    const Port* in = nullptr;
    if (auto it = graph_.ports().find(outPort); it != graph_.ports().end()) out = &it->second;
    if (auto it = graph_.ports().find(inPort); it != graph_.ports().end()) in = &it->second;
    if (out == nullptr || in == nullptr) return;
    auto* proxy = makeLink(graph_, *out, *in, false);
    if (proxy == nullptr) return;
    auto link = std::make_unique<OwnLink>();
    link->aggregate = &aggregate;
    link->proxy = proxy;
    pw_proxy_add_listener(proxy, &link->hook, &events, link.get());
    aggregate.links[{outPort, inPort}] = std::move(link);
}

void PipeWirePlatform::destroyLink(OwnLink& link) {
    if (link.proxy == nullptr) return;
    spa_hook_remove(&link.hook);
    pw_proxy_destroy(link.proxy);
    link.proxy = nullptr;
}

void PipeWirePlatform::announceProcesses() {
    assertOwner();
    if (processListeners_.empty()) return;
    std::vector<ObjectID> now;
    for (const auto& process : processes_.processes()) now.push_back(process.id);
    if (now == announced_) return;
    announced_ = std::move(now);
    for (const auto& listener : processListeners_) listener.queue->async([call = listener.call] { (*call)(); });
}

OSStatus PipeWirePlatform::addPropertyListener(ObjectID object, const PropertyAddress& address, dispatch::Queue& queue,
                                               std::function<void()> listener, ListenerID& outListener) {
    if (!listener) return status::illegalOperation;
    if (object != SYSTEM) return status::unknownObject;
    if (address.selector != selector::processObjectList) return status::unknownProperty;
    Graph::Lock lock(graph_);
    if (processListeners_.empty())
        for (const auto& process : processes_.processes()) announced_.push_back(process.id);
    outListener = nextListener_++;
    processListeners_.push_back(
        {outListener, &queue, std::make_shared<const std::function<void()>>(std::move(listener))});
    return 0;
}

OSStatus PipeWirePlatform::removePropertyListener(ObjectID object, const PropertyAddress&, ListenerID listener) {
    Graph::Lock lock(graph_);
    const auto removed = std::erase_if(processListeners_, [&](const ProcessListener& l) { return l.id == listener; });
    return object == SYSTEM && removed == 1 ? 0 : status::unknownObject;
}

}  // namespace quenvar::audio::pw
