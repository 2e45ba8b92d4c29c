// Must not build: the muter reaching past the audio seam into a backend.
#include "backends/sim/sim_platform.h"
