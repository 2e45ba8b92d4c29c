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
// one that links nothing, or one too busy to act yet), its removed links are
// made again by us, as lingering links: the listener is never left without
// the source. Those fallback links are the session manager's to replace: as
// soon as it links the stream to a sink itself (it woke up and relinked it,
// honoured a move, followed a new default), ours go, so that the stream plays
// only where the session manager sends it (dropSuperseded).
//
// Not every link muting removes is the session manager's to make again. An
// application may link its own ports (a JACK client does: the session
// manager leaves JACK clients alone), and a user may link a stream by hand.
// Such a link is put back by us, exactly as it was, at once, without the
// session manager: it would not make it again, and waiting for it would
// only lengthen the silence. Who relinks each removed link is decided link
// by link (relinkerOf), from who had made it when it was removed. The links
// we put back for the application linger, as the ones it made do, and stay
// whoever else links the stream later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "backends/pipewire/graph/graph.h"
#include "backends/pipewire/muting/mute_record.h"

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

// Who makes a removed link again when muting ends.
enum class Relinker {
    sessionManager,  // sent away and back (above)
    us,              // made again by us at once
};
Relinker relinkerOf(const RemovedLink& link);

// A link we made again ourselves. Lingering: releasing the proxy would not
// take the link with it; its global is destroyed when it is superseded.
struct FallbackLink {
    pw_proxy* proxy = nullptr;
    std::uint64_t stream = 0;  // the stream's object.serial
    bool seen = false;         // its global has appeared in the graph
    // The application's own link made again: never superseded; only its
    // proxy is let go, once the link is there.
    bool lasting = false;
};

// How a hand-back in progress may be cut short.
struct HandBackControl {
    using Clock = std::chrono::steady_clock;
    // False once a stream is no longer to be handed back (muting took it in
    // again): it is not sent away, or if it was, only brought back.
    std::function<bool(std::uint64_t stream)> wanted;
    // When it gives a time, every wait of the hand-back ends by then (the
    // process is ending); read again during the waits.
    std::function<std::optional<Clock::time_point>()> deadline;
};

// Hands back the streams of `muted.links` (those still there and not linked
// to a sink already): the application's own links made again first, then
// the session manager's streams sent away and back. Lock held, off the loop
// thread; takes a few hundredths of a second, at most about 0.9 s when the
// session manager does not act. The fallback links we had to make for it
// (the application's own links, once the server has them, are left to
// themselves).
std::vector<FallbackLink> handBack(Graph& graph, const Muted& muted, const std::set<std::uint32_t>& ignoring = {},
                                   const HandBackControl& control = {});

// Our fallback links go once the session manager has linked their stream to
// a sink itself (a link of its own client); forgotten once gone (their
// stream or sink went, muting took them). Lasting ones are only forgotten,
// once there. Lock held; after every change of the graph.
void dropSuperseded(Graph& graph, std::vector<FallbackLink>& fallbacks, const std::set<std::uint32_t>& removing);

}  // namespace quenvar::audio::pw
