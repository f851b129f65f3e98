#include "acquisition/SettingsStore.h"

namespace Kestrix {

namespace {

const char* const kTracking = "Tracking";
const char* const kCamera = "Camera";
const char* const kTriggering = "Triggering";
const char* const kOutputs = "Outputs";

}  // namespace

SettingsStore& SettingsStore::Instance()
{
    static SettingsStore instance;
    return instance;
}

bool SettingsStore::Load(const std::string& path)
{
    std::lock_guard<std::mutex> lock(fileLock);
    return file.Load(path);
}

bool SettingsStore::Save()
{
    std::lock_guard<std::mutex> lock(fileLock);
    return file.Save();
}

std::string SettingsStore::Path() const
{
    std::lock_guard<std::mutex> lock(fileLock);
    return file.Path();
}

template <typename T>
bool SettingsStore::Read(const char* section, const char* key, T& value) const
{
    std::lock_guard<std::mutex> lock(fileLock);
    return file.Get(section, key, value);
}

template <typename T>
bool SettingsStore::Write(const char* section, const char* key, T value)
{
    std::lock_guard<std::mutex> lock(fileLock);
    return file.Set(section, key, value);
}

bool SettingsStore::GetBlobDetectionMethod(int& value) const { return Read(kTracking, "BlobDetectionMethod", value); }
bool SettingsStore::SetBlobDetectionMethod(int value) { return Write(kTracking, "BlobDetectionMethod", value); }

bool SettingsStore::GetFrameToFrameDistance(float& value) const { return Read(kTracking, "FrameToFrameDistance", value); }
bool SettingsStore::SetFrameToFrameDistance(float value) { return Write(kTracking, "FrameToFrameDistance", value); }

bool SettingsStore::GetMaximumBlobs(std::uint32_t& value) const { return Read(kTracking, "MaximumBlobs", value); }
bool SettingsStore::SetMaximumBlobs(std::uint32_t value) { return Write(kTracking, "MaximumBlobs", value); }

bool SettingsStore::GetMaximumMismatch(float& value) const { return Read(kTracking, "MaximumMismatch", value); }
bool SettingsStore::SetMaximumMismatch(float value) { return Write(kTracking, "MaximumMismatch", value); }

bool SettingsStore::GetModelpointsToMatch(std::uint32_t& value) const { return Read(kTracking, "ModelpointsToMatch", value); }
bool SettingsStore::SetModelpointsToMatch(std::uint32_t value) { return Write(kTracking, "ModelpointsToMatch", value); }

bool SettingsStore::GetStereoEpiError(float& value) const { return Read(kTracking, "StereoEpiError", value); }
bool SettingsStore::SetStereoEpiError(float value) { return Write(kTracking, "StereoEpiError", value); }

bool SettingsStore::GetThreePointMatching(std::uint32_t& value) const { return Read(kTracking, "ThreePointMatching", value); }

bool SettingsStore::GetExposure(float& value) const { return Read(kCamera, "Exposure", value); }
bool SettingsStore::SetExposure(float value) { return Write(kCamera, "Exposure", value); }

bool SettingsStore::GetTriggerFrequency(float& value) const { return Read(kTriggering, "TriggerFrequency", value); }
bool SettingsStore::SetTriggerFrequency(float value) { return Write(kTriggering, "TriggerFrequency", value); }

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
    return file.SetValue(kOutputs, key, text) || text.empty();
}

}  // namespace Kestrix
