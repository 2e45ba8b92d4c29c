// The fake of Core Audio's C functions and of the dispatch calls the backend
// makes, over the simulated audio system. What the real audio layer hands out
// is handed out the same way: string properties as a new NSString (+1, the
// caller releases it), IO procs as opaque AudioDeviceIOProcIDs, IO cycles as
// Apple's in-place buffer lists on the queue given at creation.
#include <Block.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/coreaudio/apple_api.h"
#include "backends/coreaudio/fake/fake_classes.h"
#include "backends/coreaudio/fake/fake_system.h"

namespace quenvar::audio::fake {

namespace {
std::unique_ptr<sim::SimPlatform>& holder() {
    static std::unique_ptr<sim::SimPlatform> system;
    return system;
}
}  // namespace

void setSimulatedSystem(std::unique_ptr<sim::SimPlatform> system) { holder() = std::move(system); }

sim::SimPlatform& simulatedSystem() { return *holder(); }

nlohmann::json& lastAggregate() {
    static nlohmann::json description;
    return description;
}

nlohmann::json lastAggregateDescription() { return lastAggregate(); }

}  // namespace quenvar::audio::fake

using quenvar::audio::fake::simulatedSystem;
namespace seam = quenvar::audio;

// --- dispatch --------------------------------------------------------------------

struct dispatch_queue_attr_s {
    qos_class_t qos;
};

// A serial queue of the dispatch seam (a thread named after the label). Kept
// until the process exits, whatever its reference count: the simulated system
// may still hold a timer on its event loop, and the last release may come from
// a block running on it. (One thread per IO proc ever made: fine for a fake.)
struct dispatch_queue_s {
    dispatch_queue_s(const char* label, quenvar::dispatch::Qos qos) : queue(label ? label : "", qos) {}
    quenvar::dispatch::Queue queue;
    std::atomic<int> references{1};
};

extern "C" dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr, qos_class_t qos,
                                                                         int /*relative_priority*/) {
    static dispatch_queue_attr_s userInteractive{QOS_CLASS_USER_INTERACTIVE};
    static dispatch_queue_attr_s defaultQos{QOS_CLASS_DEFAULT};
    if (attr != DISPATCH_QUEUE_SERIAL) return nullptr;  // only serial queues are made here
    if (qos == QOS_CLASS_USER_INTERACTIVE) return &userInteractive;
    if (qos == QOS_CLASS_DEFAULT) return &defaultQos;
    return nullptr;
}

extern "C" dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
    quenvar::dispatch::Qos qos = quenvar::dispatch::Qos::unspecified;
    if (attr && attr->qos == QOS_CLASS_USER_INTERACTIVE) qos = quenvar::dispatch::Qos::userInteractive;
    if (attr && attr->qos == QOS_CLASS_DEFAULT) qos = quenvar::dispatch::Qos::defaultQos;
    return new dispatch_queue_s(label, qos);
}

extern "C" void dispatch_release(dispatch_queue_t queue) {
    // More releases than references is a fault of the caller.
    if (!queue || queue->references.fetch_sub(1) <= 0) std::abort();
}

// --- properties ----------------------------------------------------------------------

namespace {

constexpr OSStatus kBadSize = OSStatus(kAudioHardwareBadPropertySizeError);
constexpr OSStatus kIllegal = OSStatus(kAudioHardwareIllegalOperationError);

seam::PropertyAddress seamAddress(const AudioObjectPropertyAddress& address) {
    return {address.mSelector, address.mScope, address.mElement};
}

bool isStringProperty(AudioObjectPropertySelector selector) {
    return selector == kAudioProcessPropertyBundleID || selector == kAudioObjectPropertyName ||
           selector == kAudioDevicePropertyDeviceUID || selector == kAudioTapPropertyUID;
}

}  // namespace

extern "C" OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                   UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
    if (!address || !outSize) return kIllegal;
    std::uint32_t size = 0;
    const OSStatus status =
        simulatedSystem().getPropertyDataSize(object, seamAddress(*address), qualifierSize, qualifier, size);
    if (status == 0) *outSize = size;
    return status;
}

extern "C" OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                               UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                               void* outData) {
    if (!address || !ioSize) return kIllegal;
    if (!isStringProperty(address->mSelector)) {
        std::uint32_t size = *ioSize;
        const OSStatus status =
            simulatedSystem().getPropertyData(object, seamAddress(*address), qualifierSize, qualifier, size, outData);
        if (status == 0) *ioSize = size;
        return status;
    }
    if (!outData || *ioSize < sizeof(CFStringRef)) return kBadSize;
    seam::StringRef ref = nullptr;
    std::uint32_t size = sizeof(ref);
    const OSStatus status =
        simulatedSystem().getPropertyData(object, seamAddress(*address), qualifierSize, qualifier, size, &ref);
    const std::unique_ptr<std::string> owned(ref);
    if (status != 0) return status;
    // +1: the caller releases it.
    NSString* string = nil;
    if (owned) {
        @autoreleasepool {
            string = [[QuenvarHandedString alloc] initWithUTF8Text:*owned];
        }
    }
    const CFStringRef handed = (__bridge CFStringRef)string;
    std::memcpy(outData, &handed, sizeof(handed));
    *ioSize = sizeof(handed);
    return 0;
}

extern "C" OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                               UInt32 qualifierSize, const void* qualifier, UInt32 size,
                                               const void* data) {
    if (!address) return kIllegal;
    if (address->mSelector != kAudioTapPropertyDescription || !data || size != sizeof(CATapDescription*))
        return simulatedSystem().setPropertyData(object, seamAddress(*address), qualifierSize, qualifier, size, data);
    CATapDescription* description = nil;
    std::memcpy(&description, data, sizeof(description));
    std::optional<seam::TapDescription> converted;
    @autoreleasepool {
        converted = quenvar::audio::fake::seamDescription(description);
    }
    const seam::TapDescription* pointer = converted ? &*converted : nullptr;
    return simulatedSystem().setPropertyData(object, seamAddress(*address), qualifierSize, qualifier, sizeof(pointer),
                                             &pointer);
}

// --- taps and aggregate devices ----------------------------------------------------------

extern "C" OSStatus AudioHardwareCreateProcessTap(CATapDescription* description, AudioObjectID* outTap) {
    std::optional<seam::TapDescription> converted;
    @autoreleasepool {
        converted = quenvar::audio::fake::seamDescription(description);
    }
    if (!converted || !outTap) return kIllegal;
    seam::ObjectID tap = seam::UNKNOWN;
    const OSStatus status = simulatedSystem().createProcessTap(*converted, tap);
    if (status == 0) *outTap = tap;
    return status;
}

extern "C" OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) {
    return simulatedSystem().destroyProcessTap(tap);
}

namespace {

// A Foundation property list as JSON. Booleans are the NSNumbers made with
// numberWithBool: (type code 'C' in GNUstep; 'c' or 'B' elsewhere).
nlohmann::json jsonValue(id value) {
    if ([value isKindOfClass:[NSDictionary class]]) {
        nlohmann::json object = nlohmann::json::object();
        NSDictionary* dictionary = value;
        for (id key in dictionary)
            if ([key isKindOfClass:[NSString class]])
                object[quenvar::audio::fake::utf8(key)] = jsonValue([dictionary objectForKey:key]);
        return object;
    }
    if ([value isKindOfClass:[NSArray class]]) {
        nlohmann::json array = nlohmann::json::array();
        for (id member in (NSArray*)value) array.push_back(jsonValue(member));
        return array;
    }
    if ([value isKindOfClass:[NSString class]]) return quenvar::audio::fake::utf8(value);
    if ([value isKindOfClass:[NSNumber class]]) {
        const char type = [value objCType][0];
        if (type == 'C' || type == 'c' || type == 'B') return bool([value boolValue]);
        if (type == 'f' || type == 'd') return double([value doubleValue]);
        return static_cast<long long>([value longLongValue]);
    }
    return nullptr;
}

// IO procs made here: the queue each one holds a reference to.
struct FakeProc {
    seam::IOProcID id;
    AudioObjectID device;
    dispatch_queue_t queue;
};
std::mutex procsMutex;
std::vector<FakeProc> procs;

void releaseQueues(const std::vector<dispatch_queue_t>& queues) {
    for (dispatch_queue_t queue : queues) dispatch_release(queue);
}

}  // namespace

extern "C" OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description, AudioObjectID* outDevice) {
    if (!description || !outDevice) return kIllegal;
    nlohmann::json converted;
    @autoreleasepool {
        converted = jsonValue((__bridge NSDictionary*)description);
    }
    quenvar::audio::fake::lastAggregate() = converted;
    seam::ObjectID device = seam::UNKNOWN;
    const OSStatus status = simulatedSystem().createAggregateDevice(converted, device);
    if (status == 0) *outDevice = device;
    return status;
}

extern "C" OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
    const OSStatus status = simulatedSystem().destroyAggregateDevice(device);
    std::vector<dispatch_queue_t> released;
    if (status == 0) {
        // Its IO procs went with it.
        std::lock_guard lock(procsMutex);
        for (const FakeProc& p : procs)
            if (p.device == device) released.push_back(p.queue);
        std::erase_if(procs, [&](const FakeProc& p) { return p.device == device; });
    }
    releaseQueues(released);
    return status;
}

// --- IO procs ---------------------------------------------------------------------------------

extern "C" OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProc, AudioObjectID device,
                                                       dispatch_queue_t queue, AudioDeviceIOBlock block) {
    if (!outProc || !queue || !block) return kIllegal;
    // The block is copied, and released when the simulated system lets go of
    // the proc; the queue is retained until the proc is destroyed.
    auto copied = std::shared_ptr<void>((void*)Block_copy(block), [](void* b) { Block_release(b); });
    // Apple's buffer list holds its buffers in place: a scratch list, grown
    // on the first cycle, rewritten from the simulated system's list on each.
    auto scratch = std::make_shared<std::vector<std::uint64_t>>();
    seam::IOBlock forward = [copied, scratch](const seam::AudioTimeStamp* now, const seam::AudioBufferList* input,
                                              const seam::AudioTimeStamp*, seam::AudioBufferList*,
                                              const seam::AudioTimeStamp*) {
        const std::uint32_t count = input ? input->mNumberBuffers : 0;
        const std::size_t words = 1 + 2 * std::size_t(count == 0 ? 1 : count);
        if (scratch->size() < words) scratch->resize(words);
        auto* list = reinterpret_cast<::AudioBufferList*>(scratch->data());
        list->mNumberBuffers = count;
        ::AudioBuffer* buffers = list->mBuffers;
        for (std::uint32_t i = 0; i < count; ++i)
            buffers[i] = {input->mBuffers[i].mNumberChannels, input->mBuffers[i].mDataByteSize,
                          input->mBuffers[i].mData};
        ::AudioBufferList output{};
        ::AudioTimeStamp time{};
        if (now) {
            time.mSampleTime = now->mSampleTime;
            time.mHostTime = now->mHostTime;
        }
        auto cycle = (AudioDeviceIOBlock)copied.get();
        cycle(&time, list, &time, &output, &time);
    };
    seam::IOProcID id = 0;
    const OSStatus status = simulatedSystem().createIOProcIDWithBlock(id, device, queue->queue, std::move(forward));
    if (status != 0) return status;
    queue->references.fetch_add(1);
    {
        std::lock_guard lock(procsMutex);
        procs.push_back({id, device, queue});
    }
    *outProc = reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(id));
    return 0;
}

namespace {
seam::IOProcID seamProc(AudioDeviceIOProcID proc) { return reinterpret_cast<std::uintptr_t>(proc); }
}  // namespace

extern "C" OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
    const OSStatus status = simulatedSystem().destroyIOProcID(device, seamProc(proc));
    std::vector<dispatch_queue_t> released;
    if (status == 0) {
        std::lock_guard lock(procsMutex);
        for (const FakeProc& p : procs)
            if (p.id == seamProc(proc)) released.push_back(p.queue);
        std::erase_if(procs, [&](const FakeProc& p) { return p.id == seamProc(proc); });
    }
    releaseQueues(released);
    return status;
}

extern "C" OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
    return simulatedSystem().deviceStart(device, seamProc(proc));
}

extern "C" OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
    return simulatedSystem().deviceStop(device, seamProc(proc));
}
