// What a record of muting may ask the next start to do, checked against the
// live graph before any of it is done. Muting only ever takes an
// application's playback away from a sink, so a record may only ask for
// that back: each link from an output port of an application's output
// (a playback stream, or a JACK client's node with audio outputs) that the
// record names among its muted streams, to an input port of a sink; each
// target it writes back names a sink, or nothing the graph holds now. A link
// from a microphone or any other source, to a recorder or another
// application, or between arbitrary ports, fails the whole record.
// Ports that are gone (the application quit, the sink was unplugged) ask
// for nothing and pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "backends/pipewire/graph/graph.h"
#include "backends/pipewire/muting/mute_record.h"

namespace quenvar::audio::pw {

// What a live node is, as far as muting is concerned.
enum class NodeKind { application, sink, other };

struct PortFacts {
    bool output = false;
    bool monitor = false;
    NodeKind node = NodeKind::other;
    std::uint64_t nodeSerial = 0;
};

// The graph as the check sees it: a port by its serial (nothing: gone), and
// the kind of the live node a target names (nothing: none does).
struct GraphFacts {
    std::function<std::optional<PortFacts>(std::uint64_t serial)> port;
    std::function<std::optional<NodeKind>(const Target& target)> named;
};

bool restorable(const Muted& record, const GraphFacts& graph);

// The same against the graph itself (lock held).
NodeKind kindOf(const Graph& graph, const Node& node);
bool restorable(const Muted& record, const Graph& graph);

}  // namespace quenvar::audio::pw
