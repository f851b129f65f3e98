/*
 * Gives typed access to a configuration file shared between threads, with one table of rules for
 * the numbers it may hold. The typed accessors at the end only name a section and a key; Read and
 * Write do the work, asking the table and going to the file under fileLock. Load applies the same
 * table to report bad values, but Read is what keeps them from callers. Loads and writes move a
 * counter by which callers can tell that a kept value may be stale.
 */
#include "acquisition/SettingsStore.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>

namespace Kestrix {

namespace {

const char* const kTracking = "Tracking";
const char* const kCamera = "Camera";
const char* const kTriggering = "Triggering";
const char* const kOutputs = "Outputs";

// The values a key takes: finite, above (or from) a lower bound, up to an upper bound. A value
// outside would stop tracking without a word (a zero epipolar band matches nothing, a NaN
// filter poisons every pose).
struct Rule {
    const char* section;
    const char* key;
    double lowest;
    // False makes the bound strict, so that a lowest of 0 means "positive" and refuses 0 itself.
    bool lowestIncluded;
    double highest;
    // Completes "... is not " in Load's message, so it is a phrase without a capital or a full
    // stop.
    const char* text;
};

constexpr double kUnbounded = std::numeric_limits<double>::max();

// A row here is enough to have its key checked by Load, Read and Write; the key must be spelt as
// in the accessors below.
const Rule kRules[] = {
    {kTracking, "FrameToFrameDistance", 0.0, false, kUnbounded, "a positive number of metres"},
    {kTracking, "MaximumBlobs", 1.0, true, 100000.0, "a whole number from 1 to 100000"},
    {kTracking, "MaximumMismatch", 0.0, false, kUnbounded, "a positive number of metres"},
    {kTracking, "ModelpointsToMatch", 4.0, true, 1000.0, "a whole number from 4 to 1000"},
    {kTracking, "StereoEpiError", 0.0, false, kUnbounded, "a positive number of pixels"},
    {kTracking, "PositionFilter", 0.0, true, 0.99, "a number from 0 to 0.99"},
    {kTracking, "OrientationFilter", 0.0, true, 0.99, "a number from 0 to 0.99"},
    {kCamera, "Exposure", 0.0, false, kUnbounded, "a positive number of seconds"},
    {kTriggering, "TriggerFrequency", 0.0, false, kUnbounded, "a positive number of frames per second"},
};

// The text of a ruled key must begin with a number (what follows it is ignored, as the typed
// readers do): they read "nan" or "abc" as 0, which may well lie inside the rule and would turn
// a value that a client could never set into one that goes unnoticed.
bool BeginsWithNumber(const std::string& text)
{
    std::istringstream in(text);
    // Keeps the decimal sign a point whatever the global locale is.
    in.imbue(std::locale::classic());
    double value = 0.0;
    return static_cast<bool>(in >> value);
}

// Searches by key alone, so a ruled key's name must not occur in another section with a different
// meaning. Null means that no rule applies.
const Rule* FindRule(const std::string& key)
{
    for (const Rule& rule : kRules)
        if (key == rule.key)
            return &rule;
    return nullptr;
}

bool RuleAccepts(const Rule& rule, double value)
{
    if (!std::isfinite(value))
        return false;
    // With a lowest of 0, FrameToFrameDistance refuses 0 while PositionFilter takes it.
    const bool aboveLowest = rule.lowestIncluded ? value >= rule.lowest : value > rule.lowest;
    return aboveLowest && value <= rule.highest;
}

}  // namespace

SettingsStore& SettingsStore::Instance()
{
    static SettingsStore instance;
    return instance;
}

bool SettingsStore::Load(const std::string& path)
{
    // Held through the check as well, so no writer comes between loading and reporting. The loop
    // asks the file directly because Read would lock this non-recursive mutex again.
    std::lock_guard<std::mutex> lock(fileLock);
    const bool loaded = file.Load(path);
    // Moves even when the load failed. A caller that keeps a value should take the count before
    // reading it: taken afterwards, it could already include a change that the value lacks.
    changes.fetch_add(1, std::memory_order_release);
    for (const Rule& rule : kRules) {
        const std::string text = file.GetValue(rule.section, rule.key);
        double value = 0.0;
        // An absent or empty key is no error: the default applies silently.
        if (text.empty() ||
            (BeginsWithNumber(text) && file.Get(rule.section, rule.key, value) && RuleAccepts(rule, value)))
            continue;
        std::cerr << "Error: " << path << ": [" << rule.section << "] " << rule.key << " = " << text << " is not "
                  << rule.text << "; the default is used\n";
    }
    return loaded;
}

bool SettingsStore::Save(std::string* error)
{
    std::lock_guard<std::mutex> lock(fileLock);
    return file.Save(error);
}

std::string SettingsStore::Path() const
{
    std::lock_guard<std::mutex> lock(fileLock);
    return file.Path();
}

// Uses only the constant table, so it needs no lock and may be called with or without fileLock
// held.
bool SettingsStore::Accepts(const std::string& key, double value)
{
    const Rule* rule = FindRule(key);
    return !rule || RuleAccepts(*rule, value);
}

std::string SettingsStore::RuleText(const std::string& key)
{
    const Rule* rule = FindRule(key);
    return rule ? rule->text : std::string();
}

// Works on a copy and assigns it last, so each refusal leaves the caller's default intact. Being
// defined here, the template serves only the accessors in this file.
template <typename T>
bool SettingsStore::Read(const char* section, const char* key, T& value) const
{
    T read = value;
    {
        std::lock_guard<std::mutex> lock(fileLock);
        // One lock covers both looks at the key, so the text checked is the text converted. An
        // absent ruled key ends here too, as empty text does not begin with a number.
        const Rule* rule = FindRule(key);
        if (rule && !BeginsWithNumber(file.GetValue(section, key)))
            return false;
        if (!file.Get(section, key, read))
            return false;
    }
    if (!Accepts(key, static_cast<double>(read)))
        return false;
    value = read;
    return true;
}

template <typename T>
bool SettingsStore::Write(const char* section, const char* key, T value)
{
    // A refused value touches neither the file nor the count.
    if (!Accepts(key, static_cast<double>(value)))
        return false;
    std::lock_guard<std::mutex> lock(fileLock);
    const bool set = file.Set(section, key, value);
    // Moves whatever Set returned; a needless step costs a caller just another read.
    changes.fetch_add(1, std::memory_order_release);
    return set;
}

bool SettingsStore::GetBlobDetectionMethod(int& value) const { return Read(kTracking, "BlobDetectionMethod", value); }
bool SettingsStore::SetBlobDetectionMethod(int value) { return Write(kTracking, "BlobDetectionMethod", value); }

bool SettingsStore::GetFrameToFrameDistance(float& value) const { return Read(kTracking, "FrameToFrameDistance", value); }
bool SettingsStore::SetFrameToFrameDistance(float value) { return Write(kTracking, "FrameToFrameDistance", value); }

// A negative int passed to the setter wraps around, -1 to 4294967295, and is refused as above
// 100000.
bool SettingsStore::GetMaximumBlobs(std::uint32_t& value) const { return Read(kTracking, "MaximumBlobs", value); }
bool SettingsStore::SetMaximumBlobs(std::uint32_t value) { return Write(kTracking, "MaximumBlobs", value); }

bool SettingsStore::GetMaximumMismatch(float& value) const { return Read(kTracking, "MaximumMismatch", value); }
bool SettingsStore::SetMaximumMismatch(float value) { return Write(kTracking, "MaximumMismatch", value); }

bool SettingsStore::GetModelpointsToMatch(std::uint32_t& value) const { return Read(kTracking, "ModelpointsToMatch", value); }
bool SettingsStore::SetModelpointsToMatch(std::uint32_t value) { return Write(kTracking, "ModelpointsToMatch", value); }

bool SettingsStore::GetStereoEpiError(float& value) const { return Read(kTracking, "StereoEpiError", value); }
bool SettingsStore::SetStereoEpiError(float value) { return Write(kTracking, "StereoEpiError", value); }

bool SettingsStore::GetThreePointMatching(std::uint32_t& value) const { return Read(kTracking, "ThreePointMatching", value); }

// The filters are double for a reason: 0.99 in single precision widens to about 0.99000001, above
// the rule's upper bound, and would be refused.
bool SettingsStore::GetPositionFilter(double& value) const { return Read(kTracking, "PositionFilter", value); }
bool SettingsStore::SetPositionFilter(double value) { return Write(kTracking, "PositionFilter", value); }

bool SettingsStore::GetOrientationFilter(double& value) const { return Read(kTracking, "OrientationFilter", value); }
bool SettingsStore::SetOrientationFilter(double value) { return Write(kTracking, "OrientationFilter", value); }

bool SettingsStore::GetExposure(float& value) const { return Read(kCamera, "Exposure", value); }
bool SettingsStore::SetExposure(float value) { return Write(kCamera, "Exposure", value); }

bool SettingsStore::GetTriggerFrequency(float& value) const { return Read(kTriggering, "TriggerFrequency", value); }
bool SettingsStore::SetTriggerFrequency(float value) { return Write(kTriggering, "TriggerFrequency", value); }

// Bypasses Read and the rules, since these values are plain text. A stored empty value counts as
// absent.
bool SettingsStore::GetOutputsValue(const std::string& key, std::string& text) const
{
    std::lock_guard<std::mutex> lock(fileLock);
    const std::string value = file.GetValue(kOutputs, key);
    if (value.empty())
        return false;
    text = value;
    return true;
}

bool SettingsStore::SetOutputsValue(const std::string& key, const std::string& text)
{
    std::lock_guard<std::mutex> lock(fileLock);
    // An empty value clears a stored key; for a key not stored yet there is nothing to clear.
    const bool set = file.SetValue(kOutputs, key, text);
    changes.fetch_add(1, std::memory_order_release);
    return set || text.empty();
}

}  // namespace Kestrix
