/*
 * Keeps a per-process crash record of what muting took away, as a JSON file in a private folder
 * under the runtime directory. toJson and mutedFromJson turn a Muted into the record's
 * links-and-targets shape and back, skipping entries that do not read. save stamps the record with
 * the pid, the process start time, the server path and the cookie, or removes the file once
 * nothing is muted. takeOrphans scans the folder for records of processes that are gone: those
 * with the current cookie are returned, same-server ones with another cookie are deleted, and
 * unparsable ones are listed. The caller calls removeFile on an orphan once its contents are back.
 */
#include "backends/pipewire/muting/mute_record.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

#include "backends/pipewire/graph/identity.h"
#include "runtime/private_folder.h"

namespace quenvar::audio::pw {

namespace {

constexpr const char* kFolder = "quenvar-tap";
// A record holds a few links and targets per muted stream: far below this.
constexpr std::size_t kRecordLimit = 256 * 1024;

// The folder is created only when `create` is set; otherwise a missing folder just reads as not
// open.
PrivateFolder folder(bool create) { return PrivateFolder::open(std::getenv("XDG_RUNTIME_DIR"), kFolder, create); }

std::string recordName(pid_t pid) { return "muted-" + std::to_string(pid) + ".json"; }

bool isRecordName(std::string_view name) {
    constexpr std::string_view prefix = "muted-", suffix = ".json";
    // The strict `>` demands at least one character between prefix and suffix: "muted-.json" (11 =
    // 6 + 5 characters) is rejected, while "muted-7.json" passes.
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

}  // namespace

nlohmann::json toJson(const Muted& muted) {
    nlohmann::json json;
    json["links"] = nlohmann::json::array();
    for (const auto& link : muted.links) {
        auto pair = nlohmann::json::array({link.outPort, link.inPort});
        // A third element "app" is the only way the record keeps appOwned; two-element pairs read
        // back as the session manager's links.
        if (link.appOwned) pair.push_back("app");
        json["links"].push_back(std::move(pair));
    }
    json["targets"] = nlohmann::json::array();
    for (const auto& saved : muted.targets) {
        nlohmann::json entry = {{"node", saved.node}};
        if (saved.target) {
            entry["type"] = saved.target->type;
            entry["value"] = saved.target->value;
        }
        json["targets"].push_back(std::move(entry));
    }
    return json;
}

Muted mutedFromJson(const nlohmann::json& json) {
    Muted muted;
    if (!json.is_object()) return muted;
    if (auto links = json.find("links"); links != json.end() && links->is_array()) {
        for (const auto& pair : *links) {
            if (!pair.is_array() || (pair.size() != 2 && pair.size() != 3) || !pair[0].is_number_unsigned() ||
                !pair[1].is_number_unsigned())
                continue;
            const bool app = pair.size() == 3;
            // A three-element pair whose third item is anything but "app" is dropped rather than
            // read as a session-manager link.
            if (app && pair[2] != "app") continue;
            muted.links.push_back({pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>(), app});
        }
    }
    if (auto targets = json.find("targets"); targets != json.end() && targets->is_array()) {
        for (const auto& entry : *targets) {
            if (!entry.is_object() || !entry.contains("node") || !entry["node"].is_number_unsigned()) continue;
            SavedTarget saved{entry["node"].get<std::uint64_t>(), std::nullopt};
            auto value = entry.find("value");
            auto type = entry.find("type");
            if (value != entry.end()) {
                // A non-string "value", or a "type" that is present but not a string, drops the
                // whole entry. A missing "type" reads as an empty type. With no "value" at all,
                // target stays nullopt, meaning the stream had no target.object.
                if (!value->is_string() || (type != entry.end() && !type->is_string())) continue;
                saved.target = Target{type != entry.end() ? type->get<std::string>() : "", value->get<std::string>()};
            }
            muted.targets.push_back(std::move(saved));
        }
    }
    return muted;
}

MuteRecord::MuteRecord(std::string server) : server_(std::move(server)) {}

std::string MuteRecord::serverAddress() {
    auto env = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    };
    std::string remote = env("PIPEWIRE_REMOTE");
    if (remote.empty()) remote = "pipewire-0";
    std::string path = remote;
    // front() is safe here: remote is never empty after the default. A relative name is joined to
    // the first non-empty variable in the list; if all are empty, dir is "" and "pipewire-0"
    // becomes "/pipewire-0".
    if (remote.front() != '/') {
        std::string dir;
        for (const char* name : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "HOME", "USERPROFILE"})
            if (dir = env(name); !dir.empty()) break;
        path = dir + "/" + remote;
    }
    // One server, one name, however the path was spelled.
    if (char* real = realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    return path;
}

bool MuteRecord::usable(std::string& why) {
    const PrivateFolder dir = folder(true);
    if (!dir.isOpen()) why = PrivateFolder::name(dir.problem());
    return dir.isOpen();
}

bool MuteRecord::save(std::uint32_t cookie, const Muted& muted, std::string& why) const {
    const pid_t pid = getpid();
    // Checked again at every use: the folder we write is the one checked.
    const PrivateFolder dir = folder(!muted.empty());
    if (!dir.isOpen()) {
        if (dir.problem() == PrivateFolder::Problem::none) return true;  // no folder, nothing to remove
        why = PrivateFolder::name(dir.problem());
        return false;
    }
    if (muted.empty()) {
        dir.remove(recordName(pid));
        return true;
    }
    nlohmann::json record = toJson(muted);
    record["pid"] = pid;
    // The start time lets processAlive tell the writer apart from a later process that reuses its
    // pid.
    record["start"] = processStartTime(pid);
    record["server"] = server_;
    record["cookie"] = cookie;
    return dir.write(recordName(pid), record.dump() + '\n');
}

void MuteRecord::removeFile(const std::string& file) {
    if (const PrivateFolder dir = folder(false); dir.isOpen()) dir.remove(file);
}

void MuteRecord::remove(pid_t pid) { removeFile(recordName(pid)); }

Orphans MuteRecord::takeOrphans(const std::string& server, std::uint32_t cookie) {
    Orphans result;
    const PrivateFolder dir = folder(false);
    for (const std::string& name : dir.names()) {
        if (!isRecordName(name)) continue;
        const auto text = dir.read(name, kRecordLimit);
        // A failed or oversized read gives empty text. Parsing without exceptions then yields a
        // non-object, so the file is listed as unreadable.
        auto record = nlohmann::json::parse(text.value_or(""), nullptr, false);
        if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_integer() ||
            record["pid"].get<std::int64_t>() <= 0 || !record.contains("cookie") ||
            !record["cookie"].is_number_unsigned()) {
            result.unreadable.push_back(name);
            continue;
        }
        const auto pid = record.value("pid", std::int32_t(0));
        const auto start = record.value("start", std::uint64_t(0));
        // This process's own record and any record of a live process are left alone. A missing
        // "start" reads as 0.
        if (pid == getpid() || processAlive(pid, start)) continue;
        if (record["cookie"].get<std::uint32_t>() == cookie) {
            result.records.push_back({name, mutedFromJson(record)});
            continue;
        }
        // This server's earlier instance: what it held went with it. Another
        // server's: not ours to judge.
        auto recorded = record.find("server");
        // Another cookie from a dead process on this same server means an earlier server instance,
        // so the record is deleted. A record with no "server" string is kept.
        if (recorded != record.end() && recorded->is_string() && recorded->get<std::string>() == server)
            dir.remove(name);
    }
    return result;
}

}  // namespace quenvar::audio::pw
