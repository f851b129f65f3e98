#include "acquisition/FrameCorrespondence.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "acquisition/AuctionAssignment.h"
#include "acquisition/SettingsStore.h"

FrameCorrespondence::FrameCorrespondence(const std::vector<Point3D>& current_,
                                         const std::vector<Point3D>& previous_)
    : SVDCorrespondence(static_cast<int>(current_.size()), static_cast<int>(previous_.size())),
      current(current_),
      previous(previous_)
{
    float distance = static_cast<float>(parameters.distance);
    Kestrix::SettingsStore::Instance().GetFrameToFrameDistance(distance);
    parameters.distance = distance;
    svdThreshold = 0.1;
    gaussFactor = static_cast<float>(1.0 / (2.0 * parameters.distance * parameters.distance));
}

void FrameCorrespondence::SetParameters(const FrameLinkParameters& block)
{
    parameters = block;
    svdThreshold = block.threshold;
    gaussFactor = static_cast<float>(1.0 / (2.0 * parameters.distance * parameters.distance));
}

double FrameCorrespondence::Weight(int i, int j) const
{
    const Point3D& a = current[i];
    const Point3D& b = previous[j];
    const double dx = static_cast<double>(a.position[0]) - b.position[0];
    const double dy = static_cast<double>(a.position[1]) - b.position[1];
    const double dz = static_cast<double>(a.position[2]) - b.position[2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    // NaN positions never link.
    if (!(d2 <= 0.2 * 0.2)) {
        return 0.0;
    }
    if (d2 < 1e-20) {
        return 1.0;
    }
    return std::exp(-static_cast<double>(gaussFactor) * d2);
}

void FrameCorrespondence::Compute()
{
    if (parameters.method == 0) {
        SVDCorrespondence::Compute();
        return;
    }
    const double threshold = parameters.threshold;
    // A negative threshold makes even zero weights links: only the whole
    // matrix tells.
    if (!(threshold >= 0.0)) {
        ComputeAuction(threshold);
        return;
    }
    // Weights above the threshold belong to pairs closer than `reach`: within
    // 0.2 m, and exp(-gaussFactor d²) > threshold. Only those are weighed.
    const double factor = gaussFactor;
    double reach2 = 0.2 * 0.2;
    if (threshold > 0.0 && factor > 0.0) {
        reach2 = std::min(reach2, -std::log(threshold) / factor * (1.0 + 1e-9) + 1e-18);
    } else if (threshold > 0.0 && !(factor > 0.0)) {
        reach2 = 1e-18;
    }
    const double reach = std::sqrt(std::max(reach2, 0.0)) * (1.0 + 1e-9);
    // Reused from frame to frame (a frame's link is on the tracking thread; tests link on others).
    thread_local std::vector<std::pair<float, int>> byX;
    thread_local std::vector<AuctionEdge> elements;
    byX.clear();
    elements.clear();
    for (std::size_t j = 0; j < previous.size(); ++j) {
        if (std::isfinite(previous[j].position[0])) {
            byX.emplace_back(previous[j].position[0], static_cast<int>(j));
        }
    }
    std::sort(byX.begin(), byX.end());
    // Beyond reach2 a weight is below the threshold by far more than the rounding of exp:
    // such a pair is not weighed at all.
    const bool cut = threshold > 0.0 && factor > 0.0;
    for (int i = 0; i < rows; ++i) {
        const double x = current[i].position[0];
        if (!std::isfinite(x)) {
            continue;
        }
        const Point3D& a = current[i];
        const std::size_t rowBegin = elements.size();
        auto it = std::partition_point(byX.begin(), byX.end(),
                                       [x, reach](const std::pair<float, int>& e) { return x - e.first > reach; });
        for (; it != byX.end() && x - it->first >= -reach; ++it) {
            if (cut) {
                const Point3D& b = previous[static_cast<std::size_t>(it->second)];
                const double dx = static_cast<double>(a.position[0]) - b.position[0];
                const double dy = static_cast<double>(a.position[1]) - b.position[1];
                const double dz = static_cast<double>(a.position[2]) - b.position[2];
                if (!(dx * dx + dy * dy + dz * dz <= reach2)) {
                    continue;
                }
            }
            const double w = Weight(i, it->second);
            if (w > threshold) {
                elements.push_back({i, it->second, w});
            }
        }
        // In (row, column) order, as the auction takes them, so it need not sort them all.
        std::sort(elements.begin() + static_cast<std::ptrdiff_t>(rowBegin), elements.end(),
                  [](const AuctionEdge& x, const AuctionEdge& y) { return x.column < y.column; });
    }
    AuctionAssignment(rows, columns, elements, threshold, match);
}
