// MakeFuzzSeeds OUT RIG-FOLDER...: writes the seed corpus of every fuzz target into OUT/<target>/
// from data folders that vlx-simrig prepared, with the project's own writers (the model
// database, calibration files, the JSON model text, the settings file, the reference file and
// the JSON builders of the request bodies).

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "acquisition/CameraModel.h"
#include "acquisition/ReferenceFrame.h"
#include "acquisition/SettingsStore.h"
#include "rest/ExtensionJson.h"
#include "rest/JsonBuilders.h"
#include "service/ModelDatabase.h"
#include "service/ModelJson.h"
#include "service/ModelStore.h"

namespace fs = boost::filesystem;

namespace {

// Creates the target's folder on first use. Binary mode keeps the bytes exactly as the writer made
// them, and a seed of the same name is replaced.
void Put(const fs::path& folder, const std::string& name, const std::string& bytes)
{
    fs::create_directories(folder);
    std::ofstream((folder / name).string(), std::ios::binary | std::ios::trunc) << bytes;
}

std::string Json(const Poco::JSON::Object::Ptr& object)
{
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// A camera pose, row by row, as the reference file and the reference bodies hold matrices.
Kestrix::Matrix4x4f RowMajor(const CameraModel& model)
{
    Kestrix::Matrix4x4f m{};
    // The model holds its pose column by column, so row and column swap places in the index: for r
    // = 0, c = 3, element 12 of the model goes to element 3 of the result.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[r * 4 + c] = model.worldFromCamera[c * 4 + r];
    return m;
}

// Gets the settings text by way of a real file: the store saves into `scratch`, which must exist
// by then, and the file is read back as bytes.
void SettingsSeeds(const fs::path& out, const fs::path& scratch)
{
    const std::string path = (scratch / "server.cfg").string();
    Kestrix::SettingsStore store;
    // Load comes before the setters and names the file, as Save takes no path.
    store.Load(path);
    store.SetBlobDetectionMethod(0);
    store.SetStereoEpiError(8.704f);
    store.SetFrameToFrameDistance(0.004f);
    store.SetMaximumMismatch(0.003f);
    store.SetModelpointsToMatch(5);
    store.SetMaximumBlobs(200);
    store.SetPositionFilter(0.79);
    store.SetOrientationFilter(0.84);
    store.SetExposure(0.016f);
    store.SetTriggerFrequency(60.0f);
    store.Save();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    Put(out / "ConfigFileFuzzer", "server.cfg", content.str());
}

// Writes the seeds of one rig folder. The folder's name leads the names of seeds that depend on
// the rig, so that several rigs can share OUT; seeds without it have the same content for every
// rig and simply overwrite each other.
void RigSeeds(const fs::path& out, const fs::path& rig)
{
    const std::string tag = rig.filename().string();
    Kestrix::ModelMap models;
    // Without a model database the folder gives no seeds at all, not even from its calibrations;
    // main goes on with the next folder.
    if (!Kestrix::ModelDatabase::Load((rig / "models.db").string(), models)) {
        std::cerr << "MakeFuzzSeeds: no models.db in " << rig << "\n";
        return;
    }
    // Encoded afresh from the loaded models instead of copied, so the seed has the form the
    // current writer produces.
    Put(out / "ModelDatabaseFuzzer", tag + "-models.db", Kestrix::ModelDatabase::Encode(models));
    for (const auto& entry : models) {
        // One model feeds two targets: its JSON model text, and three request bodies holding the
        // full model, its name with the id, and its name with the status.
        const Kestrix::ModelData data = Kestrix::ModelStore::ToModelData(entry.second);
        Put(out / "ModelJsonFuzzer", tag + "-" + entry.first + ".json", Kestrix::ModelJson::Write(data));
        Put(out / "RequestBodyFuzzer", tag + "-" + entry.first + ".json", Json(Kestrix::JsonBuilders::BuildModelData(data)));
        Poco::JSON::Object::Ptr id = new Poco::JSON::Object, idInner = new Poco::JSON::Object;
        idInner->set("name", data.name);
        idInner->set("id", data.id);
        id->set("TargetID", idInner);
        Put(out / "RequestBodyFuzzer", tag + "-" + entry.first + "-id.json", Json(id));
        Poco::JSON::Object::Ptr status = new Poco::JSON::Object, statusInner = new Poco::JSON::Object;
        statusInner->set("name", data.name);
        // The comparison makes this a JSON boolean: any status other than 0 is written as true.
        statusInner->set("status", data.status != 0);
        status->set("ModelStatus", statusInner);
        Put(out / "RequestBodyFuzzer", tag + "-" + entry.first + "-status.json", Json(status));
    }

    Put(out / "ReferenceFrameFuzzer", "identity.ref", ReferenceFrame::Format(ReferenceFrame::Identity()));
    Poco::JSON::Array::Ptr cameraPoses = new Poco::JSON::Array();
    // Directory order is unspecified, so which two poses end up in `cameraPoses` can differ
    // between machines.
    for (const auto& file : fs::directory_iterator(rig)) {
        const std::string name = file.path().filename().string();
        if (file.path().extension() != ".cam")
            continue;
        CameraModel model;
        // A calibration that cannot be read is skipped and the remaining ones still give seeds.
        if (!CameraModel::Read(file.path().string(), model))
            continue;
        Put(out / "CameraModelFuzzer", tag + "-" + name, CameraModel::Text(model));
        // The poses are rigid transforms: references and request matrices of realistic values.
        const Kestrix::Matrix4x4f pose = RowMajor(model);
        // The reference has its own array type, so the elements are copied one by one; both hold
        // the matrix row by row.
        ReferenceFrame::Matrix44 reference;
        std::copy(pose.begin(), pose.end(), reference.begin());
        Put(out / "ReferenceFrameFuzzer", tag + "-" + name + ".ref", ReferenceFrame::Format(reference));
        Put(out / "RequestBodyFuzzer", tag + "-" + name + "-reference.json",
            Json(Kestrix::JsonBuilders::BuildNamedMatrix("ReferenceMatrix", pose)));
        Put(out / "RequestBodyFuzzer", tag + "-" + name + "-relative.json",
            Json(Kestrix::JsonBuilders::BuildNamedMatrix("TransformationMatrix", pose)));
        // Two poses are enough for a list body; a rig with fewer readable calibrations gives a
        // shorter or empty array.
        if (cameraPoses->size() < 2)
            cameraPoses->add(Kestrix::JsonBuilders::BuildMatrix(pose));
    }
    // The extension endpoints' bodies, as their replies write them.
    Poco::JSON::Object::Ptr poses = new Poco::JSON::Object();
    // Set after the loop, when the array is complete.
    poses->set("CameraPoses", cameraPoses);
    Put(out / "RequestBodyFuzzer", tag + "-camera-poses.json", Json(poses));
    Put(out / "RequestBodyFuzzer", "tracking-settings.json",
        Json(Kestrix::ExtensionJson::BuildTrackingSettings(Kestrix::TrackingSettings())));
    Put(out / "RequestBodyFuzzer", "camera-settings.json",
        Json(Kestrix::ExtensionJson::BuildCameraSettings(Kestrix::CameraSettings())));
    Put(out / "RequestBodyFuzzer", "target-name.json", R"({"name": "TargetA", "newName": "Wand"})");
    // The file name is the eight characters after the opening brace and quote, which gives
    // Exposure.json, Framerat.json and Position.json. A further body needs a key that differs
    // within those eight.
    for (const char* body : {R"({"Exposure": 0.016})", R"({"Framerate": 60})", R"({"PositionFilter": 0.79})"})
        Put(out / "RequestBodyFuzzer", std::string(body).substr(2, 8) + ".json", body);
}

}  // namespace

// Writes the settings seed once, then the seeds of each rig folder in turn. OUT and at least one
// folder are required, hence three arguments with the program's name.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: MakeFuzzSeeds OUT RIG-FOLDER...\n";
        return 2;
    }
    const fs::path out = argv[1];
    // Each percent sign becomes a random hexadecimal digit, which keeps runs at the same time out
    // of each other's folder.
    const fs::path scratch = fs::temp_directory_path() / fs::unique_path("vlx-seeds-%%%%-%%%%");
    fs::create_directories(scratch);
    SettingsSeeds(out, scratch);
    // Only the settings step uses the scratch folder, so it can go before the rigs are read.
    fs::remove_all(scratch);
    for (int i = 2; i < argc; ++i)
        RigSeeds(out, argv[i]);
    return 0;
}
