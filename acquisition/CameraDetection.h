#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Kestrix {

// One supported camera model and how many of its devices are connected.
struct CameraDevice {
    std::string vendor;
    std::string vid;  // e.g. "VID_2676"
    std::string model;
    std::string pid;  // e.g. "PID_BA02"
    int count = 0;
};

// vendor -> model -> device record.
using CameraDeviceMap = std::map<std::string, std::map<std::string, CameraDevice>>;

// Counts the connected devices of the supported camera models over the three camera device
// classes of the build; a device present in two classes counts twice. Devices whose
// identifier cannot be read or whose model is unknown are skipped. Thread-safe (reads only).
CameraDeviceMap DetectCameras();

// Counts the given instance identifiers as DetectCameras does.
void CountCameraDevices(const std::vector<std::string>& instanceIds, CameraDeviceMap& result);

// USB\VID_2676&PID_BA02\serial -> ("VID_2676", "PID_BA02"), upper-cased.
// Throws std::runtime_error "Cannot extract VID or PID".
std::pair<std::string, std::string> SplitInstanceId(const std::string& instanceId);

// The vendor and model of an upper-case token pair, count 0.
// Throws std::runtime_error "Unsupported camera model".
CameraDevice IdentifyModel(const std::string& vid, const std::string& pid);

// Instance identifiers (USB\VID_xxxx&PID_xxxx\serial) of the present USB devices of one
// device class: a USB class code in hex, matched against the device class and the classes
// of its interfaces. Reads sysfs below $VLX_SYSFS_ROOT (default "/sys"). Platform layer.
std::vector<std::string> PresentDeviceInstanceIds(const std::string& deviceClass);

} // namespace Kestrix
