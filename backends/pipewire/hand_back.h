// Giving muted streams back to the session manager.
//
// Muting removes the links the session manager (WirePlumber) made from a
// stream to its sink. Links made again by anyone else belong to that
// someone: the session manager neither moves nor removes them, so after a
// later move of the stream, a change of the default sink or the sink coming
// back, the stream would play on its old sink too. And it does not relink a
// stream whose links were removed by itself: it still takes the stream for
// linked. What makes it relink: a different target. So a stream is handed
// back by sending it away and back:
//  1. a short-lived input stream of our own (not linked anywhere, with a
//     node.name of its own) is the away target;
//  2. the stream's target.object is set to that name, and the session
//     manager links the stream there (dropping what it thought it had);
//  3. the target.object is written back as it was before muting (or
//     deleted when it had none), and the session manager links the stream
//     to its proper sink itself;
//  4. the away stream goes.
// Names, never serials, are written: the session manager saves the target of
// every such write for later streams, and a name (or a deletion) saves
// nothing, so what it remembers stays as it was.
//
// Should the session manager not relink a stream in time (none running, or
// one that links nothing), its removed links are made again by us, as
// lingering links: the listener is never left without the source.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "backends/pipewire/graph.h"
#include "backends/pipewire/mute_record.h"

namespace quenvar::audio::pw {

// Whether a target.object value names an away stream of ours (one written by
// a hand-back that did not finish).
bool isAwayTarget(const std::optional<Target>& target);

// What to write back for this stream: its target.object now, unless that is
// an away target of ours, then what `saved` holds for it (lock held).
std::optional<Target> targetToRestore(const Graph& graph, const Node& stream, const std::vector<SavedTarget>& saved);

// Whether the stream plays to a sink: a link of its own to an Audio/Sink,
// but those in `ignoring` (lock held).
bool linkedToSink(const Graph& graph, std::uint32_t stream, const std::set<std::uint32_t>& ignoring = {});

// Hands back the streams of `muted.links` (those still there and not linked
// to a sink already). Lock held, off the loop thread; takes about a tenth of
// a second. The proxies of links we had to make ourselves (kept: releasing
// one could take the link with it).
std::vector<pw_proxy*> handBack(Graph& graph, const Muted& muted, const std::set<std::uint32_t>& ignoring = {});

}  // namespace quenvar::audio::pw
