/*
 * Builds the simulated cameras from settings and projects points into them. FromSettings reads a
 * shared lens, then either takes each camera from its own node or spaces them evenly on a ring,
 * and both routes end in MakeCamera, which rounds the model and measures the range over which its
 * lens is usable. Observe relies on that stored range to reject points before it accepts a
 * projection. Errors in the settings surface as SimSettingsError while the rig is being built, so
 * a rig that is returned has valid image sizes and unique camera names.
 */
#include "plugins/simcamera/SimRig.h"

#include <cmath>

#include <Eigen/Geometry>

#include "acquisition/IPlugin.h"
#include "plugins/simcamera/SimValueParser.h"

namespace Kestrix {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr long kMaxCameraCount = 32;
constexpr long kMaxImageSide = 8192;

// What "%f" keeps of a value, so a written and re-read calibration gives the same float.
float SixDecimals(double value) { return static_cast<float>(std::round(value * 1e6) / 1e6); }

struct Lens {
    double focalLength = 6.0;
    double pixelSize = 0.0048;
    Eigen::Vector2d scale = Eigen::Vector2d(1.0, 1.0);
    Eigen::Vector2d principal = Eigen::Vector2d(-1.0, -1.0);  // negative: the image centre
    bool fisheye = false;
    double distortion[4] = {0.0, 0.0, 0.0, 0.0};
};

// The lens passed in supplies the defaults and is taken by value, so a camera can override a few
// values without touching the shared lens. A setting that is absent leaves its field as it was.
Lens ReadLens(const PluginNode& node, Lens lens)
{
    using P = SimValueParser;
    lens.focalLength = P::NumberOr(node, "focalLength", lens.focalLength);
    lens.pixelSize = P::NumberOr(node, "pixelSize", lens.pixelSize);
    if (const std::string* text = node.Value("scale")) {
        std::vector<double> v = P::Numbers("scale", *text, 2);
        lens.scale = Eigen::Vector2d(v[0], v[1]);
    }
    if (const std::string* text = node.Value("principal")) {
        std::vector<double> v = P::Numbers("principal", *text, 2);
        lens.principal = Eigen::Vector2d(v[0], v[1]);
    }
    if (const std::string* text = node.Value("lens")) {
        if (*text == "fisheye")
            lens.fisheye = true;
        else if (*text == "radtan")
            lens.fisheye = false;
        else
            throw SimSettingsError("setting \"lens\": expected radtan or fisheye, got \"" + *text + "\"");
    }
    if (const std::string* text = node.Value("distortion")) {
        std::vector<double> v = P::Numbers("distortion", *text, 4);
        for (int i = 0; i < 4; ++i)
            lens.distortion[i] = v[i];
    }
    // Tests the merged result, so inherited values are covered too. Writing each test as a negated
    // > also rejects NaN.
    if (!(lens.focalLength > 0.0) || !(lens.pixelSize > 0.0) || !(lens.scale.x() > 0.0) || !(lens.scale.y() > 0.0))
        throw SimSettingsError("focalLength, pixelSize and scale must be positive");
    return lens;
}

// Camera to tracker rotation for a camera at `position` looking at `target`: z along the
// optical axis, x to the right of the picture, y down it.
Eigen::Matrix3d LookAt(const Eigen::Vector3d& position, const Eigen::Vector3d& target, const Eigen::Vector3d& up)
{
    Eigen::Vector3d z = target - position;
    // Normalising a vector this short would give a meaningless direction.
    if (z.norm() < 1e-9)
        throw SimSettingsError("a camera looks at its own position");
    z.normalize();
    // For a camera looking along +x with z up, x becomes (0, -1, 0), which is to the right, and y
    // below becomes (0, 0, -1), which is down. The cross product vanishes when the view is
    // parallel to up, as for a camera looking straight down with the default up, hence the check.
    Eigen::Vector3d x = z.cross(up);
    if (x.norm() < 1e-9)
        throw SimSettingsError("a camera looks along its up direction");
    x.normalize();
    // Needs no normalising: z and x are perpendicular unit vectors.
    Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d rotation;
    rotation.col(0) = x;
    rotation.col(1) = y;
    rotation.col(2) = z;
    return rotation;
}

// The first radius (normalised units) at which the distorted radius stops growing, searched
// along the image diagonal up to 80 degrees off axis.
float OneToOneRadius(const CameraModel& model)
{
    const double limit = std::tan(80.0 * kPi / 180.0);
    const double step = 1e-3;
    double previous = 0.0;
    // Steps outwards in thousandths and compares each distorted radius with the one before. If
    // growth first fails at r = 1.200, the result is 1.199, the last radius that still grew.
    for (double r = step; r < limit; r += step) {
        float xd, yd;
        float c = static_cast<float>(r / std::sqrt(2.0));
        model.Distort(c, c, xd, yd);
        double rd = std::hypot(xd, yd);
        // The negated form also stops the search at a NaN from the lens model.
        if (!(rd > previous))
            return static_cast<float>(r - step);
        previous = rd;
    }
    // The lens grew all the way, so the search limit, about 5.67, becomes the bound.
    return static_cast<float>(limit);
}

SimCamera MakeCamera(const std::string& name, const Lens& lens, int width, int height,
                     const Eigen::Matrix3d& rotation, const Eigen::Vector3d& position)
{
    SimCamera camera;
    camera.name = name;
    CameraModel& m = camera.model;
    m.width = width;
    m.height = height;
    m.focalLength = SixDecimals(lens.focalLength);
    m.pixelSize = SixDecimals(lens.pixelSize);
    m.scaleX = SixDecimals(lens.scale.x());
    m.scaleY = SixDecimals(lens.scale.y());
    // Pixel centres lie on integer coordinates, so the middle of 1280 columns is 639.5, not 640.
    // Each axis is decided on its own: a negative x with a given y centres only x.
    m.principalX = SixDecimals(lens.principal.x() < 0.0 ? (width - 1) / 2.0 : lens.principal.x());
    m.principalY = SixDecimals(lens.principal.y() < 0.0 ? (height - 1) / 2.0 : lens.principal.y());
    for (int i = 0; i < 4; ++i)
        m.distortion[i] = SixDecimals(lens.distortion[i]);
    m.fisheye = lens.fisheye ? 1 : 0;
    // Column by column: rotation(0, 1) goes to pose[4], and the translation fills elements 12 to
    // 14.
    float pose[16] = {0};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose[c * 4 + r] = SixDecimals(rotation(r, c));
    for (int r = 0; r < 3; ++r)
        pose[12 + r] = SixDecimals(position[r]);
    pose[15] = 1.0f;
    m.SetWorldFromCamera(pose);
    // Must come last, because the search runs on the rounded lens values stored above.
    camera.maxNormalisedRadius = OneToOneRadius(m);
    return camera;
}

std::vector<std::string> SplitNames(const std::string& text)
{
    std::vector<std::string> names;
    std::string current;
    for (char c : text) {
        // Runs of separators count as one, so "a, b" gives two names and no empty one in between.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
            if (!current.empty())
                names.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last name has no separator after it to trigger the push in the loop.
    if (!current.empty())
        names.push_back(current);
    return names;
}

// Camera names become file names ("corvel_<name>.cam"): no path separators or dot names.
void CheckName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        throw SimSettingsError("camera name \"" + name + "\" cannot name a calibration file");
}

} // namespace

SimRig SimRig::FromSettings(const PluginNode* camerasNode)
{
    using P = SimValueParser;
    // Stands in for a missing node, so that a null pointer yields the default ring of four cameras
    // through the same code path.
    static const PluginNode empty;
    const PluginNode& node = camerasNode ? *camerasNode : empty;
    try {
        SimRig rig;
        long width = P::IntegerOr(node, "width", 1280);
        long height = P::IntegerOr(node, "height", 1024);
        if (width < 16 || height < 16 || width > kMaxImageSide || height > kMaxImageSide)
            throw SimSettingsError("image size must be 16 to 8192 pixels a side");
        rig.width = static_cast<int>(width);
        rig.height = static_cast<int>(height);
        Lens lens = ReadLens(node, Lens());

        const std::vector<PluginNode>& explicitCameras = node.Children("camera");
        // Explicit cameras take precedence: the ring settings, including "count" and "names", are
        // not read when there is at least one.
        if (!explicitCameras.empty()) {
            if (static_cast<long>(explicitCameras.size()) > kMaxCameraCount)
                throw SimSettingsError("at most 32 cameras");
            for (size_t i = 0; i < explicitCameras.size(); ++i) {
                const PluginNode& c = explicitCameras[i];
                std::string name = c.ValueOr("name", "sim" + std::to_string(i));
                // Starts from the shared lens, so a camera node needs to state only what differs.
                Lens own = ReadLens(c, lens);
                Eigen::Matrix3d rotation;
                Eigen::Vector3d position;
                if (const std::string* text = c.Value("pose")) {
                    // The setting is written row by row, so the translation is at elements 3, 7
                    // and 11, unlike the column order MakeCamera uses for the model.
                    std::vector<double> v = P::Numbers("pose", *text, 16);
                    for (int r = 0; r < 3; ++r) {
                        for (int k = 0; k < 3; ++k)
                            rotation(r, k) = v[r * 4 + k];
                        position[r] = v[r * 4 + 3];
                    }
                } else {
                    position = P::Vector("position", P::Required(c, "position", "camera " + name));
                    Eigen::Vector3d target = P::VectorOr(c, "lookAt", Eigen::Vector3d::Zero());
                    Eigen::Vector3d up = P::VectorOr(c, "up", Eigen::Vector3d::UnitZ());
                    rotation = LookAt(position, target, up);
                }
                CheckName(name);
                rig.cameras.push_back(MakeCamera(name, own, rig.width, rig.height, rotation, position));
            }
        } else {
            long count = P::IntegerOr(node, "count", 4);
            if (count < 1 || count > kMaxCameraCount)
                throw SimSettingsError("setting \"count\" must be 1 to 32");
            std::vector<std::string> names = SplitNames(node.ValueOr("names", ""));
            // The count does not follow from the names: since it defaults to 4, six names also
            // need a "count" of 6.
            if (!names.empty() && static_cast<long>(names.size()) != count)
                throw SimSettingsError("setting \"names\" must hold one name per camera");
            double radius = P::NumberOr(node, "radius", 3.0);
            double cameraHeight = P::NumberOr(node, "elevation", 2.0);
            Eigen::Vector3d target = P::VectorOr(node, "lookAt", Eigen::Vector3d(0.0, 0.0, 1.0));
            double startAngle = P::NumberOr(node, "startAngle", 45.0) * kPi / 180.0;
            if (!(radius > 0.0))
                throw SimSettingsError("setting \"radius\" must be positive");
            for (long i = 0; i < count; ++i) {
                // Four cameras from 45 degrees stand at 45, 135, 225 and 315; with a radius of 3
                // the first is at about (2.12, 2.12).
                double angle = startAngle + 2.0 * kPi * static_cast<double>(i) / static_cast<double>(count);
                Eigen::Vector3d position(radius * std::cos(angle), radius * std::sin(angle), cameraHeight);
                std::string name = names.empty() ? "sim" + std::to_string(i) : names[i];
                CheckName(name);
                rig.cameras.push_back(MakeCamera(name, lens, rig.width, rig.height,
                                                 LookAt(position, target, Eigen::Vector3d::UnitZ()), position));
            }
        }
        // Covers default names as well: an explicit camera called "sim1" clashes with an unnamed
        // second camera. Two equal names would claim the same calibration file.
        for (size_t i = 0; i < rig.cameras.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (rig.cameras[i].name == rig.cameras[j].name)
                    throw SimSettingsError("camera name \"" + rig.cameras[i].name + "\" is used twice");
        return rig;
    } catch (const SimSettingsError& e) {
        throw SimSettingsError(std::string("cameras: ") + e.what());
    }
}

bool SimRig::Observe(size_t index, const Eigen::Vector3d& pointInWorld, Eigen::Vector2d& pixel, double& depth) const
{
    // The index is not checked; it must be below Cameras().size(). The outputs are written only on
    // success, so the caller must not use them after a false.
    const SimCamera& camera = cameras[index];
    const CameraModel& m = camera.model;
    const float* c = m.cameraFromWorld;
    // The matrix is stored by columns, so c[0], c[4] and c[8] form the first row and c[12] to
    // c[14] are the translation.
    double x = c[0] * pointInWorld.x() + c[4] * pointInWorld.y() + c[8] * pointInWorld.z() + c[12];
    double y = c[1] * pointInWorld.x() + c[5] * pointInWorld.y() + c[9] * pointInWorld.z() + c[13];
    double z = c[2] * pointInWorld.x() + c[6] * pointInWorld.y() + c[10] * pointInWorld.z() + c[14];
    // The depth test comes first, so the divisions run only for points in front of the camera. The
    // radius test has to precede the projection, since a point beyond the range could otherwise
    // land on a plausible pixel.
    if (!(z > 1e-3) || std::hypot(x / z, y / z) > camera.maxNormalisedRadius)
        return false;
    const float world[3] = {static_cast<float>(pointInWorld.x()), static_cast<float>(pointInWorld.y()),
                            static_cast<float>(pointInWorld.z())};
    float observed[2];
    if (!m.Project(world, observed))
        return false;
    // For a width of 1280, x is accepted from 0 up to but not including 1279. Negating the whole
    // condition also rejects NaN coordinates.
    if (!(observed[0] >= 0.0f && observed[0] < static_cast<float>(width - 1) && observed[1] >= 0.0f &&
          observed[1] < static_cast<float>(height - 1)))
        return false;
    pixel = Eigen::Vector2d(observed[0], observed[1]);
    depth = z;
    return true;
}

} // namespace Kestrix
