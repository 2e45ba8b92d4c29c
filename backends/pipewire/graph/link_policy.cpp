#include "backends/pipewire/graph/link_policy.h"

#include <algorithm>
#include <string_view>

namespace quenvar::audio::pw {

namespace {

// Which side of a stereo capture a channel it does not have goes to.
std::string_view stereoSide(std::string_view channel) {
    for (std::string_view left : {"FL", "RL", "SL", "FLC", "RLC", "TFL", "TRL"})
        if (channel == left) return "FL";
    for (std::string_view right : {"FR", "RR", "SR", "FRC", "RRC", "TFR", "TRR"})
        if (channel == right) return "FR";
    return {};
}

std::vector<const Port*> ports(const Graph& graph, std::uint32_t node, bool output) {
    std::vector<const Port*> result;
    for (const auto& [id, port] : graph.ports())
        if (port.nodeId == node && port.output == output && !port.monitor && port.audio) result.push_back(&port);
    std::sort(result.begin(), result.end(), [](const Port* a, const Port* b) { return a->index < b->index; });
    return result;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> channelRoutes(const std::vector<std::string>& outputs,
                                                               const std::vector<std::string>& inputs) {
    std::vector<std::pair<std::size_t, std::size_t>> routes;
    if (outputs.empty() || inputs.empty()) return routes;
    if (outputs.size() == 1 || inputs.size() == 1) {
        for (std::size_t o = 0; o < outputs.size(); ++o)
            for (std::size_t i = 0; i < inputs.size(); ++i) routes.emplace_back(o, i);
        return routes;
    }
    auto find = [&](std::string_view channel) -> std::size_t {
        std::size_t found = inputs.size();
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (!channel.empty() && inputs[i] == channel) found = i;
        return found;
    };
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        const std::string& channel = outputs[o];
        std::size_t match = find(channel);
        if (match == inputs.size() && inputs.size() == 2) {
            std::string_view side = stereoSide(channel);
            if (!side.empty()) match = find(side);
            if (match == inputs.size() && side.empty() && (channel == "FC" || channel == "MONO")) {
                for (std::size_t i = 0; i < inputs.size(); ++i) routes.emplace_back(o, i);
                continue;
            }
            if (match == inputs.size() && channel == "LFE") continue;
        }
        if (match == inputs.size()) match = o % inputs.size();
        routes.emplace_back(o, match);
    }
    return routes;
}

std::vector<const Port*> outputPorts(const Graph& graph, std::uint32_t node) { return ports(graph, node, true); }
std::vector<const Port*> inputPorts(const Graph& graph, std::uint32_t node) { return ports(graph, node, false); }

pw_proxy* makeLink(Graph& graph, const Port& out, const Port& in, bool linger) {
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, linger ? "true" : "false", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", out.nodeId);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", out.id);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", in.nodeId);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", in.id);
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(graph.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    return proxy;
}

bool linkExists(const Graph& graph, const Port& out, const Port& in, const std::set<std::uint32_t>& ignoring) {
    for (const auto& [id, link] : graph.links())
        if (link.outPort == out.id && link.inPort == in.id && !ignoring.count(id)) return true;
    return false;
}

pw_proxy* putBack(Graph& graph, const RemovedLink& removed, const std::set<std::uint32_t>& ignoring) {
    const Port* out = graph.portBySerial(removed.outPort);
    const Port* in = graph.portBySerial(removed.inPort);
    if (out == nullptr || in == nullptr || linkExists(graph, *out, *in, ignoring)) return nullptr;
    return makeLink(graph, *out, *in, true);
}

}  // namespace quenvar::audio::pw
