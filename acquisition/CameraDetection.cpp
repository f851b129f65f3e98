/*
 * Turns raw USB instance identifiers into per-model camera counts. Identifiers of each device
 * class are split into a vendor and a product token, matched against a fixed table and tallied in
 * one map shared by the passes. Either step rejects an identifier by throwing; the counting loop
 * catches that and moves on.
 */
#include "acquisition/CameraDetection.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "shell/BuildInfo.h"

namespace Kestrix {

namespace {

struct ModelRow {
    const char* vid;
    const char* pid;
    const char* vendor;
    const char* model;
};

const ModelRow kModels[] = {
    {"VID_2676", "PID_BA02", "Basler", "Ace"},
    {"VID_2676", "PID_BA03", "Basler", "Dart"},
    {"VID_2676", "PID_BA06", "Basler", "Dart"},
    {VLX_TRACKER_CAMERA_VID, VLX_TRACKER_CAMERA_PID, "Corvel", "Vela"},
};

const char* const kDeviceClasses[] = {
    VLX_CAMERA_DEVICE_CLASS_1,
    VLX_CAMERA_DEVICE_CLASS_2,
    VLX_CAMERA_DEVICE_CLASS_3,
};

} // namespace

CameraDeviceMap DetectCameras()
{
    CameraDeviceMap result;
    for (const char* deviceClass : kDeviceClasses)
        CountCameraDevices(PresentDeviceInstanceIds(deviceClass), result);
    return result;
}

void CountCameraDevices(const std::vector<std::string>& instanceIds, CameraDeviceMap& result)
{
    for (const std::string& id : instanceIds) {
        CameraDevice device;
        try {
            const auto tokens = SplitInstanceId(id);
            device = IdentifyModel(tokens.first, tokens.second);
        } catch (const std::runtime_error&) {
            continue;
        }
        auto& models = result[device.vendor];
        auto it = models.find(device.model);
        // A new record starts at count 0 and is raised below, so a listed model has at least one
        // device. Both Dart products share one record, which keeps the pid of the first seen.
        if (it == models.end())
            it = models.emplace(device.model, device).first;
        ++it->second.count;
    }
}

std::pair<std::string, std::string> SplitInstanceId(const std::string& instanceId)
{
    std::string upper = instanceId;
    // The table match is exact, so lower-case hex digits must be raised first; unsigned char keeps
    // toupper defined for bytes above 127.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : upper) {
        if (c == '?' || c == '\\' || c == '#' || c == '&') {
            if (!piece.empty())
                pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty())
        pieces.push_back(piece);
    if (pieces.size() < 3)
        throw std::runtime_error("Cannot extract VID or PID");
    return {pieces[1], pieces[2]};
}

CameraDevice IdentifyModel(const std::string& vid, const std::string& pid)
{
    for (const ModelRow& row : kModels)
        if (vid == row.vid && pid == row.pid)
            return CameraDevice{row.vendor, vid, row.model, pid, 0};
    throw std::runtime_error("Unsupported camera model");
}

} // namespace Kestrix
