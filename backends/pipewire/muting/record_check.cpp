#include "backends/pipewire/muting/record_check.h"

#include <algorithm>
#include <string>

namespace quenvar::audio::pw {

bool restorable(const Muted& record, const GraphFacts& graph) {
    auto named = [&](std::uint64_t serial) {
        return std::any_of(record.targets.begin(), record.targets.end(),
                           [&](const SavedTarget& saved) { return saved.node == serial; });
    };
    for (const auto& link : record.links) {
        const auto out = graph.port(link.outPort);
        const auto in = graph.port(link.inPort);
        if (out && (!out->output || out->monitor || out->node != NodeKind::application || !named(out->nodeSerial)))
            return false;
        if (in && (in->output || in->monitor || in->node != NodeKind::sink)) return false;
    }
    for (const auto& saved : record.targets) {
        if (!saved.target) continue;
        const auto kind = graph.named(*saved.target);
        if (kind && *kind != NodeKind::sink) return false;
    }
    return true;
}

NodeKind kindOf(const Graph& graph, const Node& node) {
    const bool jack = prop(node.props, PW_KEY_CLIENT_API) == "jack";
    if (jack) {
        // A JACK client's node counts by its audio outputs, whatever class
        // the server gives it.
        for (const auto& [id, port] : graph.ports())
            if (port.nodeId == node.id && port.output && !port.monitor) return NodeKind::application;
        return NodeKind::other;
    }
    if (node.mediaClass == "Stream/Output/Audio") return NodeKind::application;
    if (node.mediaClass == "Audio/Sink" || node.mediaClass == "Audio/Duplex") return NodeKind::sink;
    return NodeKind::other;
}

bool restorable(const Muted& record, const Graph& graph) {
    GraphFacts facts;
    facts.port = [&](std::uint64_t serial) -> std::optional<PortFacts> {
        const Port* port = graph.portBySerial(serial);
        const Node* node = port != nullptr ? graph.node(port->nodeId) : nullptr;
        if (node == nullptr) return std::nullopt;
        return PortFacts{port->output, port->monitor, kindOf(graph, *node), node->serial};
    };
    facts.named = [&](const Target& target) -> std::optional<NodeKind> {
        for (const auto& [id, node] : graph.nodes())
            if (prop(node->props, PW_KEY_NODE_NAME) == target.value || std::to_string(node->serial) == target.value ||
                (target.type == "Spa:Id" && std::to_string(node->id) == target.value))
                return kindOf(graph, *node);
        return std::nullopt;
    };
    return restorable(record, facts);
}

}  // namespace quenvar::audio::pw
