// The stop signals (SIGINT, SIGTERM, SIGHUP) as a flag and as a descriptor
// that becomes readable, so that a wait on input cannot miss a stop that
// comes just before it; fatal signals give the terminal back first.
#pragma once

namespace quenvar::meter {

// Installs the handlers (once, before any input is opened). A closed
// standard output is then seen as a failed write (SIGPIPE ignored).
void installSignals();
// A stop signal came.
bool stopRequested();
// Readable once a stop signal came (poll it beside the input).
int stopFd();

}  // namespace quenvar::meter
