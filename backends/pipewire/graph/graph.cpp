#include "backends/pipewire/graph/graph.h"

#include <pipewire/extensions/metadata.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

namespace quenvar::audio::pw {

std::string_view prop(const Props& props, std::string_view key) {
    auto it = props.find(key);
    return it == props.end() ? std::string_view{} : std::string_view(it->second);
}

std::optional<std::int64_t> propInt(const Props& props, std::string_view key) {
    std::string_view text = prop(props, key);
    if (!text.empty() && text.front() == '"' && text.size() >= 2) text = text.substr(1, text.size() - 2);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool isJackClient(const Node& node) { return prop(node.props, PW_KEY_CLIENT_API) == "jack"; }

bool isOutputStream(const Graph& graph, const Node& node) {
    if (!node.ready) return false;
    if (isJackClient(node)) {
        for (const auto& [id, port] : graph.ports())
            if (port.nodeId == node.id && port.output && port.audio && !port.monitor) return true;
        return false;
    }
    return node.mediaClass == "Stream/Output/Audio";
}

bool isSinkNode(const Node& node) {
    return (node.mediaClass == "Audio/Sink" || node.mediaClass == "Audio/Duplex") && !isJackClient(node);
}

bool isSessionManagerLink(const Graph& graph, const Link& link) {
    return link.clientId != 0 && link.clientId == graph.sessionManager();
}

namespace {

Props toProps(const spa_dict* dict) {
    Props props;
    if (dict == nullptr) return props;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) {
        if (item->key != nullptr && item->value != nullptr) props.emplace(item->key, item->value);
    }
    return props;
}

const char* lookup(const spa_dict* dict, const char* key) {
    return dict == nullptr ? nullptr : spa_dict_lookup(dict, key);
}

std::uint64_t toU64(const char* text) {
    if (text == nullptr) return 0;
    std::uint64_t value = 0;
    std::from_chars(text, text + std::strlen(text), value);
    return value;
}

std::uint32_t toU32(const char* text) { return static_cast<std::uint32_t>(toU64(text)); }

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    return events;
}();

}  // namespace

thread_local int Graph::Lock::depth_ = 0;

Graph::Graph() { pw_init(nullptr, nullptr); }

Graph::~Graph() {
    // The process ends through _exit; the graph is never torn down while
    // streams exist. Stop the loop so a test harness can destroy it cleanly.
    if (threadLoop_ != nullptr) {
        pw_thread_loop_stop(threadLoop_);
        disconnect();
        if (context_) pw_context_destroy(context_);
        pw_thread_loop_destroy(threadLoop_);
    }
}

bool Graph::connect(int waitMs) {
    threadLoop_ = pw_thread_loop_new("quenvar-pw", nullptr);
    if (threadLoop_ == nullptr) return false;
    // The configuration every real-time client of the server reads: it loads
    // the client side of the real-time module, which asks the system (the
    // kernel where the process may, else the real-time broker) to run the
    // data thread at real-time priority. Where it is refused, the module
    // stays quiet and the thread runs as any other.
    context_ = pw_context_new(pw_thread_loop_get_loop(threadLoop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (context_ == nullptr) return false;
    changeEvent_ = pw_loop_add_event(loop(), &Graph::onChangeEvent, this);
    if (pw_thread_loop_start(threadLoop_) != 0) return false;
    Lock lock(*this);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto left = [&] {
        return int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    };
    int pauseMs = 20;
    for (;;) {
        bool retry = false;
        if (connectCore(std::max(left(), 1), retry)) return true;
        if (!retry || left() <= pauseMs) return false;
        // The lock is let go meanwhile: the loop thread goes on with the
        // events of the connection that was given up.
        timespec until{};
        pw_thread_loop_get_time(threadLoop_, &until, std::int64_t(pauseMs) * SPA_NSEC_PER_MSEC);
        while (pw_thread_loop_timed_wait_full(threadLoop_, &until) == 0) {}
        pauseMs = std::min(pauseMs * 2, 1000);
    }
}

bool Graph::reconnect() {
    disconnect();
    bool retry = false;
    return connectCore(2000, retry);
}

bool Graph::connectCore(int waitMs, bool& retry) {
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.info = &Graph::onCoreInfo;
        events.done = &Graph::onCoreDone;
        events.error = &Graph::onCoreError;
        return events;
    }();
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events = kRegistryEvents;
        events.global = &Graph::onGlobal;
        events.global_remove = &Graph::onGlobalRemove;
        return events;
    }();

    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "Quenvar", nullptr);
    core_ = pw_context_connect(context_, props, 0);
    if (core_ == nullptr) {
        // The server's queue of connections waiting to be accepted is full:
        // it is there, and busy. Refused, or no socket: there is none.
        retry = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        return false;
    }
    pw_core_add_listener(core_, &coreHook_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &registryHook_, &registryEvents, this);
    // First round trip: every global is announced and bound; second: the
    // bound objects' info has arrived. A server that takes its time is
    // waited for; one that drops the connection meanwhile (restarting, or
    // too busy to keep it) is tried again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto left = [&] {
        return std::max(
            1, int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count()));
    };
    if (!sync(left()) || !sync(left())) {
        retry = failed_;
        disconnect();
        return false;
    }
    return true;
}

void Graph::disconnect() {
    for (auto& [id, node] : nodes_)
        if (node->proxy) pw_proxy_destroy(node->proxy);
    for (auto& [id, client] : clients_)
        if (client->proxy) pw_proxy_destroy(client->proxy);
    for (auto& [id, meta] : metadata_)
        if (meta->proxy) pw_proxy_destroy(meta->proxy);
    nodes_.clear();
    clients_.clear();
    metadata_.clear();
    sessionManager_ = defaultMetadata_ = 0;
    ports_.clear();
    links_.clear();
    defaultSink_.clear();
    targets_.clear();
    clockRate_ = forceRate_ = 0;
    if (registry_ != nullptr) {
        spa_hook_remove(&registryHook_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
    if (core_ != nullptr) {
        spa_hook_remove(&coreHook_);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    failed_ = false;
    lastSeq_ = doneSeq_ = -1;
    cookie_ = 0;
}

bool Graph::sync(int timeoutMs) {
    assert(Lock::depth_ > 0 && !inLoopThread());
    if (core_ == nullptr || failed_) return false;
    int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    lastSeq_ = seq;
    return waitUntil([&] { return failed_ || doneSeq_ == seq; }, timeoutMs) && !failed_;
}

bool Graph::waitUntil(const std::function<bool()>& ready, int timeoutMs) {
    assert(Lock::depth_ > 0 && !inLoopThread());
    timespec deadline{};
    pw_thread_loop_get_time(threadLoop_, &deadline, std::int64_t(timeoutMs) * SPA_NSEC_PER_MSEC);
    while (!ready()) {
        if (pw_thread_loop_timed_wait_full(threadLoop_, &deadline) != 0) return ready();
    }
    return true;
}

const Node* Graph::node(std::uint32_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second.get();
}

const Client* Graph::client(std::uint32_t id) const {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
}

const Port* Graph::portBySerial(std::uint64_t serial) const {
    for (const auto& [id, port] : ports_)
        if (port.serial == serial) return &port;
    return nullptr;
}

std::uint32_t Graph::rate() const {
    if (forceRate_ > 0) return forceRate_;
    if (clockRate_ > 0) return clockRate_;
    return 48000;
}

void Graph::changed() {
    ++generation_;
    if (changePending_ || changeEvent_ == nullptr) return;
    changePending_ = true;
    pw_loop_signal_event(loop(), changeEvent_);
}

void Graph::onChangeEvent(void* data, std::uint64_t) {
    auto* self = static_cast<Graph*>(data);
    self->changePending_ = false;
    if (self->onChange_) self->onChange_();
    self->signal();
}

void Graph::onCoreInfo(void* data, const pw_core_info* info) {
    auto* self = static_cast<Graph*>(data);
    self->cookie_ = info->cookie;
}

void Graph::onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Graph*>(data);
    if (id == PW_ID_CORE) {
        self->doneSeq_ = seq;
        self->signal();
    }
}

void Graph::onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    auto* self = static_cast<Graph*>(data);
    // An error on the core itself means the connection is gone; errors on
    // other objects (a link that could not be made) are handled by their owner.
    if (id == PW_ID_CORE && res == -EPIPE) {
        const bool first = !self->failed_;
        self->failed_ = true;
        if (first && self->onLost_) self->onLost_();
        self->signal();
    }
}

void Graph::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                     const spa_dict* props) {
    auto* self = static_cast<Graph*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        self->addNode(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        Port port;
        port.id = id;
        port.serial = toU64(lookup(props, PW_KEY_OBJECT_SERIAL));
        port.nodeId = toU32(lookup(props, PW_KEY_NODE_ID));
        port.index = toU32(lookup(props, PW_KEY_PORT_ID));
        const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
        port.output = direction != nullptr && std::strcmp(direction, "out") == 0;
        const char* monitor = lookup(props, PW_KEY_PORT_MONITOR);
        port.monitor = monitor != nullptr && std::strcmp(monitor, "true") == 0;
        const char* channel = lookup(props, PW_KEY_AUDIO_CHANNEL);
        port.channel = channel ? channel : "";
        const char* dsp = lookup(props, PW_KEY_FORMAT_DSP);
        port.audio = dsp == nullptr || std::strstr(dsp, "audio") != nullptr;
        self->ports_[id] = std::move(port);
        self->changed();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        Link link;
        link.id = id;
        link.outNode = toU32(lookup(props, PW_KEY_LINK_OUTPUT_NODE));
        link.outPort = toU32(lookup(props, PW_KEY_LINK_OUTPUT_PORT));
        link.inNode = toU32(lookup(props, PW_KEY_LINK_INPUT_NODE));
        link.inPort = toU32(lookup(props, PW_KEY_LINK_INPUT_PORT));
        link.clientId = toU32(lookup(props, PW_KEY_CLIENT_ID));
        self->links_[id] = link;
        self->changed();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        self->addClient(id, props);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        self->addMetadata(id, props);
    }
}

void Graph::onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<Graph*>(data);
    if (auto it = self->nodes_.find(id); it != self->nodes_.end()) {
        if (it->second->proxy) pw_proxy_destroy(it->second->proxy);
        self->nodes_.erase(it);
    } else if (auto client = self->clients_.find(id); client != self->clients_.end()) {
        if (client->second->proxy) pw_proxy_destroy(client->second->proxy);
        self->clients_.erase(client);
    } else if (auto meta = self->metadata_.find(id); meta != self->metadata_.end()) {
        if (meta->second->proxy) pw_proxy_destroy(meta->second->proxy);
        if (meta->second->name == "default") {
            self->defaultSink_.clear();
            if (self->defaultMetadata_ == id) self->sessionManager_ = self->defaultMetadata_ = 0;
            self->targets_.clear();
        }
        self->metadata_.erase(meta);
    } else {
        self->ports_.erase(id);
        self->links_.erase(id);
    }
    self->changed();
}

void Graph::addNode(std::uint32_t id, const spa_dict* props) {
    static const pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.info = &Graph::onNodeInfo;
        return events;
    }();
    auto node = std::make_unique<Node>();
    node->graph = this;
    node->id = id;
    node->serial = toU64(lookup(props, PW_KEY_OBJECT_SERIAL));
    node->clientId = toU32(lookup(props, PW_KEY_CLIENT_ID));
    const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
    node->mediaClass = mediaClass ? mediaClass : "";
    node->props = toProps(props);
    node->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node->proxy) pw_proxy_add_object_listener(node->proxy, &node->nodeHook, &nodeEvents, node.get());
    nodes_[id] = std::move(node);
}

void Graph::onNodeInfo(void* data, const pw_node_info* info) {
    auto* node = static_cast<Node*>(data);
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr) {
        node->props = toProps(info->props);
        if (const char* mediaClass = spa_dict_lookup(info->props, PW_KEY_MEDIA_CLASS)) node->mediaClass = mediaClass;
        if (const char* client = spa_dict_lookup(info->props, PW_KEY_CLIENT_ID)) node->clientId = toU32(client);
    }
    node->state = info->state;
    node->ready = true;
    node->graph->changed();
}

void Graph::addClient(std::uint32_t id, const spa_dict* props) {
    static const pw_client_events clientEvents = [] {
        pw_client_events events{};
        events.version = PW_VERSION_CLIENT_EVENTS;
        events.info = &Graph::onClientInfo;
        return events;
    }();
    auto client = std::make_unique<Client>();
    client->graph = this;
    client->id = id;
    client->serial = toU64(lookup(props, PW_KEY_OBJECT_SERIAL));
    client->props = toProps(props);
    client->proxy =
        static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (client->proxy) pw_proxy_add_object_listener(client->proxy, &client->clientHook, &clientEvents, client.get());
    clients_[id] = std::move(client);
}

void Graph::onClientInfo(void* data, const pw_client_info* info) {
    auto* client = static_cast<Client*>(data);
    if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0 && info->props != nullptr)
        client->props = toProps(info->props);
    client->ready = true;
    client->graph->changed();
}

void Graph::addMetadata(std::uint32_t id, const spa_dict* props) {
    static const pw_metadata_events metadataEvents = [] {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = &Graph::onMetadataProperty;
        return events;
    }();
    const char* name = lookup(props, PW_KEY_METADATA_NAME);
    if (name == nullptr || (std::strcmp(name, "default") != 0 && std::strcmp(name, "settings") != 0)) return;
    auto meta = std::make_unique<Metadata>();
    meta->graph = this;
    meta->name = name;
    if (meta->name == "default") {
        sessionManager_ = toU32(lookup(props, PW_KEY_CLIENT_ID));
        defaultMetadata_ = id;
    }
    meta->proxy =
        static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (meta->proxy) pw_proxy_add_object_listener(meta->proxy, &meta->metadataHook, &metadataEvents, meta.get());
    metadata_[id] = std::move(meta);
}

std::optional<Target> Graph::target(std::uint32_t node) const {
    auto it = targets_.find(node);
    if (it == targets_.end()) return std::nullopt;
    return it->second;
}

bool Graph::setTarget(std::uint32_t node, const std::optional<Target>& target) {
    for (const auto& [id, meta] : metadata_) {
        if (meta->name != "default" || meta->proxy == nullptr) continue;
        auto* metadata = reinterpret_cast<pw_metadata*>(meta->proxy);
        if (target) {
            pw_metadata_set_property(metadata, node, "target.object",
                                     target->type.empty() ? nullptr : target->type.c_str(), target->value.c_str());
        } else {
            pw_metadata_set_property(metadata, node, "target.object", nullptr, nullptr);
        }
        return true;
    }
    return false;
}

int Graph::onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* type, const char* value) {
    auto* meta = static_cast<Metadata*>(data);
    Graph* self = meta->graph;
    if (subject != PW_ID_CORE) {
        if (meta->name != "default") return 0;
        if (key == nullptr || std::strcmp(key, "target.object") == 0) {
            if (value == nullptr) self->targets_.erase(subject);
            else self->targets_[subject] = Target{type ? type : "", value};
            self->changed();
        }
        return 0;
    }
    if (meta->name == "default") {
        if (key == nullptr || std::strcmp(key, "default.audio.sink") == 0) {
            self->defaultSink_.clear();
            if (value != nullptr) {
                auto parsed = nlohmann::json::parse(value, nullptr, false);
                if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string())
                    self->defaultSink_ = parsed["name"].get<std::string>();
            }
        }
    } else if (meta->name == "settings") {
        if (key == nullptr) {
            self->clockRate_ = self->forceRate_ = 0;
        } else if (std::strcmp(key, "clock.rate") == 0) {
            self->clockRate_ = toU32(value);
        } else if (std::strcmp(key, "clock.force-rate") == 0) {
            self->forceRate_ = toU32(value);
        }
    }
    self->changed();
    return 0;
}

}  // namespace quenvar::audio::pw
