// Builds: a backend's own header, seen from the backend's library (the
// control for the probes that the capture and the muter cannot see it).
#include "backends/sim/sim_platform.h"
