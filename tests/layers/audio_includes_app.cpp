// Must not build: the audio layer reaching up into the entry point's layer.
#include "app/lifecycle.h"
