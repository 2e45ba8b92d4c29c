#include "audio/properties.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "audio/platform.h"

namespace quenvar::audio {

PropertyAddress address(std::uint32_t selector) { return {selector, scope::global, 0}; }

ObjectID getObjectID(ObjectID object, std::uint32_t selector) {
    ObjectID result = UNKNOWN;
    std::uint32_t size = sizeof(result);
    platform().getPropertyData(object, address(selector), 0, nullptr, size, &result);
    return result;
}

std::vector<ObjectID> getObjectIDs(ObjectID object, std::uint32_t selector, std::uint32_t propertyScope) {
    const PropertyAddress where{selector, propertyScope, 0};
    std::uint32_t size = 0;
    if (platform().getPropertyDataSize(object, where, 0, nullptr, size) != 0 || size == 0) return {};
    std::vector<ObjectID> ids(size / sizeof(ObjectID), UNKNOWN);
    std::uint32_t bytes = std::uint32_t(ids.size() * sizeof(ObjectID));
    if (platform().getPropertyData(object, where, 0, nullptr, bytes, ids.data()) != 0) return {};
    std::erase(ids, UNKNOWN);
    return ids;
}

std::optional<std::string> getString(ObjectID object, std::uint32_t selector) {
    StringRef ref = nullptr;
    std::uint32_t size = sizeof(ref);
    const OSStatus status = platform().getPropertyData(object, address(selector), 0, nullptr, size, &ref);
    std::unique_ptr<std::string> owned(ref);
    if (status != 0 || !owned) return std::nullopt;
    return std::move(*owned);
}

double getRate(ObjectID device) {
    double rate = 0.0;
    std::uint32_t size = sizeof(rate);
    platform().getPropertyData(device, address(selector::nominalSampleRate), 0, nullptr, size, &rate);
    return rate;
}

namespace {

// A UInt32 flag of an object: false when it is 0 or cannot be read whole.
bool readFlag(ObjectID object, std::uint32_t selector) {
    std::uint32_t flag = 0;
    std::uint32_t size = sizeof(flag);
    if (platform().getPropertyData(object, address(selector), 0, nullptr, size, &flag) != 0) return false;
    return size == sizeof(flag) && flag != 0;
}

}  // namespace

bool isRunningOutput(ObjectID process) { return readFlag(process, selector::processIsRunningOutput); }

bool isAlive(ObjectID device) { return readFlag(device, selector::deviceIsAlive); }

namespace {

// ASCII lower case (the process never leaves the "C" locale, where
// std::tolower is this, only slower).
char lowered(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Whether the lower-cased `text` starts with `prefix`, without making the
// lower-cased copy. A prefix holding an upper-case letter never matches.
bool loweredStartsWith(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lowered(text[i]) != prefix[i]) return false;
    return true;
}

}  // namespace

std::vector<AudioProcess> matchingProcesses(const std::vector<std::string>& prefixes) {
    std::vector<AudioProcess> result;
    for (ObjectID process : getObjectIDs(SYSTEM, selector::processObjectList, scope::global)) {
        std::optional<std::string> bundle = getString(process, selector::processBundleID);
        if (!bundle || bundle->empty()) continue;
        const bool matches = std::any_of(prefixes.begin(), prefixes.end(),
                                         [&](const std::string& prefix) { return loweredStartsWith(*bundle, prefix); });
        if (matches) result.push_back({process, std::move(*bundle)});
    }
    return result;
}

std::vector<ObjectID> objectsOf(const std::vector<AudioProcess>& processes) {
    std::vector<ObjectID> ids;
    ids.reserve(processes.size());
    for (const AudioProcess& p : processes) ids.push_back(p.object);
    return ids;
}

std::vector<std::string> bundleIDsOf(const std::vector<AudioProcess>& processes) {
    std::vector<std::string> ids;
    ids.reserve(processes.size());
    for (const AudioProcess& p : processes) ids.push_back(p.bundleID);
    return ids;
}

std::vector<ObjectID> audioProcesses(const std::vector<std::string>& prefixes) {
    return objectsOf(matchingProcesses(prefixes));
}

std::optional<std::vector<std::uint32_t>> streamLayout(ObjectID device, std::uint32_t scope) {
    const PropertyAddress where{selector::streamConfiguration, scope, 0};
    std::uint32_t size = 0;
    if (platform().getPropertyDataSize(device, where, 0, nullptr, size) != 0 || size < kStreamConfigHeader)
        return std::nullopt;
    std::vector<unsigned char> bytes(size);
    if (platform().getPropertyData(device, where, 0, nullptr, size, bytes.data()) != 0 || size < kStreamConfigHeader)
        return std::nullopt;
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data(), sizeof(count));
    std::vector<std::uint32_t> channels;
    for (std::size_t i = 0; i < count && streamConfigurationBytes(i + 1) <= size; ++i) {
        AudioBuffer buffer;
        std::memcpy(&buffer, bytes.data() + streamConfigurationBytes(i), sizeof(buffer));
        channels.push_back(buffer.mNumberChannels);
    }
    return channels;
}

std::int64_t outputChannels(ObjectID device) {
    std::int64_t sum = 0;
    for (std::uint32_t channels : streamLayout(device, scope::output).value_or(std::vector<std::uint32_t>{}))
        sum += channels;
    return sum >= 3 ? sum : 2;
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), lowered);
    return text;
}

ObjectID processObject(std::int32_t pid) {
    ObjectID result = UNKNOWN;
    std::uint32_t size = sizeof(result);
    platform().getPropertyData(SYSTEM, address(selector::translatePIDToProcess), sizeof(pid), &pid, size, &result);
    return result;
}

}  // namespace quenvar::audio
