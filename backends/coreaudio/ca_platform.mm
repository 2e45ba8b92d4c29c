// The audio seam on Core Audio. Objective-C++ with manual retain and release:
// every object this file creates with alloc/init is released once here; every
// object or string the audio layer hands back with a +1 reference (string
// properties) is released once here; objects returned by a getter are not ours
// and live in an autorelease pool drained before the call returns.
//
// What the backend assumes of the audio hardware layer and cannot check off a
// Mac (each is marked "HAL:" where it matters below):
// - a description passed to AudioHardwareCreateProcessTap or written with
//   kAudioTapPropertyDescription is copied or retained by the HAL as needed,
//   so the caller's reference can be released at once;
// - AudioDeviceCreateIOProcIDWithBlock copies the block and retains the queue
//   until the IO proc is destroyed;
// - AudioDeviceStop (and AudioDeviceDestroyIOProcID) may or may not wait for
//   a block running on another thread; Apple does not say. The teardown stays
//   bounded either way as long as the IO block itself returns promptly: the
//   capture's write path must not block for long on a stalled reader. If the
//   HAL waits, a stop called from inside the block would wait for itself, so
//   nothing may tear down from the IO block's own queue: the teardown must
//   run on the main queue;
// - private taps and private aggregate devices go away with the process that
//   made them, however it ends (they are never seen by other processes).
#include "backends/coreaudio/ca_platform.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "backends/coreaudio/apple_api.h"

namespace quenvar::audio::coreaudio {

namespace {

// The string-valued properties: the HAL hands out a CFStringRef the caller
// releases; the seam hands out an owned std::string.
bool isStringProperty(AudioObjectPropertySelector selector) {
    return selector == kAudioProcessPropertyBundleID || selector == kAudioObjectPropertyName ||
           selector == kAudioDevicePropertyDeviceUID || selector == kAudioTapPropertyUID;
}

AudioObjectPropertyAddress native(const PropertyAddress& address) {
    return {address.selector, address.scope, address.element};
}

// Strings go by their length both ways: a NUL inside a name is part of it
// (UTF8String and stringWithUTF8String: would stop there). Called inside an
// autorelease pool.
std::optional<std::string> text(NSString* string) {
    if (!string) return std::nullopt;
    NSData* utf8 = [string dataUsingEncoding:NSUTF8StringEncoding];
    if (!utf8) return std::nullopt;
    return std::string(static_cast<const char*>([utf8 bytes]), [utf8 length]);
}

NSString* makeString(const std::string& value) {  // autoreleased; nil when not UTF-8
    return [[[NSString alloc] initWithBytes:value.data() length:value.size()
                                   encoding:NSUTF8StringEncoding] autorelease];
}

NSArray<NSNumber*>* numbers(const std::vector<ObjectID>& ids) {  // autoreleased
    NSMutableArray<NSNumber*>* list = [NSMutableArray arrayWithCapacity:ids.size()];
    for (ObjectID object : ids) [list addObject:[NSNumber numberWithUnsignedInt:object]];
    return list;
}

// A new CATapDescription (+1, the caller releases it) with every setting of
// the seam's description.
CATapDescription* makeDescription(const TapDescription& description) {
    CATapDescription* made = nil;
    @autoreleasepool {
        NSArray<NSNumber*>* processes = numbers(description.processList());
        switch (description.kind()) {
            case TapDescription::Kind::global:
                made = [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:processes];
                break;
            case TapDescription::Kind::mixdown:
                made = [[CATapDescription alloc] initStereoMixdownOfProcesses:processes];
                break;
            case TapDescription::Kind::device:
                made = [[CATapDescription alloc] initWithProcesses:processes
                                                      andDeviceUID:makeString(description.deviceUID())
                                                        withStream:NSInteger(description.stream())];
                break;
        }
        auto bytes = description.UUID().bytes;  // a copy: GNUstep takes a non-const pointer
        NSUUID* uuid = [[NSUUID alloc] initWithUUIDBytes:bytes.data()];
        [made setUUID:uuid];
        [uuid release];
        [made setMuteBehavior:CATapMuteBehavior(int(description.isMuted()))];
        [made setPrivate:description.isPrivate() ? YES : NO];
        if (description.name()) [made setName:makeString(*description.name())];
    }
    return made;
}

// The aggregate device's description as Foundation objects (autoreleased):
// objects become dictionaries, arrays arrays, strings strings, booleans and
// numbers NSNumbers. Toll-free bridged to CFDictionaryRef on macOS.
id foundationValue(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            NSMutableDictionary* dictionary = [NSMutableDictionary dictionaryWithCapacity:value.size()];
            for (const auto& [key, member] : value.items())
                [dictionary setObject:foundationValue(member) forKey:makeString(key)];
            return dictionary;
        }
        case nlohmann::json::value_t::array: {
            NSMutableArray* array = [NSMutableArray arrayWithCapacity:value.size()];
            for (const auto& member : value) [array addObject:foundationValue(member)];
            return array;
        }
        case nlohmann::json::value_t::string: return makeString(value.get<std::string>());
        case nlohmann::json::value_t::boolean: return [NSNumber numberWithBool:value.get<bool>() ? YES : NO];
        case nlohmann::json::value_t::number_integer: return [NSNumber numberWithLongLong:value.get<long long>()];
        case nlohmann::json::value_t::number_unsigned:
            return [NSNumber numberWithUnsignedLongLong:value.get<unsigned long long>()];
        case nlohmann::json::value_t::number_float: return [NSNumber numberWithDouble:value.get<double>()];
        default: return [NSNull null];
    }
}

RunningApplication application(NSRunningApplication* app) {
    return {std::int32_t([app processIdentifier]), text([app bundleIdentifier]), text([app localizedName])};
}

AudioDeviceIOProcID nativeProc(IOProcID proc) {
    return reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(proc));
}

// The seam's views of an IO cycle's arguments, made on the stack: the two
// AudioBuffer types have one layout (checks.mm), so the seam's list points at
// the HAL's buffers in place.
audio::AudioTimeStamp stamp(const ::AudioTimeStamp* time) {
    audio::AudioTimeStamp seam;
    if (time) {
        seam.mSampleTime = time->mSampleTime;
        seam.mHostTime = time->mHostTime;
    }
    return seam;
}

audio::AudioBufferList view(const ::AudioBufferList* list) {
    audio::AudioBufferList seam;
    if (list && list->mNumberBuffers > 0) {
        seam.mNumberBuffers = list->mNumberBuffers;
        seam.mBuffers = reinterpret_cast<audio::AudioBuffer*>(const_cast<::AudioBuffer*>(list->mBuffers));
    }
    return seam;
}

}  // namespace

CoreAudioPlatform::CoreAudioPlatform() = default;

CoreAudioPlatform::~CoreAudioPlatform() = default;

// --- properties ---------------------------------------------------------------

OSStatus CoreAudioPlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                                std::uint32_t qualifierSize, const void* qualifier,
                                                std::uint32_t& ioSize) {
    const AudioObjectPropertyAddress where = native(address);
    UInt32 size = 0;
    const OSStatus status = AudioObjectGetPropertyDataSize(object, &where, qualifierSize, qualifier, &size);
    if (status == 0) ioSize = size;
    return status;
}

OSStatus CoreAudioPlatform::getPropertyData(ObjectID object, const PropertyAddress& address,
                                            std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                                            void* data) {
    const AudioObjectPropertyAddress where = native(address);
    if (!isStringProperty(address.selector)) {
        UInt32 size = ioSize;
        const OSStatus status = AudioObjectGetPropertyData(object, &where, qualifierSize, qualifier, &size, data);
        if (status == 0) ioSize = size;
        return status;
    }

    if (!data || ioSize < sizeof(StringRef)) return OSStatus(kAudioHardwareBadPropertySizeError);
    CFStringRef string = nullptr;
    UInt32 size = sizeof(string);
    const OSStatus status = AudioObjectGetPropertyData(object, &where, qualifierSize, qualifier, &size, &string);
    // The HAL's reference is ours (+1): released here, exactly once.
    NSString* owned = (__bridge NSString*)string;
    StringRef result = nullptr;
    @autoreleasepool {
        if (status == 0 && owned) {
            if (auto value = text(owned)) result = new std::string(std::move(*value));
        }
        [owned release];
    }
    std::memcpy(data, &result, sizeof(result));
    ioSize = sizeof(result);
    return status;
}

OSStatus CoreAudioPlatform::setPropertyData(ObjectID object, const PropertyAddress& address,
                                            std::uint32_t qualifierSize, const void* qualifier, std::uint32_t size,
                                            const void* data) {
    const AudioObjectPropertyAddress where = native(address);
    if (address.selector != kAudioTapPropertyDescription)
        return AudioObjectSetPropertyData(object, &where, qualifierSize, qualifier, size, data);

    // The seam writes a `const TapDescription*`; the HAL takes a
    // CATapDescription* (8 bytes either way).
    const TapDescription* description = nullptr;
    if (!data || size != sizeof(description)) return OSStatus(kAudioHardwareBadPropertySizeError);
    std::memcpy(&description, data, sizeof(description));
    if (!description) return OSStatus(kAudioHardwareIllegalOperationError);
    CATapDescription* replacement = makeDescription(*description);
    // HAL: the running tap takes the description in place and keeps what it needs.
    const OSStatus status =
        AudioObjectSetPropertyData(object, &where, qualifierSize, qualifier, sizeof(replacement), &replacement);
    [replacement release];
    return status;
}

// --- taps and aggregate devices ---------------------------------------------------

OSStatus CoreAudioPlatform::createProcessTap(const TapDescription& description, ObjectID& outTap) {
    CATapDescription* made = makeDescription(description);
    AudioObjectID tap = kAudioObjectUnknown;
    // HAL: the tap keeps what it needs of the description.
    const OSStatus status = AudioHardwareCreateProcessTap(made, &tap);
    [made release];
    if (status == 0) outTap = tap;
    return status;
}

OSStatus CoreAudioPlatform::destroyProcessTap(ObjectID tap) { return AudioHardwareDestroyProcessTap(tap); }

OSStatus CoreAudioPlatform::createAggregateDevice(const nlohmann::json& description, ObjectID& outDevice) {
    OSStatus status = 0;
    AudioObjectID device = kAudioObjectUnknown;
    @autoreleasepool {
        NSDictionary* dictionary = foundationValue(description);
        if (![dictionary isKindOfClass:[NSDictionary class]]) return OSStatus(kAudioHardwareIllegalOperationError);
        status = AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)dictionary, &device);
    }
    if (status == 0) outDevice = device;
    return status;
}

OSStatus CoreAudioPlatform::destroyAggregateDevice(ObjectID device) {
    return AudioHardwareDestroyAggregateDevice(device);
}

// --- IO procs ---------------------------------------------------------------------

namespace {

// A new serial dispatch queue (+1) standing for a queue of the dispatch seam:
// same label, same quality of service.
dispatch_queue_t serialQueue(const dispatch::Queue& queue) {
    // Unspecified quality of service is a plain serial queue.
    dispatch_queue_attr_t attributes = DISPATCH_QUEUE_SERIAL;
    if (queue.qos() == dispatch::Qos::userInteractive)
        attributes = dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0);
    else if (queue.qos() == dispatch::Qos::defaultQos)
        attributes = dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_DEFAULT, 0);
    return dispatch_queue_create(queue.label().c_str(), attributes);
}

}  // namespace

OSStatus CoreAudioPlatform::createIOProcIDWithBlock(IOProcID& outProc, ObjectID device, dispatch::Queue& queue,
                                                    IOBlock block) {
    if (!block) return OSStatus(kAudioHardwareIllegalOperationError);
    // One queue per IO proc: its blocks alone run there, one at a time.
    dispatch_queue_t target = serialQueue(queue);
    if (!target) return OSStatus(kAudioHardwareIllegalOperationError);
    // Runs once per IO cycle on `target`. Builds the seam's views on the stack
    // and calls the seam's block: no allocation, no lock, no Objective-C
    // message. The block owns a copy of `block`, made when the HAL copies it.
    const IOBlock callback = std::move(block);
    AudioDeviceIOBlock cycle = ^(const ::AudioTimeStamp* inNow, const ::AudioBufferList* inInputData,
                                 const ::AudioTimeStamp* inInputTime, ::AudioBufferList* outOutputData,
                                 const ::AudioTimeStamp* inOutputTime) {
      const audio::AudioTimeStamp now = stamp(inNow), inputTime = stamp(inInputTime), outputTime = stamp(inOutputTime);
      const audio::AudioBufferList input = view(inInputData);
      audio::AudioBufferList output = view(outOutputData);
      callback(&now, &input, &inputTime, &output, &outputTime);
    };
    AudioDeviceIOProcID proc = nullptr;
    // HAL: copies the block and retains the queue until the proc is destroyed.
    const OSStatus status = AudioDeviceCreateIOProcIDWithBlock(&proc, device, target, cycle);
    dispatch_release(target);  // ours; the HAL holds its own while the proc exists
    if (status == 0) outProc = reinterpret_cast<std::uintptr_t>(proc);
    return status;
}

OSStatus CoreAudioPlatform::destroyIOProcID(ObjectID device, IOProcID proc) {
    return AudioDeviceDestroyIOProcID(device, nativeProc(proc));
}

OSStatus CoreAudioPlatform::deviceStart(ObjectID device, IOProcID proc) {
    return AudioDeviceStart(device, nativeProc(proc));
}

OSStatus CoreAudioPlatform::deviceStop(ObjectID device, IOProcID proc) {
    // HAL: may wait for a block running on another thread to return (bounded
    // by the block's own promptness); so it must not be called from the
    // block's own queue.
    return AudioDeviceStop(device, nativeProc(proc));
}

// --- workspace and threads --------------------------------------------------------

std::vector<RunningApplication> CoreAudioPlatform::runningApplications() {
    std::vector<RunningApplication> result;
    @autoreleasepool {
        // Apple: the list changes only while the main run loop runs, which
        // this process never runs: it is read as it was at start-up.
        for (NSRunningApplication* app in [[NSWorkspace sharedWorkspace] runningApplications])
            result.push_back(application(app));
    }
    return result;
}

std::optional<RunningApplication> CoreAudioPlatform::runningApplicationWithProcessIdentifier(std::int32_t pid) {
    std::optional<RunningApplication> result;
    @autoreleasepool {
        NSRunningApplication* app = [NSRunningApplication runningApplicationWithProcessIdentifier:pid_t(pid)];
        if (app) result = application(app);
    }
    return result;
}

void CoreAudioPlatform::sleepForTimeInterval(double seconds) { [NSThread sleepForTimeInterval:seconds]; }

}  // namespace quenvar::audio::coreaudio
