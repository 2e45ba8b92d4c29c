// The fake's Objective-C classes: CATapDescription, NSRunningApplication,
// NSWorkspace and NSThread's sleep, over the simulated audio system.
#pragma once

#include <optional>
#include <string>

#include "audio/tap_description.h"
#include "backends/coreaudio/apple_api.h"

// A string handed out with a +1 reference; counted while alive.
@interface QuenvarHandedString : NSString {
    NSString* inner_;
}
- (instancetype)initWithUTF8Text:(const std::string&)text;
@end

namespace quenvar::audio::fake {

// UTF-8 text by length both ways, a NUL inside included, as Core Audio and
// Foundation keep it: the string's bytes ("" for nil), and a new autoreleased
// string (nil when the bytes are not UTF-8).
std::string utf8(NSString* string);
NSString* foundationString(const std::string& text);

// What a CATapDescription made by the fake says, in the seam's terms; none
// for nil or for an object that is not a tap description.
std::optional<TapDescription> seamDescription(CATapDescription* description);

}  // namespace quenvar::audio::fake
