// The connection to the audio server and a model of its graph: nodes (bound,
// with their full properties), ports, links, clients and the default sink.
//
// Owner of every field: the thread loop's lock. The loop thread holds it
// while it dispatches server events, other threads take it with Graph::Lock.
// The audio data thread never takes it. (threadLoop_ and context_ are set
// once by connect() and never change.)
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "runtime/ownership.h"

namespace quenvar::audio::pw {

using Props = std::map<std::string, std::string, std::less<>>;

// A property value, or "" when absent.
std::string_view prop(const Props& props, std::string_view key);
std::optional<std::int64_t> propInt(const Props& props, std::string_view key);

class Graph;
struct Node;
struct Link;

// What kind of node a node is. The one place that tells an application's
// output from a device, for every part of the backend (lock held).
//
// An application's audio output: a playback stream (Stream/Output/Audio),
// or the node of a JACK client (client.api "jack") that has audio output
// ports, whatever class the server gives it: none (PipeWire 0.3, where it is
// only "Duplex"/"DSP"), or a stream or duplex class in later releases. A
// duplex client (a DAW with inputs too) counts by its outputs.
bool isJackClient(const Node& node);
bool isOutputStream(const Graph& graph, const Node& node);
// A device that plays sound: an Audio/Sink or Audio/Duplex node that is not
// a client's own node.
bool isSinkNode(const Node& node);
// A link the session manager made (and so will make again itself); any
// other one was made by the application or a user, and is theirs.
bool isSessionManagerLink(const Graph& graph, const Link& link);

// A node's target.object: a sink's node.name, or an object.serial.
struct Target {
    std::string type;  // "" when untyped
    std::string value;
    friend bool operator==(const Target&, const Target&) = default;
};

struct Node {
    Graph* graph = nullptr;
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    std::uint32_t clientId = 0;
    std::string mediaClass;
    Props props;                                   // the bound node's full properties
    bool ready = false;                            // its info has arrived
    pw_node_state state = PW_NODE_STATE_CREATING;  // running: the graph drives it
    pw_proxy* proxy = nullptr;
    spa_hook proxyHook{};
    spa_hook nodeHook{};
};

struct Port {
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    std::uint32_t nodeId = 0;
    std::uint32_t index = 0;  // port.id within its node
    bool output = false;
    bool monitor = false;
    std::string channel;  // audio.channel: FL, FR, MONO, ...
    bool audio = true;    // carries audio (not MIDI nor video): format.dsp
};

struct Link {
    std::uint32_t id = 0;
    std::uint32_t outNode = 0, outPort = 0, inNode = 0, inPort = 0;
    // The client whose link it is; 0 for a lingering link, which outlives
    // its maker and belongs to nobody.
    std::uint32_t clientId = 0;
};

struct Client {
    Graph* graph = nullptr;
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    Props props;
    bool ready = false;
    pw_proxy* proxy = nullptr;
    spa_hook proxyHook{};
    spa_hook clientHook{};
};

struct Metadata {
    Graph* graph = nullptr;
    std::string name;
    pw_proxy* proxy = nullptr;
    spa_hook proxyHook{};
    spa_hook metadataHook{};
};

// How long start-up waits for a slow server, at each step (connecting,
// setting up a stream): as long as it waits for a source to play.
inline constexpr int kStartupWaitMs = 10000;

class QUENVAR_CAPABILITY("graph lock") Graph {
public:
    Graph();
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // Starts the loop thread and connects; returns once the registry and the
    // properties of every object present have arrived. A busy server (its
    // listening queue full, its answers slow, or it stopped for a while) is
    // waited for, up to `waitMs` in all, the connection tried again with
    // back-off; a server that refuses the connection (none there) or has
    // not answered by then is no server: false.
    bool connect(int waitMs = kStartupWaitMs);
    // Lock held: a connection to the server exists (it may have failed since).
    bool connected() const { return core_ != nullptr; }
    // Lock held: the connection failed (the server went away).
    bool failed() const { return failed_; }

    // Lock held, off the loop thread: drops the connection and the whole model
    // (every proxy of ours on it is gone with it), then connects again as
    // connect() does. False: no server yet (then not connected()).
    bool reconnect();
    // Called on the loop thread, lock held, when the connection to the
    // server is lost (the server went away).
    void setOnLost(std::function<void()> handler) { onLost_ = std::move(handler); }

    class QUENVAR_SCOPED_CAPABILITY Lock {
    public:
        explicit Lock(Graph& graph) QUENVAR_ACQUIRE(graph) : loop_(graph.threadLoop_) {
            pw_thread_loop_lock(loop_);
            ++depth_;
        }
        ~Lock() QUENVAR_RELEASE() {
            --depth_;
            pw_thread_loop_unlock(loop_);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        friend class Graph;
        pw_thread_loop* loop_;
        // Locks this thread holds (the lock is recursive). While it waits in
        // sync() or waitUntil() the lock is let go, but the thread does
        // nothing else meanwhile.
        static thread_local int depth_;
    };

    // Whether this thread holds the lock: a Graph::Lock, or the loop thread
    // dispatching. For debug-build checks of who touches what.
    bool lockedHere() const { return Lock::depth_ > 0 || inLoopThread(); }

    // With the lock held, off the loop thread: a round trip to the server, so
    // that every request sent before has been handled and every event it
    // caused has arrived. False on timeout or lost connection.
    bool sync(int timeoutMs = 2000);
    // With the lock held, off the loop thread: waits until `ready` holds,
    // re-checking it after every server event.
    bool waitUntil(const std::function<bool()>& ready, int timeoutMs);
    // Wakes waitUntil() and sync() (called from loop-thread callbacks).
    void signal() { pw_thread_loop_signal(threadLoop_, false); }

    pw_core* core() const { return core_; }
    pw_registry* registry() const { return registry_; }
    pw_loop* loop() const { return pw_thread_loop_get_loop(threadLoop_); }
    bool inLoopThread() const { return pw_thread_loop_in_thread(threadLoop_); }
    std::uint32_t cookie() const { return cookie_; }

    // The model (lock held).
    const std::map<std::uint32_t, std::unique_ptr<Node>>& nodes() const { return nodes_; }
    const std::map<std::uint32_t, Port>& ports() const { return ports_; }
    const std::map<std::uint32_t, Link>& links() const { return links_; }
    const std::map<std::uint32_t, std::unique_ptr<Client>>& clients() const { return clients_; }
    const Node* node(std::uint32_t id) const;
    const Client* client(std::uint32_t id) const;
    const Port* portBySerial(std::uint64_t serial) const;
    const std::string& defaultSinkName() const { return defaultSink_; }
    // The session manager's client: the one that keeps the "default"
    // metadata (0: no session manager).
    std::uint32_t sessionManager() const { return sessionManager_; }

    // A node's target.object in the session manager's "default" metadata:
    // where the user or the session manager sends it (lock held).
    std::optional<Target> target(std::uint32_t node) const;
    // Writes a node's target.object (none: deletes it). False when there is
    // no such metadata (no session manager). Lock held.
    bool setTarget(std::uint32_t node, const std::optional<Target>& target);
    // The graph's sample rate: forced rate, else clock rate, else 48000.
    std::uint32_t rate() const;

    // Called on the loop thread, lock held, once after any burst of changes.
    void setOnChange(std::function<void()> handler) { onChange_ = std::move(handler); }
    void changed();
    // Counts changes of the graph: a value kept from before is stale when
    // this has moved on (lock held).
    std::uint64_t generation() const { return generation_; }

private:
    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    static void onCoreInfo(void* data, const pw_core_info* info);
    static void onCoreDone(void* data, std::uint32_t id, int seq);
    static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void onChangeEvent(void* data, std::uint64_t count);

    // One attempt, lock held: false with `retry` set when the server was
    // there but busy or went away during the handshake.
    bool connectCore(int waitMs, bool& retry);
    void disconnect();
    void addNode(std::uint32_t id, const spa_dict* props);
    void addClient(std::uint32_t id, const spa_dict* props);
    void addMetadata(std::uint32_t id, const spa_dict* props);

    pw_thread_loop* threadLoop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreHook_{};
    spa_hook registryHook_{};
    spa_source* changeEvent_ = nullptr;
    bool changePending_ = false;
    std::uint64_t generation_ = 0;

    int lastSeq_ = -1;
    int doneSeq_ = -1;
    bool failed_ = false;
    std::uint32_t cookie_ = 0;

    std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
    std::map<std::uint32_t, Port> ports_;
    std::map<std::uint32_t, Link> links_;
    std::map<std::uint32_t, std::unique_ptr<Client>> clients_;
    std::map<std::uint32_t, std::unique_ptr<Metadata>> metadata_;
    std::string defaultSink_;
    std::uint32_t sessionManager_ = 0;
    std::uint32_t defaultMetadata_ = 0;        // its global ID
    std::map<std::uint32_t, Target> targets_;  // by subject (node ID)
    std::uint32_t clockRate_ = 0;
    std::uint32_t forceRate_ = 0;

    std::function<void()> onChange_;
    std::function<void()> onLost_;

    static void onNodeInfo(void* data, const pw_node_info* info);
    static void onClientInfo(void* data, const pw_client_info* info);
    static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* type,
                                  const char* value);
};

}  // namespace quenvar::audio::pw
