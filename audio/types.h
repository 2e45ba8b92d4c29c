// Plain data types of the audio hardware layer, as the rest of the system sees
// them: object IDs, statuses, property addresses, buffer lists, stream formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quenvar::audio {

using ObjectID = std::uint32_t;
using OSStatus = std::int32_t;
using IOProcID = std::uint64_t;
using ListenerID = std::uint64_t;

inline constexpr ObjectID UNKNOWN = 0;  // no object
inline constexpr ObjectID SYSTEM = 1;   // the audio system object

constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// The status a failed tap creation reports when the audio system answered
// success but gave no tap (object ID 0): Core Audio's "bad object" code
// ('!obj', 560947818).
inline constexpr OSStatus kNoTapStatus = OSStatus(fourCC("!obj"));

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
};

namespace scope {
inline constexpr std::uint32_t global = fourCC("glob");
inline constexpr std::uint32_t input = fourCC("inpt");
inline constexpr std::uint32_t output = fourCC("outp");
}  // namespace scope

namespace selector {
inline constexpr std::uint32_t processObjectList = fourCC("prs#");          // system: object IDs
inline constexpr std::uint32_t translatePIDToProcess = fourCC("id2p");      // system: object ID, qualifier pid (int32)
inline constexpr std::uint32_t defaultOutputDevice = fourCC("dOut");        // system: object ID
inline constexpr std::uint32_t defaultSystemOutputDevice = fourCC("sOut");  // system: object ID
inline constexpr std::uint32_t devices = fourCC("dev#");                    // system: object IDs of the devices
inline constexpr std::uint32_t deviceIsAlive = fourCC("livn");              // device: UInt32, 0 once it is gone
inline constexpr std::uint32_t processBundleID = fourCC("pbid");            // process: StringRef
inline constexpr std::uint32_t processDevices = fourCC("pdv#");             // process (output scope): object IDs
inline constexpr std::uint32_t processIsRunningOutput = fourCC("piro");     // process: UInt32, 1 while it plays out
inline constexpr std::uint32_t name = fourCC("lnam");                       // device: StringRef
inline constexpr std::uint32_t deviceUID = fourCC("uid ");                  // device: StringRef
inline constexpr std::uint32_t streamConfiguration = fourCC("slay");        // device (output scope): buffer list bytes
inline constexpr std::uint32_t nominalSampleRate = fourCC("nsrt");          // device: double
inline constexpr std::uint32_t tapFormat = fourCC("tfmt");                  // tap: AudioStreamBasicDescription
inline constexpr std::uint32_t tapDescription = fourCC("tdsc");             // tap (write): const TapDescription*
}  // namespace selector

// String properties are read as one owning pointer (8 bytes). A null pointer
// means "no string"; otherwise the reader owns the string and deletes it.
using StringRef = std::string*;

// One buffer of an IO cycle's buffer list.
struct AudioBuffer {
    std::uint32_t mNumberChannels = 0;
    std::uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};

// The buffer list handed to IO blocks: a count and a pointer to that many buffers.
struct AudioBufferList {
    std::uint32_t mNumberBuffers = 0;
    AudioBuffer* mBuffers = nullptr;
};

// Layout of the stream configuration property ("slay") as bytes: a 32-bit
// buffer count, 4 bytes of padding, then that many AudioBuffer records
// (16 bytes each; only mNumberChannels is meaningful).
inline constexpr std::size_t kStreamConfigHeader = 8;
inline constexpr std::size_t streamConfigurationBytes(std::size_t buffers) {
    return kStreamConfigHeader + buffers * sizeof(AudioBuffer);
}
static_assert(sizeof(AudioBuffer) == 16);

struct AudioTimeStamp {
    double mSampleTime = 0.0;
    std::uint64_t mHostTime = 0;
};

inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;
inline constexpr std::uint32_t kAudioFormatLinearPCM = fourCC("lpcm");

struct AudioStreamBasicDescription {
    double mSampleRate = 0.0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    std::uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

}  // namespace quenvar::audio
