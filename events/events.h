// Status events: one compact JSON object per line on standard error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quenvar {

using Event = nlohmann::json;

// Serialises the event and writes it, with one line feed, in a single write to
// descriptor 2. An event that cannot be written as JSON (a non-finite number,
// text that is not valid UTF-8) is dropped whole. Never reports a failure.
void emit(const Event& event);

// The line emit() would write (without its line feed), or nothing when the
// event would be dropped.
std::optional<std::string> serialise(const Event& event);

// Writes the "error" event and ends the process with status 1.
[[noreturn]] void fail(const std::string& code, const std::string& message, std::int32_t status);

}  // namespace quenvar
