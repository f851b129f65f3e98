#include "core/CalibrationWand.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <Eigen/Eigenvalues>

namespace {

// Blobs of one marker closer than this merge on a real sensor.
constexpr double kMinGapPx = 3.0;
// A wand shorter than this in the picture gives no usable ends.
constexpr double kMinSpreadPx = 20.0;
// Straightness: a blob may leave the fitted line by this plus a share of the wand's length
// (lens distortion bends the image of the bar).
constexpr double kLineTolerancePx = 1.5;
constexpr double kLineToleranceShare = 0.03;
// The gap pattern read the wrong way round must fit at least this much worse.
constexpr double kEndsMargin = 2.0;
// Largest deviation of the normalised gaps from the wand's that perspective explains.
constexpr double kGapTolerance = 0.12;
// Four or more markers: the cross-ratio of the first four, which perspective keeps.
constexpr double kCrossRatioTolerance = 0.05;

double CrossRatio(double a, double b, double c, double d)
{
    return ((c - a) * (d - b)) / ((c - b) * (d - a));
}

}  // namespace

CalibrationWand::CalibrationWand() : offsets{0.0, 0.15, 0.40} {}

bool CalibrationWand::FromOffsets(const std::vector<double>& values, CalibrationWand& wand, std::string& error)
{
    if (values.size() < kMinMarkers || values.size() > kMaxMarkers) {
        error = "A wand has 3 to 8 markers.";
        return false;
    }
    if (values.front() != 0.0) {
        error = "The wand's marker offsets start at 0.";
        return false;
    }
    for (size_t i = 1; i < values.size(); ++i) {
        if (!std::isfinite(values[i]) || !(values[i] - values[i - 1] >= 0.01)) {
            error = "The wand's marker offsets must increase by at least 0.01 m.";
            return false;
        }
    }
    if (values.back() > 5.0) {
        error = "The wand may be at most 5 m long.";
        return false;
    }
    // A symmetric pattern reads the same from both ends.
    const size_t n = values.size();
    double asymmetry = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        const double gap = values[i + 1] - values[i];
        const double mirrored = values[n - 1 - i] - values[n - 2 - i];
        asymmetry = std::max(asymmetry, std::fabs(gap - mirrored) / values.back());
    }
    if (asymmetry < 0.1) {
        error = "The wand's spacings must tell its ends apart (the gaps at one end differ from the other's).";
        return false;
    }
    wand.offsets = values;
    return true;
}

bool CalibrationWand::OrderAlongLine(std::vector<Eigen::Vector2d>& points, double& spreadPx) const
{
    Eigen::Vector2d centre = Eigen::Vector2d::Zero();
    for (const Eigen::Vector2d& p : points)
        centre += p;
    centre /= static_cast<double>(points.size());
    Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
    for (const Eigen::Vector2d& p : points)
        scatter += (p - centre) * (p - centre).transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eigen(scatter);
    const Eigen::Vector2d along = eigen.eigenvectors().col(1);
    const Eigen::Vector2d across = eigen.eigenvectors().col(0);
    std::sort(points.begin(), points.end(), [&](const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
        return (a - centre).dot(along) < (b - centre).dot(along);
    });
    spreadPx = (points.back() - points.front()).dot(along);
    double off = 0.0;
    for (const Eigen::Vector2d& p : points)
        off = std::max(off, std::fabs((p - centre).dot(across)));
    return off <= kLineTolerancePx + kLineToleranceShare * spreadPx;
}

CalibrationWand::Sight CalibrationWand::Identify(const std::vector<Eigen::Vector2d>& blobs,
                                                 std::vector<Eigen::Vector2d>& ordered) const
{
    const size_t n = offsets.size();
    if (blobs.size() < n)
        return Sight::TooFew;
    if (blobs.size() == 2 * n) {
        // Every split into two halves of n blobs; the first blob stays in the first half.
        std::vector<int> pick(2 * n, 0);
        std::fill(pick.begin() + static_cast<std::ptrdiff_t>(n), pick.end(), 1);
        std::vector<Eigen::Vector2d> half, other, scratch;
        do {
            if (pick[0] != 0)
                continue;
            half.clear();
            other.clear();
            for (size_t i = 0; i < blobs.size(); ++i)
                (pick[i] ? other : half).push_back(blobs[i]);
            if (Identify(half, scratch) == Sight::Wand && Identify(other, scratch) == Sight::Wand)
                return Sight::TwoWands;
        } while (std::next_permutation(pick.begin(), pick.end()));
        return Sight::TooMany;
    }
    if (blobs.size() > n)
        return Sight::TooMany;

    std::vector<Eigen::Vector2d> points = blobs;
    double spread = 0.0;
    if (!OrderAlongLine(points, spread))
        return Sight::NotALine;
    if (!std::isfinite(spread) || spread < kMinSpreadPx)
        return Sight::Unclear;
    std::vector<double> along(n);
    for (size_t i = 0; i < n; ++i)
        along[i] = (points[i] - points[0]).norm();
    for (size_t i = 0; i + 1 < n; ++i)
        if (along[i + 1] - along[i] < kMinGapPx)
            return Sight::Unclear;

    // Which end is the first marker: the normalised gaps read forwards or backwards.
    double forward = 0.0, backward = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        const double model = (offsets[i + 1] - offsets[i]) / Length();
        const double seen = (along[i + 1] - along[i]) / along.back();
        const double seenBackward = (along[n - 1 - i] - along[n - 2 - i]) / along.back();
        forward += (seen - model) * (seen - model);
        backward += (seenBackward - model) * (seenBackward - model);
    }
    forward = std::sqrt(forward);
    backward = std::sqrt(backward);
    const bool reversed = backward < forward;
    const double best = std::min(forward, backward);
    const double worst = std::max(forward, backward);
    if (best > kGapTolerance || worst < kEndsMargin * best)
        return Sight::Unclear;
    if (reversed)
        std::reverse(points.begin(), points.end());
    if (n >= 4) {
        std::vector<double> at(n);
        for (size_t i = 0; i < n; ++i)
            at[i] = (points[i] - points[0]).norm();
        const double seen = CrossRatio(at[0], at[1], at[2], at[3]);
        const double model = CrossRatio(offsets[0], offsets[1], offsets[2], offsets[3]);
        if (!(std::fabs(seen / model - 1.0) <= kCrossRatioTolerance))
            return Sight::Unclear;
    }
    ordered = points;
    return Sight::Wand;
}
