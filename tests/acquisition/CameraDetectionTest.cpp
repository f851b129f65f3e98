/*
 * Checks camera detection from device tree to per-model counts, and the two steps of splitting an
 * identifier and looking up its model. The fixture builds a small USB tree in a temporary folder
 * and points detection at it through an environment variable, so no real hardware is involved.
 * Tests of the two helpers need no tree. Because the variable belongs to the whole process, the
 * fixture sets it before each of its tests and clears it afterwards.
 */
#include "acquisition/CameraDetection.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "shell/BuildInfo.h"

using namespace Kestrix;
namespace fs = std::filesystem;

namespace {

// A fake sysfs tree under a temporary root, pointed to by VLX_SYSFS_ROOT.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        // Two random numbers in the name keep test processes running at the same time out of each
        // other's trees.
        root = fs::temp_directory_path() / ("vlx-sysfs-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(root / "bus/usb/devices");
        setenv("VLX_SYSFS_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("VLX_SYSFS_ROOT");
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Ends the text with a newline, as sysfs attributes do, so detection has to cope with it when
    // comparing values.
    static void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }
    // A device with one interface per class code given.
    void AddDevice(const std::string& name, const std::string& vendor, const std::string& product,
                   const std::string& serial, std::initializer_list<const char*> interfaceClasses)
    {
        const fs::path device = root / "bus/usb/devices" / name;
        fs::create_directories(device);
        Write(device / "idVendor", vendor);
        Write(device / "idProduct", product);
        // Class 00 means in USB that the class is stated per interface, which is why the class
        // codes go into the interface folders.
        Write(device / "bDeviceClass", "00");
        if (!serial.empty())
            Write(device / "serial", serial);
        int number = 0;
        for (const char* c : interfaceClasses) {
            // Interfaces are siblings of the device folder, not children: device "2-3" with two
            // classes gets "2-3:1.0" and "2-3:1.1".
            const fs::path interface = root / "bus/usb/devices" / (name + ":1." + std::to_string(number++));
            fs::create_directories(interface);
            Write(interface / "bInterfaceClass", c);
        }
    }

    fs::path root;
};

std::string Lower(std::string text)
{
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

TEST_F(FakeSysfs, CountsSupportedCamerasPerModel)
{
    // Drops the four-character prefix, as in "VID_2676", and lowers the rest to match the form of
    // the idVendor and idProduct files.
    const std::string corvelVendor = Lower(std::string(VLX_TRACKER_CAMERA_VID).substr(4));
    const std::string corvelProduct = Lower(std::string(VLX_TRACKER_CAMERA_PID).substr(4));
    AddDevice("1-1", "2676", "ba02", "ace1", {VLX_CAMERA_DEVICE_CLASS_1});
    AddDevice("1-2", "2676", "ba02", "ace2", {VLX_CAMERA_DEVICE_CLASS_2});
    AddDevice("1-3", "2676", "ba03", "dart1", {VLX_CAMERA_DEVICE_CLASS_1});
    AddDevice("1-4", "2676", "ba06", "", {VLX_CAMERA_DEVICE_CLASS_3});
    AddDevice("2-1", "2676", "ba99", "unknown", {VLX_CAMERA_DEVICE_CLASS_1});  // unknown product
    AddDevice("2-2", "046d", "c52b", "mouse", {"03"});                           // other class
    // Interfaces in two of the camera classes: listed, and counted, twice.
    AddDevice("2-3", corvelVendor, corvelProduct, "vela1", {VLX_CAMERA_DEVICE_CLASS_1, VLX_CAMERA_DEVICE_CLASS_2});
    AddDevice("2-4", "2676", "ba02", "ace3", {"03"});  // a supported model outside the classes

    const CameraDeviceMap found = DetectCameras();
    // Two vendors remain. Ace counts 1-1 and 1-2 but not 2-4; Dart joins products ba03 and ba06,
    // the latter without a serial; Vela reaches 2 from the single device 2-3.
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(found.at("Basler").size(), 2u);
    const CameraDevice& ace = found.at("Basler").at("Ace");
    EXPECT_EQ(ace.count, 2);
    EXPECT_EQ(ace.vid, "VID_2676");
    // The tree holds "ba02", so this also checks the conversion to upper case.
    EXPECT_EQ(ace.pid, "PID_BA02");
    EXPECT_EQ(ace.vendor, "Basler");
    EXPECT_EQ(found.at("Basler").at("Dart").count, 2);
    const CameraDevice& vela = found.at("Corvel").at("Vela");
    EXPECT_EQ(vela.count, 2);
    EXPECT_EQ(vela.vid, VLX_TRACKER_CAMERA_VID);
}

TEST_F(FakeSysfs, EmptyOrMissingTreeFindsNothing)
{
    // SetUp has created the devices folder but nothing in it; the second check uses a root that
    // does not exist.
    EXPECT_TRUE(DetectCameras().empty());
    setenv("VLX_SYSFS_ROOT", (root / "nowhere").c_str(), 1);
    EXPECT_TRUE(DetectCameras().empty());
}

TEST(CameraDetection, SplitsInstanceIdentifiers)
{
    struct Case {
        const char* name;
        const char* id;
        const char* vid;
        const char* pid;
    };
    // Covers both separator styles, backslash and "#". The leading characters of the interface
    // path must not shift which pieces are taken as VID and PID.
    const Case cases[] = {
        {"usb form", "USB\\VID_2676&PID_BA02\\21934", "VID_2676", "PID_BA02"},
        {"lower case", "usb\\vid_2676&pid_ba03\\abc", "VID_2676", "PID_BA03"},
        {"interface path", "\\\\?\\usb#vid_2676&pid_ba06#serial#{guid}", "VID_2676", "PID_BA06"},
        {"empty pieces dropped", "USB\\\\VID_1&&PID_2", "VID_1", "PID_2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tokens = SplitInstanceId(c.id);
        EXPECT_EQ(tokens.first, c.vid);
        EXPECT_EQ(tokens.second, c.pid);
    }
    // Too few pieces must throw rather than give empty strings: "USB\VID_2676" has a vendor but no
    // product, and the last input holds nothing but punctuation.
    for (const char* bad : {"", "USB", "USB\\VID_2676", "&&##??"}) {
        SCOPED_TRACE(bad);
        try {
            SplitInstanceId(bad);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot extract VID or PID");
        }
    }
}

TEST(CameraDetection, IdentifiesOnlyTheTableModels)
{
    EXPECT_EQ(IdentifyModel("VID_2676", "PID_BA02").model, "Ace");
    EXPECT_EQ(IdentifyModel("VID_2676", "PID_BA06").model, "Dart");
    const CameraDevice vela = IdentifyModel(VLX_TRACKER_CAMERA_VID, VLX_TRACKER_CAMERA_PID);
    EXPECT_EQ(vela.vendor, "Corvel");
    EXPECT_EQ(vela.model, "Vela");
    // A lookup only identifies the model, so its count starts at 0; DetectCameras reports the
    // number found.
    EXPECT_EQ(vela.count, 0);
    // The lookup is exact: an unlisted product, lower-case spelling and a known product under
    // another vendor are all refused. Lower-case identifiers therefore need SplitInstanceId first,
    // which returns them in upper case.
    for (const auto& pair : {std::make_pair("VID_2676", "PID_BA04"), std::make_pair("vid_2676", "pid_ba02"),
                             std::make_pair("VID_2677", "PID_BA02")}) {
        SCOPED_TRACE(std::string(pair.first) + " " + pair.second);
        try {
            IdentifyModel(pair.first, pair.second);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported camera model");
        }
    }
}
