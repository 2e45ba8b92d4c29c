// The fake's Objective-C classes: CATapDescription, NSRunningApplication,
// NSWorkspace and NSThread's sleep, over the simulated audio system.
#pragma once

#include <optional>

#include "audio/tap_description.h"
#include "backends/coreaudio/apple_api.h"

// A string handed out with a +1 reference; counted while alive.
@interface QuenvarHandedString : NSString {
    NSString* inner_;
}
- (instancetype)initWithUTF8Text:(const char*)text;
@end

namespace quenvar::audio::fake {

// What a CATapDescription made by the fake says, in the seam's terms; none
// for nil or for an object that is not a tap description.
std::optional<TapDescription> seamDescription(CATapDescription* description);

}  // namespace quenvar::audio::fake
