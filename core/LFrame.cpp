/*
 * Validates a pattern of three or four markers, judges whether one picture's blobs could show it,
 * and fits measured 3D points onto it. FromMarkers demands distinct pair distances, and these are
 * what let Fit recover the assignment by trying every order of the points. Shows tests only count
 * and shape, and does not say which blob is which marker.
 */
#include "core/LFrame.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <Eigen/Geometry>

namespace {

// Two marker distances closer than this could not tell the markers apart.
constexpr double kMinDistanceDifference = 0.02;

}  // namespace

// The pair distances are 0.3, 0.5 and about 0.583 m, which meet the rules of FromMarkers.
LFrame::LFrame() : markers{{0.0, 0.0, 0.0}, {0.5, 0.0, 0.0}, {0.0, 0.3, 0.0}} {}

bool LFrame::FromMarkers(const std::vector<Eigen::Vector3d>& points, LFrame& frame, std::string& error)
{
    if (points.size() < kMinMarkers || points.size() > kMaxMarkers) {
        error = "An L-frame has 3 or 4 markers.";
        return false;
    }
    std::vector<double> distances;
    for (size_t i = 0; i < points.size(); ++i) {
        if (!points[i].allFinite() || points[i].norm() > 10.0) {
            error = "The L-frame's markers must lie within 10 m of its origin.";
            return false;
        }
        for (size_t j = 0; j < i; ++j)
            distances.push_back((points[i] - points[j]).norm());
    }
    // Sorting puts the closest pair first and the most similar distances next to each other, so
    // comparing neighbours is enough.
    std::sort(distances.begin(), distances.end());
    if (distances.front() < 0.05) {
        error = "The L-frame's markers must be at least 0.05 m apart.";
        return false;
    }
    for (size_t i = 1; i < distances.size(); ++i) {
        if (distances[i] - distances[i - 1] < kMinDistanceDifference) {
            error = "The L-frame's marker distances must differ by at least 0.02 m, so the markers can be told apart.";
            return false;
        }
    }
    double spread = 0.0;
    for (size_t i = 2; i < points.size(); ++i)
        for (size_t j = 1; j < i; ++j)
            for (size_t k = 0; k < j; ++k)
                spread = std::max(spread, (points[j] - points[k]).cross(points[i] - points[k]).norm());
    if (spread < 1e-3) {
        error = "The L-frame's markers must not all lie on one line.";
        return false;
    }
    // Assigned only after every check, so a refused set leaves the caller's frame as it was.
    frame.markers = points;
    return true;
}

bool LFrame::Shows(const std::vector<Eigen::Vector2d>& blobs) const
{
    if (blobs.size() != markers.size())
        return false;
    // The two blobs farthest apart, and the farthest any other lies off the line through them.
    double longest = 0.0;
    size_t a = 0, b = 0;
    for (size_t i = 0; i < blobs.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if ((blobs[i] - blobs[j]).norm() > longest) {
                longest = (blobs[i] - blobs[j]).norm();
                a = i;
                b = j;
            }
    // Also keeps the division below from meeting zero when all blobs coincide.
    if (!(longest > 10.0))
        return false;
    const Eigen::Vector2d along = (blobs[a] - blobs[b]) / longest;
    double off = 0.0;
    for (const Eigen::Vector2d& p : blobs) {
        const Eigen::Vector2d d = p - blobs[b];
        off = std::max(off, std::fabs(d.x() * along.y() - d.y() * along.x()));
    }
    // With the outer blobs 200 pixels apart, another must lie more than 20 pixels off their line.
    return off > 0.1 * longest;
}

bool LFrame::Fit(const std::vector<Eigen::Vector3d>& measured, double toleranceMetres,
                 Eigen::Isometry3d& frameFromMeasured, double& rmsMetres) const
{
    rmsMetres = std::numeric_limits<double>::infinity();
    const size_t n = markers.size();
    if (measured.size() != n)
        return false;
    std::vector<size_t> order(n);
    // next_permutation visits every order only from a sorted start: 6 for three markers, 24 for
    // four.
    std::iota(order.begin(), order.end(), 0);
    Eigen::Matrix3Xd source(3, n), target(3, n);
    for (size_t i = 0; i < n; ++i)
        target.col(static_cast<Eigen::Index>(i)) = markers[i];
    bool found = false;
    do {
        for (size_t i = 0; i < n; ++i)
            source.col(static_cast<Eigen::Index>(i)) = measured[order[i]];
        // Least-squares rigid fit without scale (Umeyama 1991).
        const Eigen::Matrix4d transform = Eigen::umeyama(source, target, false);
        Eigen::Isometry3d candidate(transform);
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i)
            sum += (candidate * source.col(static_cast<Eigen::Index>(i)) - target.col(static_cast<Eigen::Index>(i))).squaredNorm();
        const double rms = std::sqrt(sum / static_cast<double>(n));
        // A NaN residual fails this comparison, so such a fit is never taken.
        if (rms < rmsMetres) {
            rmsMetres = rms;
            frameFromMeasured = candidate;
            found = true;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    // The best candidate has already been written to the outputs, even when it misses the
    // tolerance and the result is false.
    return found && rmsMetres <= toleranceMetres;
}
