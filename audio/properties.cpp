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
    return *owned;
}

double getRate(ObjectID device) {
    double rate = 0.0;
    std::uint32_t size = sizeof(rate);
    platform().getPropertyData(device, address(selector::nominalSampleRate), 0, nullptr, size, &rate);
    return rate;
}

std::vector<ObjectID> audioProcesses(const std::vector<std::string>& prefixes) {
    std::vector<ObjectID> result;
    for (ObjectID process : getObjectIDs(SYSTEM, selector::processObjectList, scope::global)) {
        const std::string bundle = lowerCased(getString(process, selector::processBundleID).value_or(""));
        if (bundle.empty()) continue;
        const bool matches = std::any_of(prefixes.begin(), prefixes.end(),
                                         [&](const std::string& prefix) { return bundle.starts_with(prefix); });
        if (matches) result.push_back(process);
    }
    return result;
}

std::int64_t outputChannels(ObjectID device) {
    const PropertyAddress where{selector::streamConfiguration, scope::output, 0};
    std::uint32_t size = 0;
    if (platform().getPropertyDataSize(device, where, 0, nullptr, size) != 0 || size == 0) return 2;
    std::vector<unsigned char> bytes(size);
    if (platform().getPropertyData(device, where, 0, nullptr, size, bytes.data()) != 0) return 2;
    if (bytes.size() < kStreamConfigHeader) return 2;
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data(), sizeof(count));
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < count && streamConfigurationBytes(i + 1) <= bytes.size(); ++i) {
        AudioBuffer buffer;
        std::memcpy(&buffer, bytes.data() + streamConfigurationBytes(i), sizeof(buffer));
        sum += buffer.mNumberChannels;
    }
    return sum >= 3 ? sum : 2;
}

std::vector<std::string> bundleIDs(const std::vector<ObjectID>& processes) {
    std::vector<std::string> ids;
    for (ObjectID process : processes) ids.push_back(getString(process, selector::processBundleID).value_or("?"));
    return ids;
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

ObjectID processObject(std::int32_t pid) {
    ObjectID result = UNKNOWN;
    std::uint32_t size = sizeof(result);
    platform().getPropertyData(SYSTEM, address(selector::translatePIDToProcess), sizeof(pid), &pid, size, &result);
    return result;
}

}  // namespace quenvar::audio
