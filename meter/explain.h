// The capture's errors said to the meter's user: the code, the capture's own
// (French) message, and in English what it means and what to do.
#pragma once

#include <string>
#include <string_view>

namespace quenvar::meter {

// What the error `code` means and what to do, in a short English sentence;
// a general sentence for a code this meter does not know.
std::string_view explain(std::string_view code);

// "Aucun DAW n'est ouvert. (daw-not-running): no DAW running: start it, or use
// --target all"; a `detail` goes beside the code: "(tap, exit status 1)".
std::string errorText(std::string_view code, std::string_view message, std::string_view detail = {});

}  // namespace quenvar::meter
