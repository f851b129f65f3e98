#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "acquisition/ICameraPlugin.h"
#include "plugins/simcamera/SimRig.h"
#include "plugins/simcamera/SimScene.h"

namespace Kestrix {

// One simulated frame set: every camera's blobs plus what produced them.
struct SimFrame {
    int64_t number = 0;
    double timestamp = 0.0;                        // seconds, handed out with the blobs
    std::vector<std::vector<BlobRecord>> blobs;    // per camera, in raster order
    std::vector<SimMarker> markers;                // the scene at `timestamp`
    std::vector<int> camerasSeeing;                // per marker: cameras that got its blob
    std::vector<const SimBody*> bodies;            // the scene's bodies (borrowed from it)
    std::vector<Eigen::Isometry3d> bodyPoses;      // per body, model to tracker
};

// Noise and clutter added to the ideal projections.
struct SimNoise {
    double centreSigmaPx = 0.0;       // Gaussian blob-centre noise per axis
    double spuriousPerCamera = 0.0;   // mean count of spurious blobs per camera and frame
    double markerDiameter = 0.012;    // metres; sets the blob size
    uint64_t seed = 1;
};

// Turns the scene at a time into the blobs every camera reports: projection through the
// camera models, drop-outs, centre noise and spurious blobs, all from one seeded generator,
// so a seed replays the same frames. One thread at a time (the owner's lock).
class SimFrameMaker {
public:
    SimFrameMaker(const SimRig& rig, const SimScene& scene, const SimNoise& noise);

    // Fills `frame` (reusing its storage). `brightness` 0..1 scales the blob intensities.
    void Make(int64_t number, double timestamp, float brightness, SimFrame& frame);

private:
    const SimRig& rig;      // borrowed; outlives the maker (both belong to the plug-in)
    const SimScene& scene;  // borrowed, likewise
    SimNoise noise;
    std::mt19937_64 random;
};

} // namespace Kestrix
