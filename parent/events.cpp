/*
 * Reads one status line from the capture's standard error as a JSON object and turns it into one
 * alternative of the Payload variant. The top-level "event" string chooses the kind. Every field
 * is then checked with take, which requires the exact JSON type. Any missing key or wrong type
 * makes the whole event Unknown, while the raw line is still kept. describe maps each alternative
 * back to a short text and uses the raw line for Unknown.
 */
#include "quenvar/parent/events.h"

#include <nlohmann/json.hpp>

namespace quenvar::parent {

namespace {

using json = nlohmann::json;

// A key's value when it has the JSON type asked for.
template <class T>
bool take(const json& object, const char* key, T& into) {
    // On any failure into is left untouched and false comes back. Callers chain take calls with &&
    // and discard a partly filled struct.
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_floating_point_v<T>) {
        // Floating-point targets accept integers too, so "rate":48000 reads as 48000.0. Booleans
        // are not numbers in nlohmann::json, so they are rejected.
        if (!it->is_number()) return false;
    } else if constexpr (std::is_integral_v<T>) {
        // Integral targets reject fractions, so "channels":2.0 fails even though its value is
        // whole.
        if (!it->is_number_integer()) return false;
    } else {
        // The last branch serves std::vector<std::string>, and a single non-string item rejects
        // the whole array.
        if (!it->is_array()) return false;
        for (const auto& item : *it)
            if (!item.is_string()) return false;
    }
    into = it->get<T>();
    return true;
}

Payload diag(const json& e) {
    // The key tests run in a fixed order, and the first key found decides the kind. Once "buffers"
    // is present, any fault in its companion keys yields Unknown instead of trying later kinds.
    if (e.contains("buffers")) {
        BuffersDiag d;
        if (take(e, "buffers", d.buffers) && take(e, "channelsFirst", d.channelsFirst) &&
            take(e, "channelsLast", d.channelsLast) && take(e, "nonInterleaved", d.nonInterleaved))
            return d;
        return Unknown{};
    }
    std::string text;
    // An "update" value other than "apps" or "failed", or a known value with a bad companion key,
    // yields Unknown.
    if (take(e, "update", text)) {
        if (text == "apps") {
            AppsDiag d;
            if (take(e, "apps", d.apps)) return d;
        } else if (text == "failed") {
            UpdateFailedDiag d;
            if (take(e, "status", d.status)) return d;
        }
        return Unknown{};
    }
    // A "server" value other than "lost" or "back" falls through to the later checks instead of
    // yielding Unknown.
    if (take(e, "server", text) && (text == "lost" || text == "back")) return ServerDiag{text == "lost"};
    // A "source" value other than "gone" yields Unknown.
    if (take(e, "source", text)) return text == "gone" ? Payload(SourceGoneDiag{}) : Payload(Unknown{});
    if (DroppedDiag d; take(e, "dropped", d.frames)) return d;
    if (SilenceDiag d; take(e, "silence", d.reason)) return d;
    if (DeviceRateDiag d; take(e, "deviceRate", d.rate)) return d;
    if (const auto output = e.find("output"); output != e.end()) {
        // An explicit null means no output device is left, so device stays empty.
        if (output->is_null()) return OutputDiag{};
        if (output->is_string()) return OutputDiag{output->get<std::string>()};
        return Unknown{};
    }
    if (ClockInputsDiag d; take(e, "clockInputs", d.channels)) return d;
    if (StdoutDiag d; take(e, "stdout", d.what)) return d;
    if (MuteRecordDiag d; take(e, "muteRecord", d.problem)) {
        // "file" is optional, but when it is present it must be a string, or the event becomes
        // Unknown.
        if (e.contains("file") && !take(e, "file", d.file)) return Unknown{};
        return d;
    }
    return Unknown{};
}

Payload payloadOf(const json& e) {
    std::string kind;
    if (!take(e, "event", kind)) return Unknown{};
    if (kind == "format") {
        // All nine keys are required. A format line missing even "apps" becomes Unknown.
        Format f;
        if (take(e, "rate", f.rate) && take(e, "channels", f.channels) && take(e, "interleaved", f.interleaved) &&
            take(e, "pair", f.pair) && take(e, "target", f.target) && take(e, "output", f.output) &&
            take(e, "mode", f.mode) && take(e, "muted", f.muted) && take(e, "apps", f.apps))
            return f;
    } else if (kind == "started") {
        if (Started s; take(e, "target", s.target)) return s;
    } else if (kind == "diag") {
        return diag(e);
    } else if (kind == "mute") {
        if (Mute m; take(e, "ok", m.ok)) return m;
    } else if (kind == "error") {
        Error x;
        if (take(e, "code", x.code) && take(e, "message", x.message) && take(e, "status", x.status)) return x;
    }
    return Unknown{};
}

}  // namespace

std::optional<Event> parseEvent(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // With allow_exceptions off, malformed text gives a discarded value instead of throwing.
    const json parsed = json::parse(line, nullptr, false);
    // Valid JSON that is not an object, such as a bare number or an array, is not an event. An
    // object with a missing or unknown "event" still becomes an Event with an Unknown payload.
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    // The stored line has its trailing carriage return removed, so a CRLF line reads the same as
    // an LF line.
    return Event{payloadOf(parsed), std::string(line)};
}

std::string describe(const Event& event) {
    struct Describe {
        std::string operator()(const Format& f) const {
            // The rate is truncated to an integer, so 44100.0 reads "44100" and 48000.5 reads
            // "48000".
            return "format " + std::to_string(int(f.rate)) + " Hz, " + f.mode + ", " + f.target;
        }
        std::string operator()(const Started& s) const { return "started: " + s.target; }
        std::string operator()(const BuffersDiag& d) const {
            return "buffers " + std::to_string(d.buffers) + " (" + std::to_string(d.channelsFirst) + " to " +
                   std::to_string(d.channelsLast) + " channels)";
        }
        std::string operator()(const AppsDiag& d) const {
            std::string text = "apps:";
            for (const auto& app : d.apps) text += " " + app;
            return text;
        }
        std::string operator()(const UpdateFailedDiag& d) const {
            return "update failed (status " + std::to_string(d.status) + ")";
        }
        std::string operator()(const ServerDiag& d) const { return d.lost ? "server lost" : "server back"; }
        std::string operator()(const DroppedDiag& d) const { return "dropped " + std::to_string(d.frames) + " frames"; }
        std::string operator()(const SilenceDiag& d) const { return "silence: " + d.reason; }
        std::string operator()(const DeviceRateDiag& d) const {
            return "device rate " + std::to_string(int(d.rate)) + " Hz";
        }
        std::string operator()(const OutputDiag& d) const {
            return d.device ? "output: " + *d.device : "no output device";
        }
        std::string operator()(const ClockInputsDiag& d) const {
            return "clock device inputs: " + std::to_string(d.channels) + " channels";
        }
        std::string operator()(const StdoutDiag& d) const { return "stdout: " + d.what; }
        std::string operator()(const SourceGoneDiag&) const { return "source gone"; }
        std::string operator()(const MuteRecordDiag& d) const {
            return "mute record: " + d.problem + (d.file.empty() ? "" : " (" + d.file + ")");
        }
        std::string operator()(const Mute& m) const { return m.ok ? "muted" : "mute failed"; }
        std::string operator()(const Error& x) const { return x.code + ": " + x.message; }
        std::string operator()(const Unknown&) const { return ""; }
    };
    std::string text = std::visit(Describe{}, event.payload);
    // Only Unknown gives an empty text, since every other alternative adds a fixed prefix. Unknown
    // events are therefore shown as their raw line.
    return text.empty() ? event.line : text;
}

}  // namespace quenvar::parent
