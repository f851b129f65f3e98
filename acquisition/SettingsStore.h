#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "acquisition/ConfigFile.h"

namespace Kestrix {

// The process-wide access to "server.cfg": one typed reader and writer per key,
// each fixing its section, key and type. A reader leaves the caller's value
// unchanged when the key is absent or empty, so the caller's prior value is
// the default. Keys with a rule (Accepts) take only the values it allows: a
// reader leaves the default in place for any other value, which Load names
// once on standard error, and a writer refuses it. Thread-safe; the instance
// saves itself at process exit when changed.
class SettingsStore {
public:
    // The server's store, created on first use (thread-safe).
    static SettingsStore& Instance();

    // A separate store; the server uses Instance() only.
    SettingsStore() = default;
    ~SettingsStore() = default;

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Remembers the path and merges the file; false when it cannot be read.
    // Every value that breaks its key's rule is reported with the file, the
    // key and the value; it stays in the file untouched.
    bool Load(const std::string& path);
    // False when the file could not be written; *error names the file and the
    // system's reason.
    bool Save(std::string* error = nullptr);
    std::string Path() const;
    // How many times the values have changed (loads and writes) so far: a caller that keeps
    // a value it read needs to read it again only when this count moved.
    std::uint64_t Changes() const { return changes.load(std::memory_order_acquire); }

    // The values a key accepts, the same from a file and from a client. Keys
    // without a rule accept every value.
    static bool Accepts(const std::string& key, double value);
    // "a positive number" and the like; empty for a key without a rule.
    static std::string RuleText(const std::string& key);

    // "Tracking"
    bool GetBlobDetectionMethod(int& value) const;
    bool SetBlobDetectionMethod(int value);
    bool GetFrameToFrameDistance(float& value) const;
    bool SetFrameToFrameDistance(float value);
    bool GetMaximumBlobs(std::uint32_t& value) const;
    bool SetMaximumBlobs(std::uint32_t value);
    bool GetMaximumMismatch(float& value) const;
    bool SetMaximumMismatch(float value);
    bool GetModelpointsToMatch(std::uint32_t& value) const;
    bool SetModelpointsToMatch(std::uint32_t value);
    bool GetStereoEpiError(float& value) const;
    bool SetStereoEpiError(float value);
    // Read-only: never written by the system.
    bool GetThreePointMatching(std::uint32_t& value) const;
    // The pose filter values of the tracking loop, kept so that a restart
    // brings back what a client set.
    bool GetPositionFilter(double& value) const;
    bool SetPositionFilter(double value);
    bool GetOrientationFilter(double& value) const;
    bool SetOrientationFilter(double value);

    // "Camera"
    bool GetExposure(float& value) const;
    bool SetExposure(float value);

    // "Triggering"
    bool GetTriggerFrequency(float& value) const;
    bool SetTriggerFrequency(float value);

    // "Outputs": the pose outputs' keys (VrpnEnabled, VrpnAddress, VrpnPort, VrpnMaxClients,
    // OscEnabled, OscDestinations, OscMarkers) as text; their values are checked where the
    // outputs take them. The reader is false, leaving `text` as it was, when the key is absent.
    bool GetOutputsValue(const std::string& key, std::string& text) const;
    bool SetOutputsValue(const std::string& key, const std::string& text);

private:
    template <typename T>
    bool Read(const char* section, const char* key, T& value) const;
    template <typename T>
    bool Write(const char* section, const char* key, T value);

    mutable std::mutex fileLock;  // guards file (and its path)
    ConfigFile file;
    std::atomic<std::uint64_t> changes{0};  // counted after each change, under fileLock
};

}  // namespace Kestrix
