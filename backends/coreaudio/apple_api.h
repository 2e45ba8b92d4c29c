// The Apple interfaces of the Core Audio backend: Apple's SDK on macOS, our
// own declarations elsewhere (see declarations/apple_declarations.h).
#pragma once

#if defined(__APPLE__)
#import <AppKit/AppKit.h>
#import <CoreAudio/AudioHardware.h>
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#else
#include "apple_declarations.h"
#endif
