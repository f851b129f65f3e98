/*
 * Estimate first lists the frames each camera pair shares, and EstimatePair turns each long enough
 * list into an edge: a relative pose in metres with its inlier count. The counts choose the root
 * camera and the order in which a spanning tree joins the others, multiplying edge poses along the
 * way. Pair tables are flat n x n arrays indexed a * n + b with a < b, and their other half stays
 * empty. Camera numbers in the sightings must index lenses, and both sightings of a pair must list
 * the wand's markers in the same order.
 */
#include "core/RelativePoseChain.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "core/MultiViewTriangulation.h"

namespace {

// Sightings used per pair: enough for a stable essential matrix, few enough to stay quick.
constexpr size_t kMaxPairFrames = 1500;
// RANSAC inlier threshold, pixels: wide, since the starting lens has no distortion.
constexpr double kRansacThresholdPx = 3.0;

// One usable camera pair, with a < b. bFromA maps coordinates of camera a to those of camera b,
// and inliers is the edge's weight in the tree.
struct Edge {
    int a = 0;
    int b = 0;
    int inliers = 0;
    Eigen::Isometry3d bFromA = Eigen::Isometry3d::Identity();
};

// Takes a copy because nth_element reorders it. An even count gives the upper middle value, so 1,
// 2, 3, 4 gives 3. Needs at least one value.
double Median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The pose of camera b relative to camera a from their common sightings; false when the
// essential matrix or the scale cannot be found.
bool EstimatePair(const std::vector<RadialTangentialLens>& lenses, const std::vector<WandFrame>& frames,
                  const std::vector<std::pair<size_t, std::pair<size_t, size_t>>>& common, const CalibrationWand& wand,
                  Edge& edge)
{
    // Spreads the sample over the whole recording. The division rounds down: 3000 shared frames
    // give step 2 and 1500 used, while 2999 keep step 1.
    const size_t step = std::max<size_t>(1, common.size() / kMaxPairFrames);
    std::vector<cv::Point2d> pointsA, pointsB;
    std::vector<std::pair<std::vector<Eigen::Vector2d>, std::vector<Eigen::Vector2d>>> used;
    for (size_t i = 0; i < common.size(); i += step) {
        const WandFrame& frame = frames[common[i].first];
        const WandSighting& a = frame.sightings[common[i].second.first];
        const WandSighting& b = frame.sightings[common[i].second.second];
        std::vector<Eigen::Vector2d> na, nb;
        for (size_t k = 0; k < a.markers.size(); ++k) {
            // Index k pairs the markers of the two views. Each camera's own lens is removed here,
            // which is why OpenCV gets an identity camera matrix below.
            na.push_back(lenses[static_cast<size_t>(edge.a)].Normalise(a.markers[k]));
            nb.push_back(lenses[static_cast<size_t>(edge.b)].Normalise(b.markers[k]));
            pointsA.emplace_back(na.back().x(), na.back().y());
            pointsB.emplace_back(nb.back().x(), nb.back().y());
        }
        used.emplace_back(std::move(na), std::move(nb));
    }
    // The points are in normalised units, so the pixel threshold is divided by the mean focal
    // length: 3 pixels at 1500 become 0.002.
    const double focal = 0.5 * (lenses[static_cast<size_t>(edge.a)].parameters[0] + lenses[static_cast<size_t>(edge.b)].parameters[0]);
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat mask;
    const cv::Mat essential =
        cv::findEssentialMat(pointsA, pointsB, identity, cv::RANSAC, 0.9999, kRansacThresholdPx / focal, 2000, mask);
    // OpenCV can return an empty matrix, or several solutions stacked in more than three rows;
    // both are rejected.
    if (essential.rows != 3 || essential.cols != 3)
        return false;
    cv::Mat rotation, translation;
    // Of the four poses an essential matrix allows, recoverPose takes the one that puts the most
    // points in front of both cameras. At least a third of all points must agree, so 300 points
    // need 100.
    const int inliers = cv::recoverPose(essential, pointsA, pointsB, identity, rotation, translation, mask);
    if (inliers < static_cast<int>(pointsA.size() / 3))
        return false;
    Eigen::Isometry3d bFromA = Eigen::Isometry3d::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            bFromA.linear()(r, c) = rotation.at<double>(r, c);
        bFromA.translation()[r] = translation.at<double>(r, 0);
    }
    // The baseline has unit length: the wand's end markers give it metres.
    const std::vector<Eigen::Isometry3d> views = {Eigen::Isometry3d::Identity(), bFromA};
    std::vector<double> lengths;
    // The first and last markers are the wand's ends, whose distance is compared with
    // wand.Length() below.
    const size_t last = wand.MarkerCount() - 1;
    for (const auto& pair : used) {
        Eigen::Vector3d first, end;
        if (TriangulateNormalised(views, {pair.first[0], pair.second[0]}, first) &&
            TriangulateNormalised(views, {pair.first[last], pair.second[last]}, end))
            lengths.push_back((end - first).norm());
    }
    // At least half of the sampled frames must triangulate. Estimate passes 20 frames or more, so
    // this also keeps the list for Median from being empty.
    if (lengths.size() < used.size() / 2)
        return false;
    const double median = Median(lengths);
    if (!(median > 1e-9))
        return false;
    // A 0.5 m wand that measures 0.25 baseline units makes the baseline 2 m. The median keeps a
    // few bad frames from shifting the scale, and the rotation needs no scaling.
    bFromA.translation() *= wand.Length() / median;
    edge.bFromA = bFromA;
    edge.inliers = inliers;
    return true;
}

}  // namespace

bool RelativePoseChain::Estimate(const std::vector<RadialTangentialLens>& lenses, const std::vector<std::string>& names,
                                 const std::vector<WandFrame>& frames, const CalibrationWand& wand, Result& result)
{
    const size_t n = lenses.size();
    result = Result();
    result.pairInliers.assign(n * n, 0);
    // Per pair (a < b): (frame, (sighting of a, sighting of b)).
    std::vector<std::vector<std::pair<size_t, std::pair<size_t, size_t>>>> common(n * n);
    for (size_t f = 0; f < frames.size(); ++f) {
        const std::vector<WandSighting>& s = frames[f].sightings;
        // Both orders of two sightings are visited, and the strict comparison keeps the one with
        // the lower camera first. It also drops two sightings by the same camera.
        for (size_t i = 0; i < s.size(); ++i)
            for (size_t j = 0; j < s.size(); ++j)
                if (s[i].camera < s[j].camera)
                    common[static_cast<size_t>(s[i].camera) * n + static_cast<size_t>(s[j].camera)].push_back({f, {i, j}});
    }
    std::vector<Edge> edges;
    std::vector<int> strength(n, 0);
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = a + 1; b < n; ++b) {
            const auto& list = common[a * n + b];
            if (list.size() < static_cast<size_t>(kMinPairFrames))
                continue;
            Edge edge;
            edge.a = static_cast<int>(a);
            edge.b = static_cast<int>(b);
            if (!EstimatePair(lenses, frames, list, wand, edge))
                continue;
            result.pairInliers[a * n + b] = edge.inliers;
            // An edge counts for both of its cameras, so the root becomes the one with the most
            // inliers over all its pairs; on a tie the lowest index wins.
            strength[a] += edge.inliers;
            strength[b] += edge.inliers;
            edges.push_back(edge);
        }
    }
    result.root = static_cast<int>(std::max_element(strength.begin(), strength.end()) - strength.begin());
    result.cameraFromRig.assign(n, Eigen::Isometry3d::Identity());
    std::vector<bool> joined(n, false);
    joined[static_cast<size_t>(result.root)] = true;
    // Prim's maximum spanning tree: always the strongest pair that joins one more camera.
    for (size_t added = 1; added < n; ++added) {
        // Pointing into edges is valid because the vector no longer grows. On equal inliers the
        // earlier edge is kept.
        const Edge* best = nullptr;
        for (const Edge& e : edges)
            if (joined[static_cast<size_t>(e.a)] != joined[static_cast<size_t>(e.b)] && (!best || e.inliers > best->inliers))
                best = &e;
        // No edge leads out of the joined set, so the cameras still outside it are reported below.
        if (!best)
            break;
        if (joined[static_cast<size_t>(best->a)]) {
            // Read from right to left: rig to camera a, then camera a to camera b.
            result.cameraFromRig[static_cast<size_t>(best->b)] = best->bFromA * result.cameraFromRig[static_cast<size_t>(best->a)];
            joined[static_cast<size_t>(best->b)] = true;
        } else {
            // Here b is the joined end, so the edge is walked backwards through its inverse.
            result.cameraFromRig[static_cast<size_t>(best->a)] =
                best->bFromA.inverse() * result.cameraFromRig[static_cast<size_t>(best->b)];
            joined[static_cast<size_t>(best->a)] = true;
        }
    }
    // The first camera left out decides the message. Its pose in the result is still the identity
    // it was filled with.
    for (size_t c = 0; c < n; ++c) {
        if (joined[c])
            continue;
        // The largest number of frames shared with any single other camera, not the sum over all
        // of them.
        size_t most = 0;
        for (size_t o = 0; o < n; ++o)
            if (o != c)
                most = std::max(most, common[std::min(c, o) * n + std::max(c, o)].size());
        const std::string name = c < names.size() ? names[c] : std::to_string(c);
        // Uses the same limit that admitted pairs above. With enough shared frames, the camera's
        // pairs either failed in EstimatePair or link only to cameras outside the root's tree.
        if (most < static_cast<size_t>(kMinPairFrames))
            result.error = "Camera " + name + " saw the wand together with another camera in too few frames (" +
                           std::to_string(most) + ", at least " + std::to_string(kMinPairFrames) +
                           " needed): wave the wand where it and its neighbours see it.";
        else
            result.error = "Camera " + name + " could not be placed relative to the others from the " +
                           std::to_string(most) + " frames it shares with them: their wand sightings do not fit one "
                           "rigid wand (was a second wand in view?).";
        return false;
    }
    return true;
}
