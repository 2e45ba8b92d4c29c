#include "backends/coreaudio/fake/fake_classes.h"

#include <atomic>
#include <string>
#include <vector>

#include "backends/coreaudio/fake/fake_system.h"

using quenvar::audio::fake::simulatedSystem;
namespace seam = quenvar::audio;

namespace {
std::atomic<int> stringsAlive{0};
std::atomic<int> descriptionsAlive{0};
}  // namespace

// --- strings handed out -------------------------------------------------------
// An NSString that counts itself, so that a caller who never releases a string
// it was given shows up.

@implementation QuenvarHandedString
- (instancetype)initWithUTF8Text:(const std::string&)text {
    if ((self = [super init])) {
        inner_ = [quenvar::audio::fake::foundationString(text) retain];
        ++stringsAlive;
    }
    return self;
}
- (void)dealloc {
    [inner_ release];
    --stringsAlive;
    [super dealloc];
}
- (NSUInteger)length {
    return [inner_ length];
}
- (unichar)characterAtIndex:(NSUInteger)index {
    return [inner_ characterAtIndex:index];
}
- (const char*)UTF8String {
    return [inner_ UTF8String];
}
@end

// --- CATapDescription ----------------------------------------------------------
// A class cluster: CATapDescription's alloc makes a QuenvarTapDescription,
// which holds the settings (this runtime takes no instance variables in an
// @implementation or a class extension).

@interface CATapDescription (QuenvarFake)
- (instancetype)quenvarInitKind:(int)kind
                      processes:(NSArray<NSNumber*>*)processes
                      deviceUID:(NSString*)deviceUID
                         stream:(NSInteger)stream;
- (int)quenvarKind;
@end

@interface QuenvarTapDescription : CATapDescription {
@public
    int kind_;
    NSString* name_;
    NSUUID* uuid_;
    NSArray<NSNumber*>* processes_;
    BOOL private_;
    CATapMuteBehavior mute_;
    NSString* deviceUID_;
    NSNumber* stream_;
}
@end

@implementation CATapDescription
@dynamic name, UUID, processes, privateTap, muteBehavior, deviceUID, stream;

+ (id)allocWithZone:(NSZone*)zone {
    if (self == [CATapDescription class]) return [QuenvarTapDescription allocWithZone:zone];
    return [super allocWithZone:zone];
}

- (instancetype)initStereoMixdownOfProcesses:(NSArray<NSNumber*>*)processes {
    return [self quenvarInitKind:int(seam::TapDescription::Kind::mixdown) processes:processes deviceUID:nil stream:0];
}

- (instancetype)initStereoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processes {
    return [self quenvarInitKind:int(seam::TapDescription::Kind::global) processes:processes deviceUID:nil stream:0];
}

- (instancetype)initWithProcesses:(NSArray<NSNumber*>*)processes
                     andDeviceUID:(NSString*)deviceUID
                       withStream:(NSInteger)stream {
    return [self quenvarInitKind:int(seam::TapDescription::Kind::device)
                       processes:processes
                       deviceUID:deviceUID
                          stream:stream];
}
@end

@implementation QuenvarTapDescription
- (instancetype)quenvarInitKind:(int)kind
                      processes:(NSArray<NSNumber*>*)processes
                      deviceUID:(NSString*)deviceUID
                         stream:(NSInteger)stream {
    if ((self = [super init])) {
        kind_ = kind;
        processes_ = [processes copy];
        deviceUID_ = [deviceUID copy];
        stream_ = [[NSNumber alloc] initWithLong:long(stream)];
        uuid_ = [[NSUUID alloc] init];
        mute_ = CATapUnmuted;
        private_ = NO;
        ++descriptionsAlive;
    }
    return self;
}

- (void)dealloc {
    --descriptionsAlive;
    [name_ release];
    [uuid_ release];
    [processes_ release];
    [deviceUID_ release];
    [stream_ release];
    [super dealloc];
}

- (int)quenvarKind {
    return kind_;
}
- (NSString*)name {
    return name_;
}
- (void)setName:(NSString*)name {
    NSString* copied = [name copy];
    [name_ release];
    name_ = copied;
}
- (NSUUID*)UUID {
    return uuid_;
}
- (void)setUUID:(NSUUID*)uuid {
    NSUUID* copied = [uuid copy];
    [uuid_ release];
    uuid_ = copied;
}
- (NSArray<NSNumber*>*)processes {
    return processes_;
}
- (void)setProcesses:(NSArray<NSNumber*>*)processes {
    NSArray<NSNumber*>* copied = [processes copy];
    [processes_ release];
    processes_ = copied;
}
- (BOOL)isPrivate {
    return private_;
}
- (void)setPrivate:(BOOL)isPrivate {
    private_ = isPrivate;
}
- (CATapMuteBehavior)isMuted {
    return mute_;
}
- (void)setMuteBehavior:(CATapMuteBehavior)behavior {
    mute_ = behavior;
}
- (NSString*)deviceUID {
    return deviceUID_;
}
- (void)setDeviceUID:(NSString*)uid {
    NSString* copied = [uid copy];
    [deviceUID_ release];
    deviceUID_ = copied;
}
- (NSNumber*)stream {
    return stream_;
}
- (void)setStream:(NSNumber*)stream {
    NSNumber* copied = [stream copy];
    [stream_ release];
    stream_ = copied;
}
@end

namespace quenvar::audio::fake {

void prepareRuntime() {
    @autoreleasepool {
        [NSThread currentThread];
        [NSString stringWithUTF8String:"quenvar"];
        [[[NSUUID alloc] init] release];
        [NSNumber numberWithBool:YES];
        [NSMutableArray arrayWithCapacity:1];
        [NSMutableDictionary dictionaryWithCapacity:1];
        [NSNull null];
        [[[QuenvarHandedString alloc] initWithUTF8Text:std::string("quenvar")] release];
        [[[CATapDescription alloc] initStereoMixdownOfProcesses:[NSArray array]] release];
    }
}

std::string utf8(NSString* string) {
    NSData* bytes = [string dataUsingEncoding:NSUTF8StringEncoding];
    return bytes ? std::string(static_cast<const char*>([bytes bytes]), [bytes length]) : std::string();
}

NSString* foundationString(const std::string& text) {
    return [[[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding] autorelease];
}

int liveStrings() { return stringsAlive.load(); }
int liveTapDescriptions() { return descriptionsAlive.load(); }

std::optional<TapDescription> seamDescription(CATapDescription* description) {
    if (!description || ![description isKindOfClass:[QuenvarTapDescription class]]) return std::nullopt;
    QuenvarTapDescription* d = (QuenvarTapDescription*)description;
    std::vector<ObjectID> processes;
    for (NSNumber* number in d->processes_) processes.push_back(ObjectID([number unsignedIntValue]));
    std::optional<TapDescription> result;
    switch (TapDescription::Kind(d->kind_)) {
        case TapDescription::Kind::global:
            result = TapDescription::stereoGlobalTapButExcludeProcesses(std::move(processes));
            break;
        case TapDescription::Kind::mixdown:
            result = TapDescription::stereoMixdownOfProcesses(std::move(processes));
            break;
        case TapDescription::Kind::device:
            result = TapDescription::processes(std::move(processes), utf8(d->deviceUID_),
                                               std::int64_t([d->stream_ longValue]));
            break;
    }
    if (!result) return std::nullopt;
    Uuid uuid;
    if (d->uuid_) [d->uuid_ getUUIDBytes:uuid.bytes.data()];
    result->setUUID(uuid);
    result->setMuteBehavior(MuteBehavior(int(d->mute_)));
    result->setPrivate(d->private_ == YES);
    if (d->name_) result->setName(utf8(d->name_));
    else result->setName(std::nullopt);
    return result;
}

}  // namespace quenvar::audio::fake

// --- NSRunningApplication, NSWorkspace -----------------------------------------------

@interface QuenvarRunningApplication : NSRunningApplication {
@public
    pid_t pid_;
    NSString* bundle_;
    NSString* localized_;
}
@end

namespace {

NSString* optionalString(const std::optional<std::string>& text) {  // autoreleased
    return text ? quenvar::audio::fake::foundationString(*text) : nil;
}

NSRunningApplication* makeApplication(const seam::RunningApplication& app) {  // autoreleased
    QuenvarRunningApplication* made = [[QuenvarRunningApplication alloc] init];
    made->pid_ = pid_t(app.processIdentifier);
    made->bundle_ = [optionalString(app.bundleIdentifier) retain];
    made->localized_ = [optionalString(app.localizedName) retain];
    return [made autorelease];
}

}  // namespace

@implementation NSRunningApplication
@dynamic processIdentifier, bundleIdentifier, localizedName;

+ (instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid {
    const auto app = simulatedSystem().runningApplicationWithProcessIdentifier(std::int32_t(pid));
    return app ? (id)makeApplication(*app) : nil;
}
@end

@implementation QuenvarRunningApplication
- (void)dealloc {
    [bundle_ release];
    [localized_ release];
    [super dealloc];
}
- (pid_t)processIdentifier {
    return pid_;
}
- (NSString*)bundleIdentifier {
    return bundle_;
}
- (NSString*)localizedName {
    return localized_;
}
@end

@implementation NSWorkspace
+ (NSWorkspace*)sharedWorkspace {
    static NSWorkspace* shared = [[NSWorkspace alloc] init];  // lives until exit
    return shared;
}

- (NSArray<NSRunningApplication*>*)runningApplications {
    NSMutableArray<NSRunningApplication*>* list = [NSMutableArray array];
    for (const seam::RunningApplication& app : simulatedSystem().runningApplications())
        [list addObject:makeApplication(app)];
    return list;
}
@end

// --- NSThread's sleep -------------------------------------------------------------------
// Replaces GNUstep's: a sleep of the simulated system, which keeps simulated
// time and may be shortened by the scenario.

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wobjc-protocol-method-implementation"
@implementation NSThread (QuenvarSimulatedSleep)
+ (void)sleepForTimeInterval:(NSTimeInterval)seconds {
    simulatedSystem().sleepForTimeInterval(seconds);
}
@end
#pragma clang diagnostic pop
