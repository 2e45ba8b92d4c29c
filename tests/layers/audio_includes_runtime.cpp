// Builds: the audio layer using the layer below it (the control for the
// upward-include probe).
#include "runtime/dispatch.h"
