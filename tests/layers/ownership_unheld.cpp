// Must not build under clang's thread-safety analysis: a field of the IO block
// read outside it, and one of the main thread read without asserting it.
#include "capture/capture.h"

float energy(quenvar::Capture& capture) { return capture.energyFirst; }
bool muting(quenvar::Capture& capture) { return capture.muteSource; }
