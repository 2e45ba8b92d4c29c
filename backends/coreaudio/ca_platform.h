// The audio seam on macOS's audio hardware layer (Core Audio process taps,
// aggregate devices, IO blocks on dispatch queues) and AppKit's workspace.
// Plain C++ here; the implementation is Objective-C++ with manual retain and
// release (no ARC), so that the same file builds against Apple's SDK and,
// elsewhere, against GNUstep's Foundation and our own declarations.
#pragma once

#include <vector>

#include "audio/platform.h"

namespace quenvar::audio::coreaudio {

class CoreAudioPlatform : public Platform {
public:
    CoreAudioPlatform();
    ~CoreAudioPlatform() override;

    OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                 const void* qualifier, std::uint32_t& ioSize) override;
    OSStatus getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t& ioSize, void* data) override;
    OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t size, const void* data) override;

    OSStatus createProcessTap(const TapDescription& description, ObjectID& outTap) override;
    OSStatus destroyProcessTap(ObjectID tap) override;
    OSStatus createAggregateDevice(const nlohmann::json& description, ObjectID& outDevice) override;
    OSStatus destroyAggregateDevice(ObjectID device) override;
    OSStatus createIOProcIDWithBlock(IOProcID& outProc, ObjectID device, dispatch::Queue& queue,
                                     IOBlock block) override;
    OSStatus destroyIOProcID(ObjectID device, IOProcID proc) override;
    OSStatus deviceStart(ObjectID device, IOProcID proc) override;
    OSStatus deviceStop(ObjectID device, IOProcID proc) override;

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplicationWithProcessIdentifier(std::int32_t pid) override;

    void sleepForTimeInterval(double seconds) override;
};

}  // namespace quenvar::audio::coreaudio
