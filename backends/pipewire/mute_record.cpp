#include "backends/pipewire/mute_record.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "backends/pipewire/identity.h"
#include "runtime/file_text.h"

namespace quenvar::audio::pw {

namespace {

std::string recordDir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return {};
    return std::string(runtime) + "/quenvar-tap";
}

std::string recordPath(pid_t pid) {
    const std::string dir = recordDir();
    return dir.empty() ? dir : dir + "/muted-" + std::to_string(pid) + ".json";
}

}  // namespace

nlohmann::json toJson(const Muted& muted) {
    nlohmann::json json;
    json["links"] = nlohmann::json::array();
    for (const auto& link : muted.links) json["links"].push_back({link.outPort, link.inPort});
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
        for (const auto& pair : *links)
            if (pair.is_array() && pair.size() == 2 && pair[0].is_number_unsigned() && pair[1].is_number_unsigned())
                muted.links.push_back({pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>()});
    }
    if (auto targets = json.find("targets"); targets != json.end() && targets->is_array()) {
        for (const auto& entry : *targets) {
            if (!entry.is_object() || !entry.contains("node") || !entry["node"].is_number_unsigned()) continue;
            SavedTarget saved{entry["node"].get<std::uint64_t>(), std::nullopt};
            auto value = entry.find("value");
            auto type = entry.find("type");
            if (value != entry.end()) {
                if (!value->is_string() || (type != entry.end() && !type->is_string())) continue;
                saved.target = Target{type != entry.end() ? type->get<std::string>() : "", value->get<std::string>()};
            }
            muted.targets.push_back(std::move(saved));
        }
    }
    return muted;
}

MuteRecord::MuteRecord() : path_(recordPath(getpid())) {}

void MuteRecord::save(std::uint32_t cookie, const Muted& muted) const {
    if (path_.empty()) return;
    if (muted.empty()) {
        std::remove(path_.c_str());
        return;
    }
    mkdir(recordDir().c_str(), 0700);
    nlohmann::json record = toJson(muted);
    record["pid"] = getpid();
    record["start"] = processStartTime(getpid());
    record["cookie"] = cookie;
    // Written aside and renamed: a reader never sees half a record.
    const std::string temporary = path_ + ".tmp";
    if (!writeFileText(temporary, record.dump() + '\n')) return;
    std::rename(temporary.c_str(), path_.c_str());
}

void MuteRecord::remove(pid_t pid) {
    const std::string path = recordPath(pid);
    if (!path.empty()) std::remove(path.c_str());
}

Muted MuteRecord::takeOrphans(std::uint32_t cookie, std::vector<std::string>& files) {
    Muted result;
    const std::string dir = recordDir();
    if (dir.empty()) return result;
    // The records' names first: the loop below removes some of them.
    std::vector<std::string> names;
    if (DIR* listing = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            const std::string_view name = entry->d_name;
            const std::string_view suffix = ".json";
            if (name.rfind("muted-", 0) == 0 && name.size() > suffix.size() &&
                name.substr(name.size() - suffix.size()) == suffix)
                names.emplace_back(name);
        }
        closedir(listing);
    }
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        auto record = nlohmann::json::parse(readFileText(path), nullptr, false);
        if (!record.is_object()) {
            std::remove(path.c_str());
            continue;
        }
        const auto pid = record.value("pid", std::int32_t(0));
        const auto start = record.value("start", std::uint64_t(0));
        if (pid == getpid() || processAlive(pid, start)) continue;
        if (record.value("cookie", std::uint32_t(0)) == cookie) {
            Muted muted = mutedFromJson(record);
            result.links.insert(result.links.end(), muted.links.begin(), muted.links.end());
            result.targets.insert(result.targets.end(), muted.targets.begin(), muted.targets.end());
            files.push_back(path);
            continue;
        }
        std::remove(path.c_str());
    }
    return result;
}

}  // namespace quenvar::audio::pw
