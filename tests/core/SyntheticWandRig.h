/*
 * Generates a complete calibration capture with known camera truth. Make first builds the true
 * cameras and, from each, a deliberately wrong starting model; it then steps through the frames,
 * places the wand or L-frame markers, projects them through the true cameras and stores the noisy
 * pixels as blobs. The options must be set before calling Make, and truth is valid after it. The
 * random state is local to the call, so equal options give equal data.
 */
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "acquisition/CameraModel.h"
#include "core/CalibrationCaptureFile.h"

// A wand capture made up in the test, apart from the simulated rig: cameras on a ring with
// distorted lenses, a wand waved through the middle, then the L-frame on the floor. The
// projection is the camera model's own, so the solve is checked against known truth.
struct SyntheticWandRig {
    int cameras = 4;
    int wandFrames = 600;
    int lframeFrames = 200;
    // Standard deviation of the noise on each pixel coordinate; std::normal_distribution requires
    // it to be above zero.
    double sigmaPx = 0.1;
    unsigned seed = 3;
    // Camera index, where -1 matches none. A blind camera still has its entry in the capture, with
    // an empty blob list in every frame.
    int blindCamera = -1;        // never sees anything
    bool secondWand = false;     // a second wand is waved as well
    // Index into the wand's offsets, -1 for none; with a second wand the marker is missing from
    // both.
    int coveredMarker = -1;      // this wand marker is never seen

    std::vector<CameraModel> truth;

    CaptureData Make()
    {
        std::mt19937 random(seed);
        std::normal_distribution<double> noise(0.0, sigmaPx);
        CaptureData data;
        // Lets Make be called again without adding cameras to those of the previous call.
        truth.clear();
        for (int c = 0; c < cameras; ++c) {
            CameraModel m;
            m.width = 1280;
            m.height = 1024;
            m.pixelSize = 0.0048f;
            // Cycles through 6.00, 6.05 and 6.10, so neighbouring cameras differ and a solve
            // cannot pass by giving them one shared focal length.
            m.focalLength = 6.0f + 0.05f * static_cast<float>(c % 3);
            m.principalX = 641.0f + static_cast<float>(c);
            m.principalY = 510.0f - static_cast<float>(c);
            const float distortion[4] = {-0.12f, 0.03f, 0.0004f, -0.0002f};
            std::copy(distortion, distortion + 4, m.distortion);
            const double angle = 0.7 + 2.0 * M_PI * c / cameras;
            const Eigen::Vector3d position(3.0 * std::cos(angle), 3.0 * std::sin(angle), 2.2);
            // The viewing axis points from the ring at height 2.2 towards the middle of the volume
            // at height 0.9.
            const Eigen::Vector3d z = (Eigen::Vector3d(0, 0, 0.9) - position).normalized();
            // Crossing with the world's up direction keeps x horizontal, and y = z cross x then
            // points downwards, as image rows do. This would break down for a camera looking
            // straight up or down, which a ring of radius 3 rules out.
            const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ()).normalized();
            const Eigen::Vector3d y = z.cross(x);
            float pose[16] = {0};
            // Each group of four holds one camera axis in world coordinates, and the last group
            // holds the position.
            for (int r = 0; r < 3; ++r) {
                pose[r] = static_cast<float>(x[r]);
                pose[4 + r] = static_cast<float>(y[r]);
                pose[8 + r] = static_cast<float>(z[r]);
                pose[12 + r] = static_cast<float>(position[r]);
            }
            pose[15] = 1.0f;
            m.SetWorldFromCamera(pose);
            truth.push_back(m);
            // The start: nominal lens, no distortion, principal point in the middle.
            CaptureCamera camera;
            camera.name = "cam" + std::to_string(c);
            // The start is a copy of the true model, so whatever is not overwritten below keeps
            // its true value.
            camera.start = m;
            // Odd cameras start 3 % too long at 6.18 and even ones 3 % too short at 5.82, so the
            // errors do not share a direction.
            camera.start.focalLength = 6.0f * (1.0f + 0.03f * ((c % 2) ? 1.0f : -1.0f));
            // 639.5 and 511.5 are the centres of pixel ranges 0 to 1279 and 0 to 1023.
            camera.start.principalX = 639.5f;
            camera.start.principalY = 511.5f;
            std::fill(camera.start.distortion, camera.start.distortion + 4, 0.0f);
            camera.start.UpdateDerived();
            data.cameras.push_back(camera);
        }
        auto see = [&](int c, const std::vector<Eigen::Vector3d>& points, std::vector<Eigen::Vector2d>& blobs) {
            if (c == blindCamera)
                return;
            for (const Eigen::Vector3d& p : points) {
                const float world[3] = {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
                float pixel[2];
                // The bounds are tested before noise is added, so a blob at the border can end up
                // slightly outside the image.
                if (!truth[static_cast<size_t>(c)].Project(world, pixel) || pixel[0] < 0 || pixel[1] < 0 ||
                    pixel[0] > 1279 || pixel[1] > 1023)
                    continue;
                blobs.emplace_back(pixel[0] + noise(random), pixel[1] + noise(random));
            }
        };
        auto wandAt = [&](double t, double phase, std::vector<Eigen::Vector3d>& points) {
            // About three sweeps of the volume in six seconds.
            const Eigen::Vector3d centre(0.8 * std::sin(2.3 * t + phase), 0.8 * std::sin(3.1 * t + 1.0 + phase),
                                         1.0 + 0.5 * std::sin(1.9 * t + 2.0 + phase));
            const double heading = 1.7 * t + phase, tilt = 1.1 * std::sin(1.3 * t + phase);
            // d has unit length, so distances between markers along the wand equal the differences
            // of their offsets. The 0.2 subtracted below puts offset 0.2 at the centre of motion.
            const Eigen::Vector3d d(std::cos(tilt) * std::cos(heading), std::cos(tilt) * std::sin(heading), std::sin(tilt));
            for (size_t k = 0; k < data.wand.MarkerCount(); ++k)
                if (static_cast<int>(k) != coveredMarker)
                    points.push_back(centre + (data.wand.Offsets()[k] - 0.2) * d);
        };
        // Frames are 0.01 s apart: by default the wand covers 0.01 to 6.00 s and the L-frame 6.01
        // to 8.00 s. The L-frame stands still, so its blobs vary by noise alone.
        for (int f = 0; f < wandFrames + lframeFrames; ++f) {
            CaptureFrame frame;
            frame.timestamp = 0.01 * (f + 1);
            std::vector<Eigen::Vector3d> points;
            if (f < wandFrames) {
                wandAt(frame.timestamp, 0.0, points);
                if (secondWand)
                    wandAt(frame.timestamp, 2.0, points);
            } else {
                for (const Eigen::Vector3d& p : data.frame.Markers())
                    points.push_back(p);
            }
            // Sized for every camera up front, so list c belongs to camera c even when it sees
            // nothing.
            frame.blobs.resize(static_cast<size_t>(cameras));
            for (int c = 0; c < cameras; ++c) {
                see(c, points, frame.blobs[static_cast<size_t>(c)]);
                frame.blobCounts.push_back(static_cast<int>(frame.blobs[static_cast<size_t>(c)].size()));
            }
            data.frames.push_back(frame);
        }
        return data;
    }
};
