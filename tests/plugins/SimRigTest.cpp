// The simulated rig against its own calibration files and ground truth: what vlx-simrig
// writes must describe the cameras exactly, and the truth file must say where the markers are.
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "acquisition/CameraModel.h"
#include "service/ModelStore.h"
#include "tests/plugins/SimRigFixture.h"

namespace {

// Checks that the calibration files from vlx-simrig, the plug-in's blobs and its truth file all
// describe the same geometry. Record gathers the material: one camera model per name, the fetched
// frame sets keyed by timestamp, and the parsed truth rows, where names and models share an index.
// The triangulation tests project a true marker to find its blob in each camera, remove the lens
// distortion from that blob with Undistort, and compare the point from Triangulate with the truth.
// Two tests work without Record and look at where the truth goes and at the tool's exit codes and
// output folder.
struct TruthRow {
    double t = 0.0;
    std::string kind;
    std::string name;
    // What follows the name: 16 matrix elements by rows in a pose row, or the marker index and
    // then x, y, z in a marker row.
    std::vector<double> values;
};

// Splits at every comma and knows no quoting, so it relies on names without commas. An empty line
// gives no fields, and an empty field after a final comma is dropped.
std::vector<std::string> SplitCsv(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ','))
        fields.push_back(field);
    return fields;
}

// Observed pixel -> undistorted pixel: the calibration's map, then fixed-point steps on its
// forward lens model so the result does not depend on the map's interpolation.
Eigen::Vector2d Undistort(const CameraModel& model, float x, float y)
{
    float ux = x, uy = y;
    model.UndistortBlob(x, y, ux, uy);
    // Each pass distorts the current estimate and moves it by the remaining error: if it lands 0.3
    // pixels too far right, ux goes down by 0.3. This settles as long as the distortion changes
    // slowly from pixel to pixel.
    for (int i = 0; i < 8; ++i) {
        float dx, dy;
        model.DistortPixel(ux, uy, dx, dy);
        ux += x - dx;
        uy += y - dy;
    }
    return Eigen::Vector2d(ux, uy);
}

// Linear (DLT) triangulation from normalised image points and cameraFromWorld matrices.
Eigen::Vector3d Triangulate(const std::vector<const CameraModel*>& models, const std::vector<Eigen::Vector2d>& pixels)
{
    // Each camera contributes two equations for the four homogeneous coordinates, so at least two
    // cameras are needed. The callers assert that before calling.
    Eigen::MatrixXd a(2 * models.size(), 4);
    for (size_t i = 0; i < models.size(); ++i) {
        const CameraModel& m = *models[i];
        Eigen::Matrix<double, 3, 4> p;
        // The pose array is stored by columns, so row r, column c is element c * 4 + r and the
        // translation sits at 12, 13 and 14. The intrinsics below are also read by columns, which
        // puts the image centre at 6 and 7.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                p(r, c) = m.cameraFromWorld[c * 4 + r];
        double fx = m.intrinsic[0], fy = m.intrinsic[4], cx = m.intrinsic[6], cy = m.intrinsic[7];
        double x = (pixels[i].x() - cx) / fx;
        double y = (pixels[i].y() - cy) / fy;
        // From x = (p0 . X) / (p2 . X) follows x * (p2 . X) - (p0 . X) = 0, which is linear in X.
        // The next row does the same for y.
        a.row(2 * i) = x * p.row(2) - p.row(0);
        a.row(2 * i + 1) = y * p.row(2) - p.row(1);
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeFullV);
    // Singular values come in falling order, so the last column of V belongs to the smallest one
    // and is the unit vector that best solves a * h = 0. Dividing by its fourth element then
    // removes the arbitrary scale.
    Eigen::Vector4d h = svd.matrixV().col(3);
    return h.head<3>() / h[3];
}

} // namespace

class SimRig : public SimRigFixture {
protected:
    // Loads the rig, fetches `frames` free-running frame sets and reads the truth file back.
    void Record(const std::string& xml, int frames)
    {
        // A failed assertion in here only leaves Record, not the test. Callers therefore wrap the
        // call in ASSERT_NO_FATAL_FAILURE so as not to go on with half-filled members.
        Load(xml);
        ASSERT_EQ(RunSimrig(xml, Path("data")), 0);
        for (int i = 0; i < plugin->GetCameraCount(); ++i) {
            std::string name;
            ASSERT_EQ(plugin->GetCameraName(i, name), 0);
            names.push_back(name);
            CameraModel model;
            // Success is 1 here, whereas the plug-in calls and the tool report it as 0.
            ASSERT_EQ(CameraModel::Read(Path("data/corvel_" + name + ".cam"), model), 1);
            // Built before the model is stored, because Undistort later starts from this map.
            model.BuildUndistortionMap();
            models.push_back(model);
        }
        for (int i = 0; i < frames; ++i) {
            ASSERT_TRUE(plugin->HasNewFrame());
            Kestrix::FrameMap map;
            plugin->GetFrames(map);
            ASSERT_EQ(map.size(), names.size());
            // The stamp is the key by which truth rows find their frame set. Two sets with the
            // same stamp would collapse into one entry.
            frameSets[map.begin()->second.timestamp] = map;
        }
        // The header is taken off first, so the loop below sees data rows only.
        std::ifstream in(Path("truth.csv"));
        ASSERT_TRUE(std::getline(in, header));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f = SplitCsv(line);
            ASSERT_GE(f.size(), 3u) << line;
            TruthRow row;
            row.t = std::strtod(f[0].c_str(), nullptr);
            row.kind = f[1];
            row.name = f[2];
            for (size_t k = 3; k < f.size(); ++k)
                row.values.push_back(std::strtod(f[k].c_str(), nullptr));
            rows.push_back(row);
        }
    }

    // Record appends to these members and does not clear them, so it is meant to run once per
    // test.
    std::vector<std::string> names;
    std::vector<CameraModel> models;
    std::map<double, Kestrix::FrameMap> frameSets;
    std::string header;
    std::vector<TruthRow> rows;
};

TEST_F(SimRig, ZeroNoiseBlobsTriangulateToTheTruthWithinAHundredthOfAMillimetre)
{
    std::string xml = WriteScene("<pacing>free</pacing><noise>0</noise><truthFile>" + Path("truth.csv") +
                                 "</truthFile>");
    ASSERT_NO_FATAL_FAILURE(Record(xml, 120));

    int markers = 0;
    double worst = 0.0;
    for (const TruthRow& row : rows) {
        if (row.kind != "marker")
            continue;
        ASSERT_EQ(row.values.size(), 4u);
        // An exact lookup on a double: it works only if the stamp printed in the truth file reads
        // back as the very value that GetFrames handed out.
        auto set = frameSets.find(row.t);
        ASSERT_NE(set, frameSets.end()) << "truth timestamp " << row.t << " was never handed out";
        Eigen::Vector3d truth(row.values[1], row.values[2], row.values[3]);
        std::vector<const CameraModel*> seeing;
        std::vector<Eigen::Vector2d> pixels;
        for (size_t c = 0; c < models.size(); ++c) {
            // The truth only picks which blob is this marker's; the position comes from the blob.
            float world[3] = {float(truth.x()), float(truth.y()), float(truth.z())};
            float expected[2];
            if (!models[c].Project(world, expected))
                continue;
            const Kestrix::BlobRecord* nearest = nullptr;
            // Also serves as the search radius: a blob half a pixel or more from the projection is
            // never taken, and the camera then counts as not seeing the marker.
            double best = 0.5;
            for (const Kestrix::BlobRecord& blob : set->second.at(names[c]).blobs) {
                double d = std::hypot(blob.x - expected[0], blob.y - expected[1]);
                if (d < best) {
                    best = d;
                    nearest = &blob;
                }
            }
            if (!nearest)
                continue;
            seeing.push_back(&models[c]);
            // Uses the blob's own pixel, not the projected one; otherwise the test would only
            // compare the truth with itself.
            pixels.push_back(Undistort(models[c], nearest->x, nearest->y));
        }
        ASSERT_GE(seeing.size(), 2u) << row.name << " " << row.values[0] << " at " << row.t;
        double error = (Triangulate(seeing, pixels) - truth).norm();
        worst = std::max(worst, error);
        EXPECT_LT(error, 1e-5) << row.name << " " << row.values[0] << " at " << row.t;
        ++markers;
    }
    // 3 targets with 15 markers and 3 loose markers, nearly all seen by two cameras or more.
    EXPECT_GT(markers, 120 * 15);
    std::ostringstream figure;
    figure << worst;
    // Puts the largest error into the test report, so the remaining margin can be read even when
    // the test passes.
    RecordProperty("worstErrorMetres", figure.str());
}

TEST_F(SimRig, TruthFileHoldsPosesAndMarkersOfEveryFrameInItsFormat)
{
    std::string xml = WriteScene("<pacing>free</pacing><noise>0</noise><truthFile>" + Path("truth.csv") +
                                 "</truthFile>");
    ASSERT_NO_FATAL_FAILURE(Record(xml, 10));
    EXPECT_EQ(header, "timestamp,kind,name,values");

    // RunSimrig wrote this database during Record. Its models supply the marker positions that the
    // poses are applied to below.
    Kestrix::ModelStore store;
    store.Open(Path("data/models.db"));
    ASSERT_EQ(store.ListNames(), (std::vector<std::string>{"TargetA", "TargetB", "TargetC"}));

    std::map<double, std::map<std::string, Eigen::Matrix4d>> poses;
    std::map<double, int> markerRows;
    for (const TruthRow& row : rows) {
        ASSERT_TRUE(frameSets.count(row.t)) << row.t;
        if (row.kind == "pose") {
            ASSERT_EQ(row.values.size(), 16u);
            Eigen::Matrix4d m;
            // The values run by rows: k = 7 goes to row 1, column 3, the y translation.
            for (int k = 0; k < 16; ++k)
                m(k / 4, k % 4) = row.values[k];
            EXPECT_TRUE(m.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1)));
            // A rotation times its transpose is the identity. The tolerance leaves room for the
            // digits lost in the text file.
            EXPECT_LT((m.topLeftCorner<3, 3>() * m.topLeftCorner<3, 3>().transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-6);
            poses[row.t][row.name] = m;
        } else {
            ASSERT_EQ(row.kind, "marker");
            ASSERT_EQ(row.values.size(), 4u);
            ++markerRows[row.t];
            // Loose markers belong to no target, so there is no model or pose to compare them
            // with; they only count towards the rows of their frame.
            if (row.name == "loose")
                continue;
            // A target's marker is its pose applied to the model point of that index.
            const Kestrix::StoredModel* model = store.Find(row.name);
            ASSERT_NE(model, nullptr) << row.name;
            size_t index = static_cast<size_t>(row.values[0]);
            ASSERT_LT(index, model->points.size());
            // Checked with count because operator[] would silently insert a matrix for a missing
            // name. It also fixes the order in the file: a target's pose row comes before its
            // marker rows.
            ASSERT_TRUE(poses[row.t].count(row.name)) << "marker row before the pose row";
            const auto& p = model->points[index];
            // The fourth coordinate of 1 makes the translation part of the pose take effect.
            Eigen::Vector4d expected = poses[row.t][row.name] * Eigen::Vector4d(p[0], p[1], p[2], 1.0);
            EXPECT_LT((expected.head<3>() - Eigen::Vector3d(row.values[1], row.values[2], row.values[3])).norm(), 1e-6);
        }
    }
    ASSERT_EQ(poses.size(), 10u);
    for (const auto& frame : poses)
        EXPECT_EQ(frame.second.size(), 3u) << "one pose row per target at " << frame.first;
    EXPECT_EQ(markerRows.size(), 10u);
}

TEST_F(SimRig, EnvironmentTruthFileWinsOverTheSetting)
{
    std::string xml = WriteScene("<pacing>free</pacing><truthFile>" + Path("setting.csv") + "</truthFile>");
    // The variable is set only around Load, so the plug-in must have taken its value by the time
    // Load returns. Removing it at once keeps it from reaching later tests in the same process.
    setenv("VLX_SIM_TRUTH", Path("env.csv").c_str(), 1);
    Load(xml);
    unsetenv("VLX_SIM_TRUTH");
    ASSERT_TRUE(plugin->HasNewFrame());
    Kestrix::FrameMap map;
    plugin->GetFrames(map);
    // Flushed with the frame: readable while the plug-in is still loaded.
    std::string text = ReadText(Path("env.csv"));
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // text begins with the header line.
    EXPECT_EQ(text.rfind("timestamp,kind,name,values\n", 0), 0u);
    EXPECT_NE(text.find(",pose,TargetA,"), std::string::npos);
    // The overridden file must not even be created, not merely stay empty.
    EXPECT_FALSE(boost::filesystem::exists(Path("setting.csv")));
}

TEST_F(SimRig, FisheyeAndExplicitPosesAreDescribedByTheirCalibrationFiles)
{
    // Two explicitly placed fisheye cameras and one radial-tangential camera with its own lens.
    std::string cameras =
        "<cameras><width>800</width><height>600</height><focalLength>2.8</focalLength><pixelSize>0.006</pixelSize>"
        "<lens>fisheye</lens><distortion>0.05 -0.01 0.002 -0.0005</distortion>"
        "<camera><name>left</name><position>-1.5 -2.5 1.8</position><lookAt>0 0 1</lookAt></camera>"
        "<camera><name>right</name><position>1.5 -2.5 1.8</position><lookAt>0 0 1</lookAt></camera>"
        "<camera><name>top</name><pose>1 0 0 0.2  0 -1 0 0.1  0 0 -1 3.5  0 0 0 1</pose><lens>radtan</lens>"
        "<focalLength>4.0</focalLength><distortion>-0.2 0.05 0.001 0.0005</distortion></camera></cameras>";
    // The camera block goes in front of the scene's own settings and so takes precedence. In it,
    // the camera named top replaces the shared lens, focal length and distortion with its own.
    std::string xml = WriteScene("<pacing>free</pacing><noise>0</noise><truthFile>" + Path("truth.csv") +
                                 "</truthFile>" + cameras);
    ASSERT_NO_FATAL_FAILURE(Record(xml, 40));
    // Cameras keep the order of their elements, so index 0 is a fisheye camera and index 2 the one
    // with the radtan lens, as the next two checks expect.
    ASSERT_EQ(names, (std::vector<std::string>{"left", "right", "top"}));
    EXPECT_EQ(models[0].fisheye, 1);
    EXPECT_EQ(models[2].fisheye, 0);
    int checked = 0;
    for (const TruthRow& row : rows) {
        if (row.kind != "marker")
            continue;
        Eigen::Vector3d truth(row.values[1], row.values[2], row.values[3]);
        std::vector<const CameraModel*> seeing;
        std::vector<Eigen::Vector2d> pixels;
        for (size_t c = 0; c < models.size(); ++c) {
            float world[3] = {float(truth.x()), float(truth.y()), float(truth.z())};
            float expected[2];
            if (!models[c].Project(world, expected))
                continue;
            // Takes the first blob within a hundredth of a pixel instead of searching for the
            // nearest. Without noise a correct calibration file predicts the blob that closely, so
            // a wrong lens model would leave too few cameras.
            for (const Kestrix::BlobRecord& blob : frameSets.at(row.t).at(names[c]).blobs)
                if (std::hypot(blob.x - expected[0], blob.y - expected[1]) < 0.01) {
                    seeing.push_back(&models[c]);
                    pixels.push_back(Undistort(models[c], blob.x, blob.y));
                    break;
                }
        }
        ASSERT_GE(seeing.size(), 2u);
        EXPECT_LT((Triangulate(seeing, pixels) - truth).norm(), 1e-5);
        ++checked;
    }
    EXPECT_GT(checked, 40 * 10);
}

TEST_F(SimRig, SimrigRejectsAConfigurationWithoutTheRigAndCreatesMissingFolders)
{
    std::string other = Path("other.xml");
    std::ofstream(other) << "<grabber><plugin><path>x.so</path><classes><instance><name>Vendor</name>"
                            "<settings><a>1</a></settings></instance></classes></plugin></grabber>";
    // Three different failures share exit code 1: a configuration whose only instance is another
    // plug-in, a file that does not exist, and a rig whose noise setting cannot be read.
    EXPECT_EQ(RunSimrig(other, Path("out")), 1);
    EXPECT_EQ(RunSimrig(Path("missing.xml"), Path("out")), 1);
    std::string bad = WriteScene("<noise>lots</noise>", "bad.xml");
    EXPECT_EQ(RunSimrig(bad, Path("out")), 1);

    std::string xml = WriteScene("", "good.xml");
    // None of the three nested folders exists yet, so the tool has to create the whole chain.
    ASSERT_EQ(RunSimrig(xml, Path("a/b/c")), 0);
    EXPECT_TRUE(boost::filesystem::exists(Path("a/b/c/corvel_sim3.cam")));
    std::string firstUuid;
    {
        // The first store is closed before the tool runs again on the same database. The uuid is
        // kept as a string so that it outlives this scope.
        Kestrix::ModelStore first;
        first.Open(Path("a/b/c/models.db"));
        ASSERT_NE(first.Find("TargetA"), nullptr);
        firstUuid = first.Find("TargetA")->uuid;
        first.Close();
    }
    // The text form of a uuid: 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(firstUuid.size(), 36u);
    // A second run replaces the models instead of failing on their names, and keeps their uuids.
    ASSERT_EQ(RunSimrig(xml, Path("a/b/c")), 0);
    Kestrix::ModelStore store;
    store.Open(Path("a/b/c/models.db"));
    // Models added a second time would give six names here, not three.
    EXPECT_EQ(store.ListNames().size(), 3u);
    const Kestrix::StoredModel* a = store.Find("TargetA");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->uuid, firstUuid);
    EXPECT_TRUE(a->status);
    // Four points make the indices 0 and 1 used below valid. Their coordinates differ by 0.073,
    // 0.016 and -0.025, so the expected edge is the root of 0.00621, about 0.0788.
    ASSERT_EQ(a->points.size(), 4u);
    // Edges are the marker distances.
    EXPECT_NEAR(a->Edge(0, 1), std::hypot(0.0663 + 0.0067, -0.0250 + 0.0410, -0.0185 - 0.0065), 1e-6);
}
