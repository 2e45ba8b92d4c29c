// Builds under clang's thread-safety analysis (the control for
// ownership_unheld): the same fields read by their owners.
#include "capture/capture.h"

float energy(quenvar::Capture& capture) {
    quenvar::ownership::ExclusiveSection::Scope inside(capture.ioBlock);
    return capture.energyFirst;
}
bool muting(quenvar::Capture& capture) {
    QUENVAR_ON_MAIN_THREAD();
    return capture.muteSource;
}
