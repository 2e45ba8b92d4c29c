#include "backends/pipewire/mute_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "backends/pipewire/identity.h"

namespace quenvar::audio::pw {

namespace {

std::string recordDir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return {};
    return std::string(runtime) + "/quenvar-tap";
}

}  // namespace

MuteRecord::MuteRecord() {
    std::string dir = recordDir();
    if (!dir.empty()) path_ = dir + "/muted-" + std::to_string(getpid()) + ".json";
}

void MuteRecord::save(std::uint32_t cookie, const std::vector<RemovedLink>& links) const {
    if (path_.empty()) return;
    if (links.empty()) {
        std::remove(path_.c_str());
        return;
    }
    mkdir(recordDir().c_str(), 0700);
    nlohmann::json record;
    record["pid"] = getpid();
    record["start"] = processStartTime(getpid());
    record["cookie"] = cookie;
    record["links"] = nlohmann::json::array();
    for (const auto& link : links) record["links"].push_back({link.outPort, link.inPort});
    // Written aside and renamed: a reader never sees half a record.
    const std::string temporary = path_ + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << record.dump() << '\n';
        if (!out) return;
    }
    std::rename(temporary.c_str(), path_.c_str());
}

std::vector<RemovedLink> MuteRecord::takeOrphans(std::uint32_t cookie) {
    std::vector<RemovedLink> result;
    const std::string dir = recordDir();
    if (dir.empty()) return result;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        if (name.rfind("muted-", 0) != 0 || entry.path().extension() != ".json") continue;
        std::ifstream in(path);
        auto record = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
        if (!record.is_object()) {
            std::remove(path.c_str());
            continue;
        }
        const auto pid = record.value("pid", std::int32_t(0));
        const auto start = record.value("start", std::uint64_t(0));
        if (pid == getpid() || processAlive(pid, start)) continue;
        if (record.value("cookie", std::uint32_t(0)) == cookie && record.contains("links") &&
            record["links"].is_array()) {
            for (const auto& pair : record["links"]) {
                if (pair.is_array() && pair.size() == 2 && pair[0].is_number_unsigned() && pair[1].is_number_unsigned())
                    result.push_back({pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>()});
            }
        }
        std::remove(path.c_str());
    }
    return result;
}

}  // namespace quenvar::audio::pw
