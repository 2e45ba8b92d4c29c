// Small fixtures shared by the unit tests: a hand-written audio platform whose
// properties are a table, and a capture of what a test writes to descriptor 2.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "audio/platform.h"
#include "audio/statuses.h"
#include "audio/types.h"
#include "runtime/process_exit.h"

namespace quenvar::test {

// An audio platform that answers property reads from a table and records
// every other call. Nothing else exists in it: creating objects fails.
class FakePlatform : public audio::Platform {
public:
    using ObjectID = audio::ObjectID;
    using OSStatus = audio::OSStatus;

    struct NullString {};  // a read that succeeds with a null reference
    struct Failing {
        OSStatus status = -50;
    };  // a read that fails with this status
    struct StreamConfig {
        std::vector<std::uint32_t> channels;
    };
    using Value = std::variant<ObjectID, std::vector<ObjectID>, std::string, NullString, double, StreamConfig, Failing>;

    // A property of `object` at {selector, scope, 0}.
    void set(ObjectID object, std::uint32_t selector, Value value, std::uint32_t scope = audio::scope::global) {
        properties[{object, selector, scope}] = std::move(value);
    }
    // Makes the size read of a property answer `bytes`, whatever its data holds
    // (a list that shrinks between the two reads, say).
    void setSize(ObjectID object, std::uint32_t selector, std::uint32_t bytes,
                 std::uint32_t scope = audio::scope::global) {
        sizes[{object, selector, scope}] = bytes;
    }
    // The process object the system answers for a process ID.
    void setProcess(std::int32_t pid, ObjectID process) { pids[pid] = process; }

    // When true, every call other than a property read is also written to
    // descriptor 2 as one line (what a death test can see of it).
    bool echo = false;
    std::vector<std::string> calls;
    // Data reads (not size reads) per {object, selector}.
    std::map<std::pair<ObjectID, std::uint32_t>, int> dataReads;

    OSStatus getPropertyDataSize(ObjectID object, const audio::PropertyAddress& address, std::uint32_t, const void*,
                                 std::uint32_t& ioSize) override {
        const Value* value = find(object, address);
        if (!value) return kUnknown;
        if (auto size = sizes.find({object, address.selector, address.scope}); size != sizes.end()) {
            ioSize = size->second;
            return 0;
        }
        if (auto* failing = std::get_if<Failing>(value)) return failing->status;
        if (auto* ids = std::get_if<std::vector<ObjectID>>(value)) {
            ioSize = std::uint32_t(ids->size() * sizeof(ObjectID));
        } else if (auto* config = std::get_if<StreamConfig>(value)) {
            ioSize = std::uint32_t(audio::streamConfigurationBytes(config->channels.size()));
        } else if (std::holds_alternative<double>(*value)) {
            ioSize = 8;
        } else if (std::holds_alternative<ObjectID>(*value)) {
            ioSize = 4;
        } else {
            ioSize = sizeof(audio::StringRef);
        }
        return 0;
    }

    OSStatus getPropertyData(ObjectID object, const audio::PropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t& ioSize, void* data) override {
        ++dataReads[{object, address.selector}];
        if (object == audio::SYSTEM && address.selector == audio::selector::translatePIDToProcess) {
            if (qualifierSize != sizeof(std::int32_t) || !qualifier || ioSize < sizeof(ObjectID)) return kBadSize;
            std::int32_t pid;
            std::memcpy(&pid, qualifier, sizeof(pid));
            auto it = pids.find(pid);
            if (it == pids.end()) return kUnknown;
            std::memcpy(data, &it->second, sizeof(ObjectID));
            ioSize = sizeof(ObjectID);
            return 0;
        }
        const Value* value = find(object, address);
        if (!value) return kUnknown;
        if (auto* failing = std::get_if<Failing>(value)) return failing->status;
        if (auto* id = std::get_if<ObjectID>(value)) return put(data, ioSize, id, sizeof(*id));
        if (auto* rate = std::get_if<double>(value)) return put(data, ioSize, rate, sizeof(*rate));
        if (auto* text = std::get_if<std::string>(value)) {
            audio::StringRef ref = new std::string(*text);
            const OSStatus status = put(data, ioSize, &ref, sizeof(ref));
            if (status != 0) delete ref;
            return status;
        }
        if (std::holds_alternative<NullString>(*value)) {
            audio::StringRef ref = nullptr;
            return put(data, ioSize, &ref, sizeof(ref));
        }
        if (auto* ids = std::get_if<std::vector<ObjectID>>(value)) {
            // Like the real layer: as many whole entries as fit.
            const std::uint32_t bytes = std::min<std::uint32_t>(ioSize, std::uint32_t(ids->size() * 4)) / 4 * 4;
            std::memcpy(data, ids->data(), bytes);
            ioSize = bytes;
            return 0;
        }
        const auto& channels = std::get<StreamConfig>(*value).channels;
        if (ioSize < audio::streamConfigurationBytes(channels.size())) return kBadSize;
        std::vector<unsigned char> bytes(audio::streamConfigurationBytes(channels.size()), 0);
        const auto count = std::uint32_t(channels.size());
        std::memcpy(bytes.data(), &count, sizeof(count));
        for (std::size_t i = 0; i < channels.size(); ++i) {
            audio::AudioBuffer buffer;
            buffer.mNumberChannels = channels[i];
            std::memcpy(bytes.data() + audio::streamConfigurationBytes(i), &buffer, sizeof(buffer));
        }
        std::memcpy(data, bytes.data(), bytes.size());
        ioSize = std::uint32_t(bytes.size());
        return 0;
    }

    OSStatus setPropertyData(ObjectID, const audio::PropertyAddress&, std::uint32_t, const void*, std::uint32_t,
                             const void*) override {
        return record("setPropertyData", kIllegal);
    }
    OSStatus createProcessTap(const audio::TapDescription&, ObjectID&) override {
        return record("createProcessTap", kIllegal);
    }
    OSStatus destroyProcessTap(ObjectID tap) override { return record("destroyProcessTap " + std::to_string(tap)); }
    OSStatus createAggregateDevice(const nlohmann::json&, ObjectID&) override {
        return record("createAggregateDevice", kIllegal);
    }
    OSStatus destroyAggregateDevice(ObjectID device) override {
        return record("destroyAggregateDevice " + std::to_string(device));
    }
    OSStatus createIOProcIDWithBlock(audio::IOProcID&, ObjectID, dispatch::Queue&, audio::IOBlock) override {
        return record("createIOProcIDWithBlock", kIllegal);
    }
    OSStatus destroyIOProcID(ObjectID device, audio::IOProcID proc) override {
        return record("destroyIOProcID " + std::to_string(device) + " " + std::to_string(proc));
    }
    OSStatus deviceStart(ObjectID, audio::IOProcID) override { return record("deviceStart", kIllegal); }
    OSStatus deviceStop(ObjectID device, audio::IOProcID proc) override {
        return record("deviceStop " + std::to_string(device) + " " + std::to_string(proc));
    }
    std::vector<audio::RunningApplication> runningApplications() override { return {}; }
    std::optional<audio::RunningApplication> runningApplicationWithProcessIdentifier(std::int32_t) override {
        return std::nullopt;
    }
    void sleepForTimeInterval(double) override { record("sleep"); }
    void willExit() override { record("willExit"); }

    std::map<std::tuple<ObjectID, std::uint32_t, std::uint32_t>, Value> properties;
    std::map<std::tuple<ObjectID, std::uint32_t, std::uint32_t>, std::uint32_t> sizes;
    std::map<std::int32_t, ObjectID> pids;

private:
    static constexpr OSStatus kUnknown = audio::status::unknownProperty;
    static constexpr OSStatus kBadSize = audio::status::badSize;
    static constexpr OSStatus kIllegal = audio::status::illegalOperation;

    const Value* find(ObjectID object, const audio::PropertyAddress& address) const {
        if (address.element != 0) return nullptr;
        auto it = properties.find({object, address.selector, address.scope});
        return it == properties.end() ? nullptr : &it->second;
    }
    static OSStatus put(void* data, std::uint32_t& ioSize, const void* from, std::uint32_t size) {
        if (ioSize < size) return kBadSize;
        std::memcpy(data, from, size);
        ioSize = size;
        return 0;
    }
    OSStatus record(std::string call, OSStatus status = 0) {
        if (echo) {
            const std::string line = call + "\n";
            [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
        }
        calls.push_back(std::move(call));
        return status;
    }
};

// Names each case of a parameterised test after its row's `name`.
inline constexpr auto byName = [](const auto& row) { return std::string(row.param.name); };

// Installs a fresh FakePlatform as the process's backend and returns it.
inline FakePlatform& installFake() {
    auto fake = std::make_unique<FakePlatform>();
    FakePlatform& ref = *fake;
    audio::install(std::move(fake));
    setExitHook([] { audio::platform().willExit(); });
    return ref;
}

// While alive, descriptor 2 is one end of a datagram-preserving socket pair,
// so every write() to it can be read back as one record.
class StderrCapture {
public:
    StderrCapture() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        ::close(fds_[0]);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Every write made so far, one string per write() call.
    std::vector<std::string> writes() {
        restore();
        std::vector<std::string> records;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t got = ::recv(fds_[0], buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got <= 0) break;
            records.emplace_back(buffer.data(), std::size_t(got));
        }
        return records;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fds_[1]);
        saved_ = -1;
    }
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

}  // namespace quenvar::test
