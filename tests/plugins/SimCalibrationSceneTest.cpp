// The simulated rig's calibration scene: a wand waved through the volume, then an L-frame on
// the floor, and the wrong starting calibration that vlx-simrig writes with --guess.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <Poco/Process.h>

#include "acquisition/CameraModel.h"
#include "acquisition/IPlugin.h"
#include "plugins/simcamera/SimMotion.h"
#include "plugins/simcamera/SimScene.h"
#include "plugins/simcamera/SimValueParser.h"
#include "tests/plugins/SimRigFixture.h"

namespace {

// Builds a settings node with text values only and no children. If a key occurs twice, the later
// text replaces the earlier one.
Kestrix::PluginNode Node(const std::vector<std::pair<std::string, std::string>>& values)
{
    Kestrix::PluginNode node;
    for (const auto& v : values)
        node.values[v.first].text = v.second;
    return node;
}

} // namespace

TEST(SimWandMotion, SweepsTheWholeBoxSmoothlyAndPointsEveryWay)
{
    const Kestrix::PluginNode node =
        Node({{"type", "wand"}, {"centre", "0 0 1"}, {"amplitude", "0.8 0.8 0.5"}, {"seed", "7"}});
    const Kestrix::SimMotion motion = Kestrix::SimMotion::FromSettings(&node, "wand");
    // The limits start inverted, low at 1e9 and high at -1e9, so the first sample replaces both.
    Eigen::Vector3d low = Eigen::Vector3d::Constant(1e9), high = -low;
    std::set<int> octants;
    std::set<int> directions;  // heading sector x tilt band of the bar's axis
    double fastest = 0.0, fastestTurn = 0.0;
    Eigen::Isometry3d previous = motion.WorldFromModel(0.0);
    const double step = 0.01;
    for (double t = step; t < 60.0; t += step) {
        const Eigen::Isometry3d pose = motion.WorldFromModel(t);
        const Eigen::Vector3d p = pose.translation();
        low = low.cwiseMin(p);
        high = high.cwiseMax(p);
        const Eigen::Vector3d offset = p - Eigen::Vector3d(0, 0, 1);
        // Each sign relative to the box centre gives one bit, so the octants number 0 to 7. An
        // offset of (+, -, +) gives 1 + 0 + 4 = 5.
        octants.insert((offset.x() > 0) + 2 * (offset.y() > 0) + 4 * (offset.z() > 0));
        // The first column of the rotation is the model's x axis in world coordinates.
        const Eigen::Vector3d axis = pose.linear().col(0);
        const double heading = std::atan2(axis.y(), axis.x());
        // Shifts the heading from -pi..pi to 0..2 pi and cuts it into eight sectors of 45 degrees.
        // A heading of 0 gives sector 4; a heading of exactly pi gives 8, which the modulo folds
        // back to 0.
        const int sector = static_cast<int>(std::floor((heading + M_PI) / (M_PI / 4))) % 8;
        // The axis has unit length, so 0.5 is the sine of 30 degrees: band 2 points up more
        // steeply than that, band 0 down, and band 1 lies between.
        const int band = axis.z() > 0.5 ? 2 : (axis.z() < -0.5 ? 0 : 1);
        // Unique for each pair, from 0 to 23: sector 4 with band 1 gives 13.
        directions.insert(sector * 3 + band);
        fastest = std::max(fastest, (p - previous.translation()).norm() / step);
        // The transposed previous rotation times the current one is the turn made within this
        // step. A turn of 0.04 rad in 0.01 s is 4 rad/s, the limit checked below.
        fastestTurn = std::max(fastestTurn, Eigen::AngleAxisd(previous.linear().transpose() * pose.linear()).angle() / step);
        // Has to stay after both rate calculations, or they would compare the pose with itself.
        previous = pose;
    }
    for (int i = 0; i < 3; ++i) {
        // These repeat the motion's settings per axis and must change with them. For z the path
        // may span 0.5 to 1.5 and must go above 1.425 and below 0.575.
        const double amplitude = i == 2 ? 0.5 : 0.8;
        const double centre = i == 2 ? 1.0 : 0.0;
        SCOPED_TRACE(i);
        EXPECT_LE(high[i], centre + amplitude + 1e-9);
        EXPECT_GE(low[i], centre - amplitude - 1e-9);
        // Reaches near the walls of its box on both sides.
        EXPECT_GT(high[i], centre + 0.85 * amplitude);
        EXPECT_LT(low[i], centre - 0.85 * amplitude);
    }
    EXPECT_EQ(octants.size(), 8u);
    // Eight sectors times three bands: the bar has to take every heading at every tilt.
    EXPECT_EQ(directions.size(), 24u);
    // A hand's pace: below 3 m/s and 4 rad/s, but moving.
    EXPECT_LT(fastest, 3.0);
    EXPECT_GT(fastest, 0.5);
    EXPECT_LT(fastestTurn, 4.0);

    // Another seed is another path.
    const Kestrix::PluginNode other =
        Node({{"type", "wand"}, {"centre", "0 0 1"}, {"amplitude", "0.8 0.8 0.5"}, {"seed", "8"}});
    EXPECT_GT((Kestrix::SimMotion::FromSettings(&other, "wand").WorldFromModel(10.0).translation() -
               motion.WorldFromModel(10.0).translation())
                  .norm(),
              0.01);
}

TEST(SimScene, VisibleWindowsAndHiddenMarkersAreCheckedAndKept)
{
    struct Case {
        const char* name;
        const char* visible;
        const char* hidden;
        bool ok;
    };
    const Case cases[] = {
        {"window", "2 5", "", true},
        {"open end", "3", "1", true},
        {"end before start", "5 2", "", false},
        {"negative start", "-1 2", "", false},
        {"three numbers", "1 2 3", "", false},
        {"index beyond the points", "", "3", false},
        {"fractional index", "", "0.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three points make 0 to 2 the valid indices, so the case with index 3 is the first one
        // beyond the end.
        Kestrix::PluginNode target = Node({{"name", "Bar"}, {"points", "0 0 0; 0.1 0 0; 0.3 0 0"}});
        // An empty string in the table means that the setting is left out, not that it is present
        // and empty.
        if (*c.visible)
            target.values["visible"].text = c.visible;
        if (*c.hidden)
            target.values["hidden"].text = c.hidden;
        Kestrix::PluginNode settings;
        settings.children["target"].push_back(target);
        if (!c.ok) {
            EXPECT_THROW(Kestrix::SimScene::FromSettings(settings), Kestrix::SimSettingsError);
            continue;
        }
        const Kestrix::SimScene scene = Kestrix::SimScene::FromSettings(settings);
        const Kestrix::SimBody& body = scene.Bodies().at(0);
        // Converting to std::string compares the characters; comparing the bare pointers would
        // not.
        if (std::string(c.name) == "window") {
            EXPECT_FALSE(body.VisibleAt(1.99));
            // The window includes its start and excludes its end, so two windows that meet at one
            // time never overlap.
            EXPECT_TRUE(body.VisibleAt(2.0));
            EXPECT_FALSE(body.VisibleAt(5.0));
        } else {
            // Only the open end case gets here, as it is the other row marked ok. It has a start
            // of 3 and hides the middle point.
            EXPECT_FALSE(body.VisibleAt(2.9));
            EXPECT_TRUE(body.VisibleAt(1e6));
            EXPECT_TRUE(body.Hidden(1));
            EXPECT_FALSE(body.Hidden(0));
            EXPECT_FALSE(body.Hidden(2));
        }
    }
}

class SimCalibrationScene : public SimRigFixture {};

TEST_F(SimCalibrationScene, ShowsTheWandFirstAndThenTheLFrameOnly)
{
    // Ten seconds of wand, then the L-frame.
    std::string xml = ReadText(std::string(VLX_BIN_DIR) + "/sim-calib.xml");
    const std::string wandWindow = "<visible>0 60</visible>", frameWindow = "<visible>60</visible>";
    // The windows must be found first, because replace throws when given npos as its position.
    ASSERT_NE(xml.find(wandWindow), std::string::npos);
    ASSERT_NE(xml.find(frameWindow), std::string::npos);
    xml.replace(xml.find(wandWindow), wandWindow.size(), "<visible>0 10</visible>");
    xml.replace(xml.find(frameWindow), frameWindow.size(), "<visible>10</visible>");
    const std::string token = "$XML_PATH", settings = "<settings>";
    xml.replace(xml.find(token), token.size(), VLX_BIN_DIR);
    xml.insert(xml.find(settings) + settings.size(), "<pacing>free</pacing><noise>0</noise>");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Load reads it.
    std::ofstream(Path("calib.xml")) << xml;
    Load(Path("calib.xml"));
    ASSERT_EQ(plugin->GetCameraCount(), 4);
    EXPECT_EQ(plugin->GetFramerate(), 100.0);

    int wandFrames = 0, frameFrames = 0, laterFrames = 0;
    // At 100 frames per second this is 11 seconds: ten with the wand and about one with the
    // L-frame.
    for (int i = 0; i < 1100; ++i) {
        ASSERT_TRUE(plugin->HasNewFrame());
        Kestrix::FrameMap map;
        plugin->GetFrames(map);
        // The first camera's timestamp stands for the whole set of frames.
        const double t = map.begin()->second.timestamp;
        int threes = 0;
        for (const auto& entry : map) {
            EXPECT_LE(entry.second.blobs.size(), 3u);
            // Counts the cameras that see all three markers in this frame, 0 to 4.
            threes += entry.second.blobs.size() == 3;
            if (t >= 10.0 && entry.second.blobs.size() == 3) {
                // The L-frame's corner is a right angle: its three blobs are not on one line.
                const auto& b = entry.second.blobs;
                const Eigen::Vector2d u(b[1].x - b[0].x, b[1].y - b[0].y), v(b[2].x - b[0].x, b[2].y - b[0].y);
                // The cross product divided by both lengths is the sine of the angle between the
                // two sides. Perspective distorts the right angle, so the check only asks for more
                // than about 3 degrees off a line.
                EXPECT_GT(std::fabs(u.x() * v.y() - u.y() * v.x()) / (u.norm() * v.norm()), 0.05);
            }
        }
        if (t < 10.0) {
            // Adds up camera views, up to four per frame, whereas frameFrames below counts whole
            // frames in which all four cameras see three blobs. The wand therefore needs more than
            // 2400 of about 4000 views.
            wandFrames += threes;
        } else {
            frameFrames += threes == 4;
            ++laterFrames;
        }
    }
    // The wand leaves the picture of a camera now and then; the L-frame never.
    EXPECT_GT(wandFrames, 4 * 1000 * 6 / 10);
    EXPECT_EQ(frameFrames, laterFrames);
    // Keeps the equality above from passing with zero on both sides.
    EXPECT_GT(laterFrames, 90);
}

TEST_F(SimCalibrationScene, GuessedCalibrationFilesStartFromARingWithoutDistortion)
{
    const std::string xml = WriteScene("", "calib.xml", "sim-calib.xml");
    ASSERT_EQ(RunSimrig(xml, Path("truth")), 0);
    Poco::ProcessHandle guess =
        Poco::Process::launch(std::string(VLX_BIN_DIR) + "/vlx-simrig", {"--guess", "3", xml, Path("guess")});
    // The files are complete only once the process has ended, so this wait has to come before they
    // are read.
    ASSERT_EQ(guess.wait(), 0);
    Poco::ProcessHandle bad =
        Poco::Process::launch(std::string(VLX_BIN_DIR) + "/vlx-simrig", {"--guess", "x3", xml, Path("bad")});
    // An argument that is not a number has to end with exit code 2.
    EXPECT_EQ(bad.wait(), 2);

    // Equal values collapse in a set, so a final size of four means that no two cameras share a
    // guessed focal length.
    std::set<float> focalLengths;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "corvel_sim" + std::to_string(i) + ".cam";
        CameraModel truth, start;
        ASSERT_EQ(CameraModel::Read(Path("truth/" + name), truth), 1);
        ASSERT_EQ(CameraModel::Read(Path("guess/" + name), start), 1);
        EXPECT_EQ(start.width, truth.width);
        EXPECT_EQ(start.pixelSize, truth.pixelSize);
        EXPECT_LE(std::fabs(start.focalLength / truth.focalLength - 1.0), 0.05);
        focalLengths.insert(start.focalLength);
        // Pixel centres count from 0, so a picture 640 wide has its middle at 319.5.
        EXPECT_FLOAT_EQ(start.principalX, (truth.width - 1) / 2.0f);
        EXPECT_FLOAT_EQ(start.principalY, (truth.height - 1) / 2.0f);
        for (float d : start.distortion)
            EXPECT_EQ(d, 0.0f);
        // The matrix is stored column by column: entries 12 to 14 hold the position and 8 to 10
        // the viewing axis.
        const Eigen::Vector3d position(start.worldFromCamera[12], start.worldFromCamera[13], start.worldFromCamera[14]);
        // Only the horizontal distance from the z axis is checked, which puts each camera on a
        // ring of radius 3 at any height.
        EXPECT_NEAR(position.head<2>().norm(), 3.0, 1e-4);
        const Eigen::Vector3d axis(start.worldFromCamera[8], start.worldFromCamera[9], start.worldFromCamera[10]);
        // A dot product of 1 between unit vectors means that the camera looks straight at (0, 0,
        // 1); the tolerance allows about a quarter of a degree.
        EXPECT_NEAR(axis.dot((Eigen::Vector3d(0, 0, 1) - position).normalized()), 1.0, 1e-5);
    }
    EXPECT_EQ(focalLengths.size(), 4u);
}
