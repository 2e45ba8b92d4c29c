// Small property reads over the audio seam. None reports an error: each
// returns a fixed default when the read fails, and the caller decides what
// that default means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/types.h"

namespace quenvar::audio {

PropertyAddress address(std::uint32_t selector);                // {selector, global, 0}
ObjectID getObjectID(ObjectID object, std::uint32_t selector);  // UNKNOWN
std::vector<ObjectID> getObjectIDs(ObjectID object, std::uint32_t selector, std::uint32_t scope);  // empty
std::optional<std::string> getString(ObjectID object, std::uint32_t selector);                     // no string
double getRate(ObjectID device);                                                                   // 0.0
bool isRunningOutput(ObjectID process);                                                            // false
bool isAlive(ObjectID device);                                                   // false: gone, or not a device
std::vector<ObjectID> audioProcesses(const std::vector<std::string>& prefixes);  // empty
std::int64_t outputChannels(ObjectID device);                                    // 2 (at least 2)
// The channel count of each buffer of a device's stream configuration in a
// scope (the buffers of its IO cycles, in order); none when unreadable.
std::optional<std::vector<std::uint32_t>> streamLayout(ObjectID device, std::uint32_t scope);
ObjectID processObject(std::int32_t pid);  // UNKNOWN

// An audio process object with its bundle identifier as read.
struct AudioProcess {
    ObjectID object = UNKNOWN;
    std::string bundleID;
};
// audioProcesses with the bundle identifiers it read: one read of the process
// list and one of each process's bundle identifier.
std::vector<AudioProcess> matchingProcesses(const std::vector<std::string>& prefixes);
std::vector<ObjectID> objectsOf(const std::vector<AudioProcess>& processes);
std::vector<std::string> bundleIDsOf(const std::vector<AudioProcess>& processes);

// ASCII lower case, as bundle identifiers are compared.
std::string lowerCased(std::string text);

}  // namespace quenvar::audio
