// Must not build: the capture reaching past the audio seam into a subfolder
// of the PipeWire backend.
#include "backends/pipewire/stream/ring.h"
