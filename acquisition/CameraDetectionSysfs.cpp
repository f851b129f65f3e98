// sysfs side of camera device detection: the Linux form of the device setup enumeration.
#include "acquisition/CameraDetection.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace Kestrix {

namespace {

namespace fs = std::filesystem;

// First line of a sysfs attribute without surrounding blanks; empty when unreadable.
std::string ReadAttribute(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::string();
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const size_t last = line.find_last_not_of(" \t\r\n");
    return line.substr(first, last - first + 1);
}

// A class code as a number; -1 when it is not hex.
long ClassCode(const std::string& text)
{
    if (text.empty() || text.size() > 4)
        return -1;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 16);
    return (end && *end == '\0') ? value : -1;
}

} // namespace

std::vector<std::string> PresentDeviceInstanceIds(const std::string& deviceClass)
{
    std::vector<std::string> ids;
    const long wanted = ClassCode(deviceClass);
    if (wanted < 0)
        return ids;
    const char* rootVariable = std::getenv("VLX_SYSFS_ROOT");
    const fs::path root = (rootVariable && *rootVariable) ? fs::path(rootVariable) : fs::path("/sys");
    const fs::path devices = root / "bus" / "usb" / "devices";

    std::error_code error;
    std::set<std::string> names;  // sorted, so the enumeration order is stable
    for (fs::directory_iterator it(devices, error), end; !error && it != end; it.increment(error))
        names.insert(it->path().filename().string());

    for (const std::string& name : names) {
        // Interfaces ("1-1:1.0") are looked at through their device.
        if (name.find(':') != std::string::npos)
            continue;
        const fs::path device = devices / name;
        const std::string vendor = ReadAttribute(device / "idVendor");
        const std::string product = ReadAttribute(device / "idProduct");
        if (vendor.empty() || product.empty())
            continue;
        bool inClass = ClassCode(ReadAttribute(device / "bDeviceClass")) == wanted;
        for (auto it = names.lower_bound(name + ":"); !inClass && it != names.end() &&
                                                      it->compare(0, name.size() + 1, name + ":") == 0;
             ++it)
            inClass = ClassCode(ReadAttribute(devices / *it / "bInterfaceClass")) == wanted;
        if (!inClass)
            continue;
        std::string serial = ReadAttribute(device / "serial");
        if (serial.empty())
            serial = name;
        ids.push_back("USB\\VID_" + vendor + "&PID_" + product + "\\" + serial);
    }
    return ids;
}

} // namespace Kestrix
