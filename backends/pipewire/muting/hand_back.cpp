#include "backends/pipewire/muting/hand_back.h"

#include <unistd.h>

#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "backends/pipewire/graph/link_policy.h"

namespace quenvar::audio::pw {

namespace {

constexpr std::string_view kAwayPrefix = "quenvar-tap-away-";
// How long the session manager gets for each move: it takes well under a
// tenth of a second; beyond these, our own links put the source back.
constexpr int kAwayMs = 400;
constexpr int kBackMs = 500;

// The away target: an input stream that nothing links but the session
// manager, for the moment of a hand-back.
class AwayStream {
public:
    explicit AwayStream(Graph& graph) : graph_(graph) {
        static std::atomic<unsigned> count{0};
        name_ = std::string(kAwayPrefix) + std::to_string(getpid()) + "-" + std::to_string(++count);
    }
    ~AwayStream() {
        if (stream_ != nullptr) {
            spa_hook_remove(&hook_);
            pw_stream_destroy(stream_);
        }
    }
    AwayStream(const AwayStream&) = delete;
    AwayStream& operator=(const AwayStream&) = delete;

    // Lock held, off the loop thread: connects it and waits for its ports.
    bool open(int timeoutMs) {
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
                auto* self = static_cast<AwayStream*>(data);
                if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) self->failed_ = true;
                self->graph_.signal();
            };
            return e;
        }();
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_NODE_NAME, name_.c_str(), PW_KEY_NODE_DESCRIPTION, "Quenvar",
                                                 PW_KEY_MEDIA_NAME, "Quenvar", PW_KEY_APP_NAME, "Quenvar",
                                                 PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
                                                 // Passive: it keeps nothing running, and the captured stream's
                                                 // frames stay whole and in order while it is linked here.
                                                 PW_KEY_NODE_PASSIVE, "true", nullptr);
        stream_ = pw_stream_new(graph_.core(), name_.c_str(), props);
        if (stream_ == nullptr) return false;
        pw_stream_add_listener(stream_, &hook_, &events, this);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32P;
        info.rate = graph_.rate();
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        std::uint8_t storage[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // Active, so that linking it changes nothing in how the stream it
        // takes in is scheduled (linked to an inactive node for a moment, a
        // captured stream repeats some of its frames).
        const auto flags = PW_STREAM_FLAG_DONT_RECONNECT;
        if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) return false;
        return graph_.waitUntil(
                   [&] {
                       if (failed_ || graph_.failed()) return true;
                       nodeId_ = pw_stream_get_node_id(stream_);
                       return nodeId_ != SPA_ID_INVALID && inputPorts(graph_, nodeId_).size() >= 2;
                   },
                   timeoutMs) &&
               !failed_ && !graph_.failed();
    }

    const std::string& name() const { return name_; }
    std::uint32_t nodeId() const { return nodeId_; }

private:
    Graph& graph_;
    std::string name_;
    pw_stream* stream_ = nullptr;
    spa_hook hook_{};
    std::uint32_t nodeId_ = SPA_ID_INVALID;
    bool failed_ = false;
};

bool linkedTo(const Graph& graph, std::uint32_t stream, std::uint32_t node) {
    return std::any_of(graph.links().begin(), graph.links().end(), [&](const auto& entry) {
        return entry.second.outNode == stream && entry.second.inNode == node;
    });
}

}  // namespace

bool isAwayTarget(const std::optional<Target>& target) {
    return target && std::string_view(target->value).starts_with(kAwayPrefix);
}

std::optional<Target> targetToRestore(const Graph& graph, const Node& stream, const std::vector<SavedTarget>& saved) {
    auto now = graph.target(stream.id);
    if (!isAwayTarget(now)) return now;
    for (const auto& entry : saved)
        if (entry.node == stream.serial) return entry.target;
    return std::nullopt;
}

bool linkedToSink(const Graph& graph, std::uint32_t stream, const std::set<std::uint32_t>& ignoring) {
    for (const auto& [id, link] : graph.links())
        if (link.outNode == stream && !ignoring.count(id) && graph.node(link.inNode) != nullptr &&
            isSinkNode(*graph.node(link.inNode)))
            return true;
    return false;
}

Relinker relinkerOf(const RemovedLink& link) { return link.appOwned ? Relinker::us : Relinker::sessionManager; }

namespace {

// `ignoring` and the links in the graph that are the application's own ones
// of `muted` (by their ports): those say nothing of what the session manager
// has done.
std::set<std::uint32_t> withOwnLinks(const Graph& graph, const Muted& muted, std::set<std::uint32_t> ignoring) {
    for (const auto& [id, link] : graph.links()) {
        auto out = graph.ports().find(link.outPort);
        auto in = graph.ports().find(link.inPort);
        if (out == graph.ports().end() || in == graph.ports().end()) continue;
        for (const auto& removed : muted.links)
            if (removed.appOwned && removed.outPort == out->second.serial && removed.inPort == in->second.serial)
                ignoring.insert(id);
    }
    return ignoring;
}

// Whether the session manager itself links the stream to a sink.
bool linkedBySessionManager(const Graph& graph, std::uint32_t stream, const std::set<std::uint32_t>& ignoring) {
    for (const auto& [id, link] : graph.links())
        if (link.outNode == stream && !ignoring.count(id) && isSessionManagerLink(graph, link) &&
            graph.node(link.inNode) != nullptr && isSinkNode(*graph.node(link.inNode)))
            return true;
    return false;
}

const Node* nodeBySerial(const Graph& graph, std::uint64_t serial) {
    for (const auto& [id, node] : graph.nodes())
        if (node->serial == serial) return node.get();
    return nullptr;
}

// Milliseconds left of `timeoutMs` from now, no later than the control's deadline.
int msLeft(const HandBackControl& control, int timeoutMs,
           HandBackControl::Clock::time_point from = HandBackControl::Clock::now()) {
    using Clock = HandBackControl::Clock;
    auto end = from + std::chrono::milliseconds(timeoutMs);
    if (control.deadline)
        if (auto deadline = control.deadline()) end = std::min(end, *deadline);
    return int(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
}

// Waits for `ready` up to `timeoutMs`, and no later than the control's
// deadline, which is read again every few hundredths of a second.
void waitFor(Graph& graph, const HandBackControl& control, const std::function<bool()>& ready, int timeoutMs) {
    const auto from = HandBackControl::Clock::now();
    for (;;) {
        const int left = msLeft(control, timeoutMs, from);
        if (left <= 0 || graph.waitUntil(ready, std::min(left, 40))) return;
    }
}

}  // namespace

std::vector<FallbackLink> handBack(Graph& graph, const Muted& muted, const std::set<std::uint32_t>& ignoring,
                                   const HandBackControl& control) {
    std::vector<FallbackLink> ours;
    auto wanted = [&](std::uint64_t serial) { return !control.wanted || control.wanted(serial); };
    auto makeAgain = [&](const RemovedLink& link, std::uint64_t stream) {
        if (auto* proxy = putBack(graph, link, ignoring)) ours.push_back({proxy, stream, false, link.appOwned});
    };
    // Whether a stream plays to a sink other than through the application's
    // own links.
    auto relinked = [&](std::uint32_t stream) {
        return linkedToSink(graph, stream, withOwnLinks(graph, muted, ignoring));
    };
    // The streams for the session manager, by serial (node IDs may be
    // reused while we wait), with what to write back for each; the links
    // that are ours to make.
    std::vector<std::pair<std::uint64_t, std::optional<Target>>> streams;
    std::vector<std::pair<RemovedLink, std::uint64_t>> atOnce;
    for (const auto& link : muted.links) {
        const Port* out = graph.portBySerial(link.outPort);
        const Node* node = out ? graph.node(out->nodeId) : nullptr;
        if (node == nullptr || !wanted(node->serial)) continue;
        if (relinkerOf(link) == Relinker::us) {
            atOnce.emplace_back(link, node->serial);
            continue;
        }
        if (relinked(node->id)) continue;
        if (std::none_of(streams.begin(), streams.end(), [&](const auto& s) { return s.first == node->serial; }))
            streams.emplace_back(node->serial, targetToRestore(graph, *node, muted.targets));
    }
    // At once: the session manager has no part in these.
    for (const auto& [link, stream] : atOnce) makeAgain(link, stream);
    // Until each stream that is still there and still to be handed back has
    // got where it is going.
    auto all = [&](auto&& arrived) {
        return [&, arrived] {
            if (graph.failed()) return true;
            return std::all_of(streams.begin(), streams.end(), [&](const auto& s) {
                const Node* node = nodeBySerial(graph, s.first);
                return node == nullptr || !wanted(s.first) || arrived(*node);
            });
        };
    };

    if (!streams.empty()) {
        AwayStream away(graph);
        if (away.open(std::max(1, msLeft(control, 1000)))) {
            // Those sent away are brought back, wanted or not any more: the
            // target written back is the one the user chose.
            std::vector<std::pair<std::uint64_t, std::optional<Target>>> sent;
            bool written = true;
            for (const auto& [serial, target] : streams)
                if (const Node* node = nodeBySerial(graph, serial); node != nullptr && wanted(serial)) {
                    written = graph.setTarget(node->id, Target{"", away.name()}) && written;
                    sent.emplace_back(serial, target);
                }
            if (written && !sent.empty()) {
                waitFor(graph, control, all([&](const Node& node) { return linkedTo(graph, node.id, away.nodeId()); }),
                        kAwayMs);
            }
            for (const auto& [serial, target] : sent)
                if (const Node* node = nodeBySerial(graph, serial)) graph.setTarget(node->id, target);
            if (written && !sent.empty()) {
                waitFor(graph, control, all([&](const Node& node) { return relinked(node.id); }), kBackMs);
            }
        }
    }
    if (graph.failed()) return ours;
    // What the session manager did not relink, we do.
    for (const auto& link : muted.links) {
        const Port* out = graph.portBySerial(link.outPort);
        const Node* node = out ? graph.node(out->nodeId) : nullptr;
        if (node == nullptr || !wanted(node->serial) || relinkerOf(link) == Relinker::us || relinked(node->id))
            continue;
        makeAgain(link, node->serial);
    }
    const bool answered = ours.empty() || graph.sync(1000);
    // Once the server has answered, a request it refused (the link exists
    // already) is no link of ours, and the application's links made again
    // are there for good: we let go of them.
    std::erase_if(ours, [&](FallbackLink& link) {
        const std::uint32_t id = pw_proxy_get_bound_id(link.proxy);
        link.seen = id != SPA_ID_INVALID && graph.links().count(id);
        if (link.lasting && id != SPA_ID_INVALID) {
            pw_proxy_destroy(link.proxy);
            return true;
        }
        if (id != SPA_ID_INVALID || !answered) return false;
        pw_proxy_destroy(link.proxy);
        return true;
    });
    return ours;
}

void dropSuperseded(Graph& graph, std::vector<FallbackLink>& fallbacks, const std::set<std::uint32_t>& removing) {
    if (fallbacks.empty()) return;
    std::erase_if(fallbacks, [&](FallbackLink& link) {
        const std::uint32_t id = pw_proxy_get_bound_id(link.proxy);
        const bool present = id != SPA_ID_INVALID && graph.links().count(id) && !removing.count(id);
        if (present) link.seen = true;
        const Node* stream = nodeBySerial(graph, link.stream);
        bool drop = stream == nullptr || (link.seen && !present);
        if (link.lasting) {
            // The application's link: it stays as it is, without us.
            drop = drop || present;
        } else if (!drop && present && linkedBySessionManager(graph, stream->id, removing)) {
            // The session manager has linked the stream itself: it plays
            // where it is sent, and only there.
            pw_registry_destroy(graph.registry(), id);
            drop = true;
        }
        if (drop) pw_proxy_destroy(link.proxy);
        return drop;
    });
}

}  // namespace quenvar::audio::pw
