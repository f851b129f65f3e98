/*
 * Simulates what each camera of the rig reports for one instant of the scene. Make first takes the
 * markers and body poses at the timestamp, then goes camera by camera: it projects the markers
 * through the rig, drops or jitters some, adds spurious blobs and sorts the result. The random
 * draws come from one member generator whose state carries over between calls, so a frame depends
 * on the seed and on the calls made before it.
 */
#include "plugins/simcamera/SimFrameMaker.h"

#include <algorithm>
#include <cmath>

namespace Kestrix {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Smallest blob a camera reports, radius in pixels.
constexpr double kMinRadiusPx = 1.5;
constexpr int kMaxSpuriousPerCamera = 1000;

BlobRecord Blob(double x, double y, double radiusPx, float brightness)
{
    BlobRecord blob;
    blob.x = static_cast<float>(x);
    blob.y = static_cast<float>(y);
    blob.area = static_cast<float>(kPi * radiusPx * radiusPx);
    blob.width = static_cast<float>(2.0 * radiusPx);
    blob.height = static_cast<float>(2.0 * radiusPx);
    blob.intensity = 255.0f * brightness;
    return blob;
}

} // namespace

SimFrameMaker::SimFrameMaker(const SimRig& rig, const SimScene& scene, const SimNoise& noise)
    : rig(rig), scene(scene), noise(noise), random(noise.seed)
{
}

void SimFrameMaker::Make(int64_t number, double timestamp, float brightness, SimFrame& frame)
{
    const std::vector<SimCamera>& cameras = rig.Cameras();
    frame.number = number;
    frame.timestamp = timestamp;
    scene.MarkersAt(timestamp, frame.markers);
    frame.bodies.clear();
    frame.bodyPoses.clear();
    for (const SimBody& body : scene.Bodies()) {
        frame.bodies.push_back(&body);
        frame.bodyPoses.push_back(body.motion.WorldFromModel(timestamp));
    }
    // Runs parallel to frame.markers and is counted up across the whole camera loop, so it is
    // zeroed once per frame; spurious blobs do not add to it.
    frame.camerasSeeing.assign(frame.markers.size(), 0);
    frame.blobs.resize(cameras.size());

    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (size_t c = 0; c < cameras.size(); ++c) {
        std::vector<BlobRecord>& blobs = frame.blobs[c];
        blobs.clear();
        double focalPx = cameras[c].model.intrinsic[0];
        for (size_t m = 0; m < frame.markers.size(); ++m) {
            const SimMarker& marker = frame.markers[m];
            if (!marker.body->VisibleAt(timestamp) || marker.body->Hidden(static_cast<size_t>(marker.index - marker.body->firstIndex)))
                continue;
            Eigen::Vector2d pixel;
            double depth = 0.0;
            if (!rig.Observe(c, frame.markers[m].position, pixel, depth))
                continue;
            double dropout = frame.markers[m].body->dropout;
            // A marker with zero dropout takes no draw here, and neither does one rejected above.
            // An extra draw at this point would shift the later random values for the same seed.
            if (dropout > 0.0 && unit(random) < dropout)
                continue;
            if (noise.centreSigmaPx > 0.0) {
                pixel.x() += noise.centreSigmaPx * gauss(random);
                pixel.y() += noise.centreSigmaPx * gauss(random);
                // Noise must not push a blob out of the picture the camera reports.
                pixel.x() = std::clamp(pixel.x(), 0.0, rig.Width() - 1.001);
                // With a height of 1024 the limit is 1022.999, just under the height - 1 bound
                // that Observe applies before the noise.
                pixel.y() = std::clamp(pixel.y(), 0.0, rig.Height() - 1.001);
            }
            // Similar triangles: 12 mm at 3 m with a focal length of 1250 px gives 0.5 * 0.012 *
            // 1250 / 3 = 2.5 px, and from 5 m on the minimum takes over. Observe succeeds only for
            // a positive depth, so the division is defined.
            double radiusPx = std::max(kMinRadiusPx, 0.5 * noise.markerDiameter * focalPx / depth);
            blobs.push_back(Blob(pixel.x(), pixel.y(), radiusPx, brightness));
            ++frame.camerasSeeing[m];
        }
        if (noise.spuriousPerCamera > 0.0) {
            std::poisson_distribution<int> count(noise.spuriousPerCamera);
            // A Poisson draw has no upper bound of its own; the cap limits the blobs added per
            // camera.
            int n = std::min(count(random), kMaxSpuriousPerCamera);
            for (int i = 0; i < n; ++i) {
                double x = unit(random) * (rig.Width() - 1.001);
                double y = unit(random) * (rig.Height() - 1.001);
                double radiusPx = kMinRadiusPx + 2.0 * unit(random);
                blobs.push_back(Blob(x, y, radiusPx, brightness * static_cast<float>(0.5 + 0.5 * unit(random))));
            }
        }
        // A sensor reads out row by row: blobs come in raster order, not by marker.
        std::sort(blobs.begin(), blobs.end(), [](const BlobRecord& a, const BlobRecord& b) {
            return a.y != b.y ? a.y < b.y : a.x < b.x;
        });
    }
}

} // namespace Kestrix
