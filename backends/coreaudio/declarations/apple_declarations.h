// The Apple interfaces the Core Audio backend uses, declared for hosts without
// Apple's SDK (our Linux machines, where the backend is built against GNUstep's
// Foundation and a fake of the audio system). Written from Apple's public
// documentation of each symbol; checks.mm compares every one of them with the
// SDK on macOS, where this file is not used.
#pragma once

#import <Foundation/Foundation.h>

#include <stdint.h>
#include <sys/types.h>

// --- MacTypes.h ----------------------------------------------------------------
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef double Float64;
typedef SInt32 OSStatus;

// --- CoreFoundation (CFString.h, CFDictionary.h) -------------------------------
// Toll-free bridged to NSString and NSDictionary.
typedef const struct __CFString* CFStringRef;
typedef const struct __CFDictionary* CFDictionaryRef;

// --- dispatch (dispatch/queue.h, sys/qos.h) ------------------------------------
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
#define DISPATCH_QUEUE_SERIAL NULL

typedef enum : unsigned int {
    QOS_CLASS_USER_INTERACTIVE = 0x21,
    QOS_CLASS_USER_INITIATED = 0x19,
    QOS_CLASS_DEFAULT = 0x15,
    QOS_CLASS_UTILITY = 0x11,
    QOS_CLASS_BACKGROUND = 0x09,
    QOS_CLASS_UNSPECIFIED = 0x00,
} qos_class_t;

// Nothrow, as the SDK declares them (which clang makes part of their type).
extern "C" {
__attribute__((__nothrow__)) dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                                                           qos_class_t qos_class,
                                                                                           int relative_priority);
__attribute__((__nothrow__)) dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
// A function here; a macro sending -release under Objective-C on macOS.
__attribute__((__nothrow__)) void dispatch_release(dispatch_queue_t object);
}

// --- CoreAudio/AudioHardwareBase.h and CoreAudioTypes -------------------------
typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};
typedef struct AudioObjectPropertyAddress AudioObjectPropertyAddress;

struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
};
typedef struct SMPTETime SMPTETime;

struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};
typedef struct AudioTimeStamp AudioTimeStamp;

struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};
typedef struct AudioBuffer AudioBuffer;

// A variable-length structure: mNumberBuffers buffers follow in place.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};
typedef struct AudioBufferList AudioBufferList;

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
typedef struct AudioStreamBasicDescription AudioStreamBasicDescription;

enum : UInt32 {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

enum : AudioObjectID {
    kAudioObjectUnknown = 0,
    kAudioObjectSystemObject = 1,
};

// Four-character codes, written out as numbers.
enum : UInt32 {
    kAudioObjectPropertyScopeGlobal = 0x676C6F62,  // 'glob'
    kAudioObjectPropertyScopeInput = 0x696E7074,   // 'inpt'
    kAudioObjectPropertyScopeOutput = 0x6F757470,  // 'outp'
    kAudioObjectPropertyElementMain = 0,
};

enum : UInt32 {
    kAudioHardwareBadPropertySizeError = 0x2173697A,   // '!siz'
    kAudioHardwareIllegalOperationError = 0x6E6F7065,  // 'nope'
    kAudioHardwareBadObjectError = 0x216F626A,         // '!obj'
};

enum : AudioObjectPropertySelector {
    kAudioHardwarePropertyProcessObjectList = 0x70727323,            // 'prs#'
    kAudioHardwarePropertyTranslatePIDToProcessObject = 0x69643270,  // 'id2p'
    kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574,          // 'dOut'
    kAudioHardwarePropertyDefaultSystemOutputDevice = 0x734F7574,    // 'sOut'
    kAudioHardwarePropertyDevices = 0x64657623,                      // 'dev#'
    kAudioDevicePropertyDeviceIsAlive = 0x6C69766E,                  // 'livn'
    kAudioProcessPropertyBundleID = 0x70626964,                      // 'pbid'
    kAudioProcessPropertyDevices = 0x70647623,                       // 'pdv#'
    kAudioProcessPropertyIsRunningOutput = 0x7069726F,               // 'piro'
    kAudioObjectPropertyName = 0x6C6E616D,                           // 'lnam'
    kAudioDevicePropertyDeviceUID = 0x75696420,                      // 'uid '
    kAudioDevicePropertyStreamConfiguration = 0x736C6179,            // 'slay'
    kAudioDevicePropertyNominalSampleRate = 0x6E737274,              // 'nsrt'
    kAudioTapPropertyUID = 0x74756964,                               // 'tuid'
    kAudioTapPropertyDescription = 0x74647363,                       // 'tdsc'
    kAudioTapPropertyFormat = 0x74666D74,                            // 'tfmt'
};

// Keys of an aggregate device's description (CoreAudio/AudioHardware.h).
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioSubDeviceUIDKey "uid"
#define kAudioSubDeviceInputChannelsKey "channels-in"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

// --- CoreAudio/AudioHardware.h --------------------------------------------------
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);
typedef AudioDeviceIOProc AudioDeviceIOProcID;
typedef void (^AudioDeviceIOBlock)(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                                   const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                                   const AudioTimeStamp* inOutputTime);

extern "C" {
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceObjectID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceObjectID);
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID inDevice,
                                            dispatch_queue_t inDispatchQueue, AudioDeviceIOBlock inIOBlock);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
}

// --- CoreAudio/AudioHardware.h: property listeners ---------------------------------
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
                                                 const AudioObjectPropertyAddress* inAddresses);
extern "C" {
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener);
}

// --- CoreAudio/CATapDescription.h -----------------------------------------------
typedef NS_ENUM(NSInteger, CATapMuteBehavior) {
    CATapUnmuted = 0,
    CATapMuted = 1,
    CATapMutedWhenTapped = 2,
};

@interface CATapDescription : NSObject
- (instancetype)initStereoMixdownOfProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initStereoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initWithProcesses:(NSArray<NSNumber*>*)processes
                     andDeviceUID:(NSString*)deviceUID
                       withStream:(NSInteger)stream;
@property(atomic, copy) NSString* name;
@property(atomic, copy) NSUUID* UUID;
@property(atomic, copy) NSArray<NSNumber*>* processes;
@property(atomic, getter=isPrivate, setter=setPrivate:) BOOL privateTap;
@property(atomic, getter=isMuted) CATapMuteBehavior muteBehavior;
@property(atomic, copy) NSString* deviceUID;
@property(atomic, copy) NSNumber* stream;
@end

// --- CoreAudio/AudioHardwareTapping.h -------------------------------------------
extern "C" {
OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);
}

// --- AppKit/NSRunningApplication.h, AppKit/NSWorkspace.h ------------------------
@interface NSRunningApplication : NSObject
+ (instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@property(readonly) pid_t processIdentifier;
@property(readonly, copy) NSString* bundleIdentifier;
@property(readonly, copy) NSString* localizedName;
@end

@interface NSWorkspace : NSObject
@property(class, readonly, strong) NSWorkspace* sharedWorkspace;
@property(readonly, copy) NSArray<NSRunningApplication*>* runningApplications;
@end
