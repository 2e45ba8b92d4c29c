// Which links the capture makes, and how a removed link is made again.
//
//  - channelRoutes: from a source stream's output channels to the capture
//    stream's input channels (a pure function, see below).
//  - makeLink / linkExists / putBack: requests to the server's link factory
//    (graph lock held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backends/pipewire/graph/graph.h"
#include "backends/pipewire/muting/mute_record.h"

namespace quenvar::audio::pw {

// Which input (by position in `inputs`) each output (by position in
// `outputs`) is linked to; channel names as in audio.channel (FL, FR, MONO,
// FC, LFE, ... or "" when unknown). Rules, in order:
//  - one output or one input: every output to every input;
//  - an input of the same channel;
//  - on a stereo capture: left channels (FL, RL, SL, FLC, RLC, TFL, TRL) to
//    FL, right ones to FR, FC and MONO to both, LFE nowhere;
//  - otherwise the input at the output's position, modulo the inputs.
std::vector<std::pair<std::size_t, std::size_t>> channelRoutes(const std::vector<std::string>& outputs,
                                                               const std::vector<std::string>& inputs);

// A node's output or input ports (not monitors), in port order.
std::vector<const Port*> outputPorts(const Graph& graph, std::uint32_t node);
std::vector<const Port*> inputPorts(const Graph& graph, std::uint32_t node);

// Asks the server's link factory for a link from one port to another. A
// lingering link outlives our connection; ours do not. Graph lock held.
pw_proxy* makeLink(Graph& graph, const Port& out, const Port& in, bool linger);

// Whether the server has a link from `out` to `in`, but those in `ignoring`
// (links we asked it to destroy). Graph lock held.
bool linkExists(const Graph& graph, const Port& out, const Port& in, const std::set<std::uint32_t>& ignoring = {});

// Makes a removed link again, one that outlives this process, as the session
// manager made it; unless its ports are gone or they are linked already.
// The proxy, or null. Graph lock held.
pw_proxy* putBack(Graph& graph, const RemovedLink& removed, const std::set<std::uint32_t>& ignoring = {});

}  // namespace quenvar::audio::pw
