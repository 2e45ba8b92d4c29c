// --raw RATE FILE|-: raw stereo float32 samples from a file, a FIFO or
// standard input, analysed to the end or to a stop.
#pragma once

#include "options.h"
#include "saved/recorder.h"

namespace quenvar::meter {

// The exit status: 0 at the end of the input or on a stop (after the final
// line), 1 when the input cannot be read, 2 when it is an audio file.
// What was analysed also goes to `recorder` (if any).
int runRaw(const Options& o, Recorder* recorder);

}  // namespace quenvar::meter
