// Builds: a header from a subfolder of the PipeWire backend, seen from the
// backend's own library (the control for capture_includes_pipewire_subfolder).
#include "backends/pipewire/stream/ring.h"
