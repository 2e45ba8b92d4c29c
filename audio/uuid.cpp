// UUIDs from the system: libuuid on Linux, libSystem's copy of the same
// interface on macOS.
#include "audio/uuid.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace quenvar::audio {

static_assert(sizeof(uuid_t) == sizeof(Uuid::bytes));

Uuid Uuid::random() {
    Uuid uuid;
    uuid_generate_random(uuid.bytes.data());
    return uuid;
}

std::string Uuid::text() const {
    char text[37];
    uuid_unparse_upper(bytes.data(), text);
    return std::string(text, 36);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    char terminated[37] = {};
    std::copy(text.begin(), text.end(), terminated);
    Uuid uuid;
    if (uuid_parse(terminated, uuid.bytes.data()) != 0) return std::nullopt;
    return uuid;
}

}  // namespace quenvar::audio
