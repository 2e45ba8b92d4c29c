// Compile-time checks of every Apple interface the Core Audio backend uses:
// function types, the IO block type, property selector codes, enum values,
// dictionary keys, structure layouts and method types. Built in every
// configuration: on macOS against Apple's SDK, elsewhere against our own
// declarations, so that a declaration that drifts from the SDK fails the
// first macOS build. The same checks tie the seam's own codes and layouts
// (audio/types.h) to Apple's.
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "audio/tap_description.h"
#include "audio/types.h"
#include "backends/coreaudio/apple_api.h"

namespace {

namespace qa = quenvar::audio;

template <typename A, typename B>
inline constexpr bool same = std::is_same_v<A, B>;

// A function pointer type without its noexcept: the SDK marks some functions
// nothrow (libdispatch's), which C++17 makes part of their type. Whether a
// function may throw is not what these checks are about.
template <typename F>
struct Plain {
    using type = F;
};
template <typename R, typename... A>
struct Plain<R (*)(A...) noexcept> {
    using type = R (*)(A...);
};
// The type of &function, noexcept or not, compared with a plain function type.
template <typename F, typename Expected>
inline constexpr bool function = std::is_same_v<typename Plain<F>::type, Expected>;
static_assert(function<void (*)(int) noexcept, void (*)(int)> && function<void (*)(int), void (*)(int)> &&
              !function<void (*)(int) noexcept, void (*)(long)>);

// --- scalar types ----------------------------------------------------------------
static_assert(same<OSStatus, std::int32_t> && same<qa::OSStatus, OSStatus>);
static_assert(same<AudioObjectID, std::uint32_t> && same<qa::ObjectID, AudioObjectID>);
static_assert(same<AudioObjectPropertySelector, std::uint32_t>);
static_assert(same<AudioObjectPropertyScope, std::uint32_t>);
static_assert(same<AudioObjectPropertyElement, std::uint32_t>);
static_assert(sizeof(CFStringRef) == sizeof(qa::StringRef));  // string properties: one pointer either way
static_assert(sizeof(AudioDeviceIOProcID) <= sizeof(qa::IOProcID));
static_assert(sizeof(CATapDescription*) == sizeof(const qa::TapDescription*));  // 'tdsc' writes one pointer

// --- function types -----------------------------------------------------------------
static_assert(function<decltype(&AudioObjectGetPropertyDataSize),
                       OSStatus (*)(AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32*)>);
static_assert(
    function<decltype(&AudioObjectGetPropertyData),
             OSStatus (*)(AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32*, void*)>);
static_assert(
    function<decltype(&AudioObjectSetPropertyData),
             OSStatus (*)(AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32, const void*)>);
static_assert(function<decltype(&AudioHardwareCreateAggregateDevice), OSStatus (*)(CFDictionaryRef, AudioObjectID*)>);
static_assert(function<decltype(&AudioHardwareDestroyAggregateDevice), OSStatus (*)(AudioObjectID)>);
static_assert(function<decltype(&AudioDeviceCreateIOProcIDWithBlock),
                       OSStatus (*)(AudioDeviceIOProcID*, AudioObjectID, dispatch_queue_t, AudioDeviceIOBlock)>);
static_assert(function<decltype(&AudioDeviceDestroyIOProcID), OSStatus (*)(AudioObjectID, AudioDeviceIOProcID)>);
static_assert(function<decltype(&AudioDeviceStart), OSStatus (*)(AudioObjectID, AudioDeviceIOProcID)>);
static_assert(function<decltype(&AudioDeviceStop), OSStatus (*)(AudioObjectID, AudioDeviceIOProcID)>);
static_assert(function<decltype(&AudioHardwareCreateProcessTap), OSStatus (*)(CATapDescription*, AudioObjectID*)>);
static_assert(function<decltype(&AudioHardwareDestroyProcessTap), OSStatus (*)(AudioObjectID)>);
static_assert(function<decltype(&AudioObjectAddPropertyListenerBlock),
                       OSStatus (*)(AudioObjectID, const AudioObjectPropertyAddress*, dispatch_queue_t,
                                    AudioObjectPropertyListenerBlock)>);
static_assert(function<decltype(&AudioObjectRemovePropertyListenerBlock),
                       OSStatus (*)(AudioObjectID, const AudioObjectPropertyAddress*, dispatch_queue_t,
                                    AudioObjectPropertyListenerBlock)>);
static_assert(same<AudioObjectPropertyListenerBlock, void (^)(UInt32, const AudioObjectPropertyAddress*)>);
static_assert(function<decltype(&dispatch_queue_create), dispatch_queue_t (*)(const char*, dispatch_queue_attr_t)>);
static_assert(function<decltype(&dispatch_queue_attr_make_with_qos_class),
                       dispatch_queue_attr_t (*)(dispatch_queue_attr_t, qos_class_t, int)>);
// dispatch_release is a macro sending -release under Objective-C on macOS:
// its type cannot be taken there.

// --- the IO proc and block types ------------------------------------------------------
static_assert(
    same<AudioDeviceIOProc, OSStatus (*)(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*)>);
static_assert(same<AudioDeviceIOProcID, AudioDeviceIOProc>);
static_assert(same<AudioDeviceIOBlock, void (^)(const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                AudioBufferList*, const AudioTimeStamp*)>);

// --- property selectors and scopes: Apple's codes are the seam's ------------------------------
static_assert(kAudioHardwarePropertyProcessObjectList == qa::selector::processObjectList);
static_assert(kAudioHardwarePropertyTranslatePIDToProcessObject == qa::selector::translatePIDToProcess);
static_assert(kAudioHardwarePropertyDefaultOutputDevice == qa::selector::defaultOutputDevice);
static_assert(kAudioHardwarePropertyDefaultSystemOutputDevice == qa::selector::defaultSystemOutputDevice);
static_assert(kAudioProcessPropertyBundleID == qa::selector::processBundleID);
static_assert(kAudioProcessPropertyDevices == qa::selector::processDevices);
static_assert(kAudioProcessPropertyIsRunningOutput == qa::selector::processIsRunningOutput);
static_assert(kAudioObjectPropertyName == qa::selector::name);
static_assert(kAudioDevicePropertyDeviceUID == qa::selector::deviceUID);
static_assert(kAudioDevicePropertyStreamConfiguration == qa::selector::streamConfiguration);
static_assert(kAudioDevicePropertyNominalSampleRate == qa::selector::nominalSampleRate);
static_assert(kAudioHardwarePropertyDevices == qa::selector::devices);
static_assert(kAudioDevicePropertyDeviceIsAlive == qa::selector::deviceIsAlive);
static_assert(kAudioTapPropertyFormat == qa::selector::tapFormat);
static_assert(kAudioTapPropertyDescription == qa::selector::tapDescription);
static_assert(kAudioTapPropertyUID == qa::fourCC("tuid"));
static_assert(kAudioObjectPropertyScopeGlobal == qa::scope::global);
static_assert(kAudioObjectPropertyScopeOutput == qa::scope::output);
static_assert(kAudioObjectPropertyScopeInput == qa::scope::input);
static_assert(kAudioObjectPropertyElementMain == 0);

// --- other values ----------------------------------------------------------------------
static_assert(kAudioObjectUnknown == qa::UNKNOWN && kAudioObjectSystemObject == qa::SYSTEM);
static_assert(kAudioFormatFlagIsFloat == qa::kAudioFormatFlagIsFloat);
static_assert(kAudioFormatFlagIsNonInterleaved == qa::kAudioFormatFlagIsNonInterleaved);
static_assert(OSStatus(kAudioHardwareBadPropertySizeError) == OSStatus(qa::fourCC("!siz")));
static_assert(OSStatus(kAudioHardwareIllegalOperationError) == OSStatus(qa::fourCC("nope")));
static_assert(OSStatus(kAudioHardwareBadObjectError) == qa::kNoTapStatus);
static_assert(CATapUnmuted == int(qa::MuteBehavior::unmuted) && CATapMuted == int(qa::MuteBehavior::muted) &&
              CATapMutedWhenTapped == int(qa::MuteBehavior::mutedWhenTapped));
static_assert(sizeof(CATapMuteBehavior) == sizeof(NSInteger));
static_assert(QOS_CLASS_USER_INTERACTIVE == 0x21 && QOS_CLASS_DEFAULT == 0x15 && QOS_CLASS_UNSPECIFIED == 0);

// --- aggregate device description keys: the seam's dictionary uses Apple's -------------------
static_assert(std::string_view(kAudioAggregateDeviceNameKey) == "name");
static_assert(std::string_view(kAudioAggregateDeviceUIDKey) == "uid");
static_assert(std::string_view(kAudioAggregateDeviceMainSubDeviceKey) == "master");
static_assert(std::string_view(kAudioAggregateDeviceIsPrivateKey) == "private");
static_assert(std::string_view(kAudioAggregateDeviceIsStackedKey) == "stacked");
static_assert(std::string_view(kAudioAggregateDeviceTapAutoStartKey) == "tapautostart");
static_assert(std::string_view(kAudioAggregateDeviceSubDeviceListKey) == "subdevices");
static_assert(std::string_view(kAudioAggregateDeviceTapListKey) == "taps");
static_assert(std::string_view(kAudioSubDeviceUIDKey) == "uid");
static_assert(std::string_view(kAudioSubDeviceInputChannelsKey) == "channels-in");
static_assert(std::string_view(kAudioSubTapUIDKey) == "uid");
static_assert(std::string_view(kAudioSubTapDriftCompensationKey) == "drift");

// --- structure layouts ---------------------------------------------------------------------
static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(offsetof(AudioObjectPropertyAddress, mSelector) == offsetof(qa::PropertyAddress, selector));
static_assert(offsetof(AudioObjectPropertyAddress, mScope) == offsetof(qa::PropertyAddress, scope));
static_assert(offsetof(AudioObjectPropertyAddress, mElement) == offsetof(qa::PropertyAddress, element));

static_assert(sizeof(::AudioTimeStamp) == 64 && sizeof(SMPTETime) == 24);
static_assert(offsetof(::AudioTimeStamp, mSampleTime) == 0 && offsetof(::AudioTimeStamp, mHostTime) == 8);

// The seam's AudioBuffer views the HAL's buffers in place.
static_assert(sizeof(::AudioBuffer) == sizeof(qa::AudioBuffer) && sizeof(::AudioBuffer) == 16);
static_assert(alignof(::AudioBuffer) == alignof(qa::AudioBuffer));
static_assert(offsetof(::AudioBuffer, mNumberChannels) == offsetof(qa::AudioBuffer, mNumberChannels));
static_assert(offsetof(::AudioBuffer, mDataByteSize) == offsetof(qa::AudioBuffer, mDataByteSize));
static_assert(offsetof(::AudioBuffer, mData) == offsetof(qa::AudioBuffer, mData));
static_assert(std::is_standard_layout_v<::AudioBuffer> && std::is_standard_layout_v<qa::AudioBuffer>);
// The stream configuration's bytes are an AudioBufferList.
static_assert(offsetof(::AudioBufferList, mBuffers) == qa::kStreamConfigHeader);
static_assert(sizeof(::AudioBufferList) == qa::streamConfigurationBytes(1) && sizeof(::AudioBufferList) == 24);

// The tap's stream format is read straight into the seam's structure.
static_assert(sizeof(::AudioStreamBasicDescription) == sizeof(qa::AudioStreamBasicDescription));
static_assert(offsetof(::AudioStreamBasicDescription, mSampleRate) ==
              offsetof(qa::AudioStreamBasicDescription, mSampleRate));
static_assert(offsetof(::AudioStreamBasicDescription, mFormatID) ==
              offsetof(qa::AudioStreamBasicDescription, mFormatID));
static_assert(offsetof(::AudioStreamBasicDescription, mFormatFlags) ==
              offsetof(qa::AudioStreamBasicDescription, mFormatFlags));
static_assert(offsetof(::AudioStreamBasicDescription, mBytesPerPacket) ==
              offsetof(qa::AudioStreamBasicDescription, mBytesPerPacket));
static_assert(offsetof(::AudioStreamBasicDescription, mFramesPerPacket) ==
              offsetof(qa::AudioStreamBasicDescription, mFramesPerPacket));
static_assert(offsetof(::AudioStreamBasicDescription, mBytesPerFrame) ==
              offsetof(qa::AudioStreamBasicDescription, mBytesPerFrame));
static_assert(offsetof(::AudioStreamBasicDescription, mChannelsPerFrame) ==
              offsetof(qa::AudioStreamBasicDescription, mChannelsPerFrame));
static_assert(offsetof(::AudioStreamBasicDescription, mBitsPerChannel) ==
              offsetof(qa::AudioStreamBasicDescription, mBitsPerChannel));

// --- Objective-C methods: argument and result types -----------------------------------------
[[maybe_unused]] void methodTypes(CATapDescription* tap, NSArray<NSNumber*>* processes, NSString* uid,
                                  NSRunningApplication* app, NSWorkspace* workspace) {
    static_assert(same<decltype([[CATapDescription alloc] initStereoMixdownOfProcesses:processes]), CATapDescription*>);
    static_assert(
        same<decltype([[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:processes]), CATapDescription*>);
    static_assert(same<decltype([[CATapDescription alloc] initWithProcesses:processes andDeviceUID:uid withStream:0]),
                       CATapDescription*>);
    static_assert(same<decltype([tap UUID]), NSUUID*>);
    static_assert(same<decltype([tap name]), NSString*>);
    static_assert(same<decltype([tap isMuted]), CATapMuteBehavior>);
    static_assert(same<decltype([tap isPrivate]), BOOL>);
    static_assert(same<decltype([tap setUUID:[tap UUID]]), void>);
    static_assert(same<decltype([tap setName:uid]), void>);
    static_assert(same<decltype([tap setMuteBehavior:CATapMutedWhenTapped]), void>);
    static_assert(same<decltype([tap setPrivate:YES]), void>);
    static_assert(same<decltype([NSWorkspace sharedWorkspace]), NSWorkspace*>);
    static_assert(same<decltype([workspace runningApplications]), NSArray<NSRunningApplication*>*>);
    static_assert(
        same<decltype([NSRunningApplication runningApplicationWithProcessIdentifier:pid_t(1)]), NSRunningApplication*>);
    static_assert(same<decltype([app processIdentifier]), pid_t>);
    static_assert(same<decltype([app bundleIdentifier]), NSString*>);
    static_assert(same<decltype([app localizedName]), NSString*>);
    static_assert(same<decltype([NSThread sleepForTimeInterval:0.5]), void>);
}

}  // namespace
