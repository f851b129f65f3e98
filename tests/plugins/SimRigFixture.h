#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <Poco/Process.h>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"

// The simulated rig loaded through a grabber configuration by the real loader, in a
// temporary folder that also takes the configuration, calibration files and ground truth.
class SimRigFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-simrig-%%%%-%%%%");
        boost::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        plugin = nullptr;
        loader.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }

    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A scene of bin/ (sim.xml by default), its library path made absolute and `overrides`
    // put first into its settings (a repeated value keeps its first text, so they win).
    std::string WriteScene(const std::string& overrides, const std::string& name = "rig.xml",
                           const std::string& source = "sim.xml")
    {
        std::string xml = ReadText(std::string(VLX_BIN_DIR) + "/" + source);
        const std::string token = "$XML_PATH/libvlx-simcamera.so";
        size_t at = xml.find(token);
        if (at == std::string::npos)
            throw std::runtime_error(source + " names no $XML_PATH library");
        xml.replace(at, token.size(), std::string(VLX_BIN_DIR) + "/libvlx-simcamera.so");
        at = xml.find("<settings>");
        if (at == std::string::npos)
            throw std::runtime_error(source + " has no settings");
        xml.insert(at + std::string("<settings>").size(), overrides);
        std::string path = Path(name);
        std::ofstream(path) << xml;
        return path;
    }

    void Load(const std::string& xmlPath)
    {
        plugin = nullptr;
        loader = std::make_unique<Kestrix::CameraPluginLoader>();
        loader->LoadPluginList(xmlPath);
        std::vector<Kestrix::IPlugin*> found;
        loader->GetInstances(Kestrix::ICameraPlugin::kCategory, found);
        ASSERT_EQ(found.size(), 1u);
        plugin = dynamic_cast<Kestrix::ICameraPlugin*>(found[0]);
        ASSERT_NE(plugin, nullptr);
    }

    std::string Path(const std::string& name) const { return (folder / name).string(); }

    // Runs bin/vlx-simrig; its exit code.
    static int RunSimrig(const std::string& xmlPath, const std::string& outFolder)
    {
        Poco::ProcessHandle handle = Poco::Process::launch(std::string(VLX_BIN_DIR) + "/vlx-simrig", {xmlPath, outFolder});
        return handle.wait();
    }

    boost::filesystem::path folder;
    std::unique_ptr<Kestrix::CameraPluginLoader> loader;
    Kestrix::ICameraPlugin* plugin = nullptr;  // owned by the loader's library
};
