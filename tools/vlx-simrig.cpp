// vlx-simrig GRABBER.xml FOLDER: writes, for the simulated rig of a grabber configuration,
// the calibration file of every camera ("corvel_<camera name>.cam") and the scene's targets
// as models into FOLDER/models.db, so the tracker can be started on that folder at once.
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <tinyxml2.h>

#include "acquisition/CameraModel.h"
#include "acquisition/CameraPluginLoader.h"
#include "plugins/simcamera/SimSettings.h"
#include "plugins/simcamera/SimValueParser.h"
#include "service/ModelStore.h"

namespace {

const char* const kUsage = "usage: vlx-simrig GRABBER.xml FOLDER\n";

// The settings node of the configuration's simulated-rig instance (the last one handed to
// it, as the plug-in keeps the last); false when there is none.
bool FindSettings(const std::string& xmlPath, Kestrix::PluginNode& settings)
{
    tinyxml2::XMLDocument document;
    if (document.LoadFile(xmlPath.c_str()) != tinyxml2::XML_SUCCESS || !document.RootElement()) {
        std::cerr << "vlx-simrig: cannot read the grabber configuration " << xmlPath << "\n";
        return false;
    }
    const Kestrix::PluginNode root = Kestrix::CameraPluginLoader::ReadNode(*document.RootElement());
    bool found = false;
    for (const Kestrix::PluginNode& plugin : root.Children("plugin")) {
        const Kestrix::PluginNode* classes = plugin.Child("classes");
        if (!classes)
            continue;
        for (const Kestrix::PluginNode& instance : classes->Children("instance")) {
            if (instance.ValueOr("name", "") != "SimCameraPlugin")
                continue;
            for (const Kestrix::PluginNode& node : instance.Children("settings")) {
                settings = node;
                found = true;
            }
        }
    }
    if (!found)
        std::cerr << "vlx-simrig: " << xmlPath << " configures no SimCameraPlugin with settings\n";
    return found;
}

Kestrix::ModelData ToModel(const Kestrix::SimBody& body, int id)
{
    Kestrix::ModelData model;
    model.name = body.name;
    model.id = id;
    model.status = 1;
    for (const Eigen::Vector3d& p : body.points)
        model.points.push_back({static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()), 1.0f});
    for (const Eigen::Vector3d& a : body.points) {
        std::vector<float> row;
        for (const Eigen::Vector3d& b : body.points)
            row.push_back(static_cast<float>((a - b).norm()));
        model.edges.push_back(row);
    }
    return model;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string xmlPath = argv[1];
    const boost::filesystem::path folder = argv[2];

    Kestrix::PluginNode settings;
    if (!FindSettings(xmlPath, settings))
        return 1;
    std::vector<Kestrix::SimCamera> cameras;
    std::vector<Kestrix::SimBody> targets;
    try {
        // The whole configuration is checked, so a file the plug-in would refuse fails here too.
        const Kestrix::SimSettings parsed = Kestrix::SimSettings::FromSettings(settings);
        cameras = parsed.rig->Cameras();
        for (const Kestrix::SimBody& body : parsed.scene->Bodies())
            if (!body.loose)
                targets.push_back(body);
    } catch (const Kestrix::SimSettingsError& e) {
        std::cerr << "vlx-simrig: " << xmlPath << ": " << e.what() << "\n";
        return 1;
    }

    boost::system::error_code error;
    boost::filesystem::create_directories(folder, error);
    if (error || !boost::filesystem::is_directory(folder)) {
        std::cerr << "vlx-simrig: cannot create the folder " << folder.string() << ": " << error.message() << "\n";
        return 1;
    }

    for (const Kestrix::SimCamera& camera : cameras) {
        const std::string path = (folder / ("corvel_" + camera.name + ".cam")).string();
        CameraModel::Write(path, camera.model);
        // Write falls back to standard error; reading the file back tells whether it landed.
        CameraModel check;
        if (CameraModel::Read(path, check) != 1) {
            std::cerr << "vlx-simrig: could not write the calibration file " << path << "\n";
            return 1;
        }
        std::cout << "Wrote " << path << "\n";
    }

    Kestrix::ModelStore store;
    const std::string databasePath = (folder / "models.db").string();
    store.Open(databasePath);
    int id = 1;
    for (const Kestrix::SimBody& body : targets) {
        Kestrix::StoredModel model = Kestrix::ModelStore::FromModelData(ToModel(body, id++));
        // A model of that name from an earlier run is replaced and keeps its uuid.
        const Kestrix::StoredModel* earlier = store.Find(body.name);
        if (earlier)
            model.uuid = earlier->uuid;
        bool stored = earlier ? store.SetData(body.name, model) : store.Add(model);
        if (!stored) {
            std::cerr << "vlx-simrig: could not store the model " << body.name << " in " << databasePath << "\n";
            return 1;
        }
        std::cout << "Stored model " << body.name << " (" << body.points.size() << " markers) in " << databasePath
                  << "\n";
    }
    if (!store.Close()) {
        std::cerr << "vlx-simrig: could not save " << databasePath << "\n";
        return 1;
    }
    return 0;
}
