// vlx-simrig [--guess SEED] GRABBER.xml FOLDER: writes, for the simulated rig of a grabber
// configuration, the calibration file of every camera ("corvel_<camera name>.cam") and the
// scene's targets as models into FOLDER/models.db, so the tracker can be started on that
// folder at once. With --guess the files hold what a user knows before calibrating a rig
// instead of the truth: each camera somewhere on a ring looking at the middle, its focal
// length off by up to 5 %, the principal point in the image centre and no distortion.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <Eigen/Geometry>
#include <tinyxml2.h>

#include "acquisition/CameraModel.h"
#include "acquisition/CameraPluginLoader.h"
#include "plugins/simcamera/SimSettings.h"
#include "plugins/simcamera/SimValueParser.h"
#include "service/ModelStore.h"

namespace {

const char* const kUsage = "usage: vlx-simrig [--guess SEED] GRABBER.xml FOLDER\n";

// The model a user would start a calibration from: true image size and pixel size, the rest
// guessed (seeded, so a test can repeat it).
CameraModel WrongGuess(const CameraModel& truth, std::mt19937_64& random)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    CameraModel guess = truth;
    guess.focalLength = static_cast<float>(truth.focalLength * (1.0 + 0.1 * (unit(random) - 0.5)));
    guess.principalX = static_cast<float>((truth.width - 1) / 2.0);
    guess.principalY = static_cast<float>((truth.height - 1) / 2.0);
    for (float& d : guess.distortion)
        d = 0.0f;
    const double angle = 2.0 * M_PI * unit(random);
    const Eigen::Vector3d position(3.0 * std::cos(angle), 3.0 * std::sin(angle), 2.0);
    const Eigen::Vector3d z = (Eigen::Vector3d(0.0, 0.0, 1.0) - position).normalized();
    const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ()).normalized();
    const Eigen::Vector3d y = z.cross(x);
    float pose[16] = {0};
    for (int r = 0; r < 3; ++r) {
        pose[0 + r] = static_cast<float>(x[r]);
        pose[4 + r] = static_cast<float>(y[r]);
        pose[8 + r] = static_cast<float>(z[r]);
        pose[12 + r] = static_cast<float>(position[r]);
    }
    pose[15] = 1.0f;
    guess.SetWorldFromCamera(pose);
    return guess;
}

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

bool OnOneLine(const std::vector<Eigen::Vector3d>& points)
{
    double spread = 0.0;
    for (size_t i = 2; i < points.size(); ++i)
        for (size_t j = 1; j < i; ++j)
            for (size_t k = 0; k < j; ++k)
                spread = std::max(spread, (points[j] - points[k]).cross(points[i] - points[k]).norm());
    return spread < 1e-6;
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
    std::vector<std::string> args(argv + 1, argv + argc);
    bool guess = false;
    unsigned long guessSeed = 0;
    if (args.size() == 4 && args[0] == "--guess") {
        char* end = nullptr;
        guessSeed = std::strtoul(args[1].c_str(), &end, 10);
        if (args[1].empty() || *end != '\0') {
            std::cerr << "vlx-simrig: --guess needs a whole number as seed\n" << kUsage;
            return 2;
        }
        guess = true;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string xmlPath = args[0];
    const boost::filesystem::path folder = args[1];

    Kestrix::PluginNode settings;
    if (!FindSettings(xmlPath, settings))
        return 1;
    std::vector<Kestrix::SimCamera> cameras;
    std::vector<Kestrix::SimBody> targets;
    try {
        // The whole configuration is checked, so a file the plug-in would refuse fails here too.
        const Kestrix::SimSettings parsed = Kestrix::SimSettings::FromSettings(settings);
        cameras = parsed.rig->Cameras();
        for (const Kestrix::SimBody& body : parsed.scene->Bodies()) {
            if (body.loose)
                continue;
            // A calibration wand's markers lie on one line: it has no orientation to track.
            if (OnOneLine(body.points)) {
                std::cout << "Not a target: " << body.name << " (its markers lie on one line)\n";
                continue;
            }
            targets.push_back(body);
        }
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

    std::mt19937_64 random(guessSeed);
    for (const Kestrix::SimCamera& camera : cameras) {
        const std::string path = (folder / ("corvel_" + camera.name + ".cam")).string();
        CameraModel::Write(path, guess ? WrongGuess(camera.model, random) : camera.model);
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
