// quenvar-meter FILE…: audio files (WAV, AIFF, FLAC, Ogg/Opus, … as far as
// libsndfile reads them), analysed one after the other as fast as they can
// be read, in file time.
#pragma once

#include "options.h"

namespace quenvar::meter {

// The exit status: 0 when every file was analysed (or on a stop, after the
// final line of the file being read), 1 when a file cannot be read (the
// others are still analysed).
int runFiles(const Options& o);

}  // namespace quenvar::meter
