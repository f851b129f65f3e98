#include "acquisition/FrameCorrespondence.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "acquisition/AuctionAssignment.h"
#include "acquisition/SettingsStore.h"
#include "core/WorkerPool.h"

namespace {

// Fewer rows are weighed on the calling thread: handing them to the pool costs more.
constexpr int kPoolRows = 256;

// The defaults with the settings file's "FrameToFrameDistance".
FrameLinkParameters SettingsParameters()
{
    FrameLinkParameters parameters;
    float distance = static_cast<float>(parameters.distance);
    Kestrix::SettingsStore::Instance().GetFrameToFrameDistance(distance);
    parameters.distance = distance;
    return parameters;
}

}  // namespace

FrameCorrespondence::FrameCorrespondence(const std::vector<Point3D>& current_,
                                         const std::vector<Point3D>& previous_)
    : FrameCorrespondence(current_, previous_, SettingsParameters())
{
}

FrameCorrespondence::FrameCorrespondence(const std::vector<Point3D>& current_,
                                         const std::vector<Point3D>& previous_,
                                         const FrameLinkParameters& parameters_)
    : SVDCorrespondence(static_cast<int>(current_.size()), static_cast<int>(previous_.size())),
      current(current_),
      previous(previous_)
{
    SetParameters(parameters_);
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

void FrameCorrespondence::Compute(Mox::WorkerPool* workers)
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
    // (References, so that the workers below read the calling thread's lists.)
    thread_local std::vector<std::pair<float, int>> sortedByX;
    thread_local std::vector<AuctionEdge> edges;
    thread_local std::vector<std::vector<AuctionEdge>> pieces;
    std::vector<std::pair<float, int>>& byX = sortedByX;
    std::vector<AuctionEdge>& elements = edges;
    std::vector<std::vector<AuctionEdge>>& rangeEdges = pieces;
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
    // The edges of rows begin .. end - 1 in (row, column) order, as the auction takes them.
    auto edgesOf = [&](int begin, int end, std::vector<AuctionEdge>& out) {
        for (int i = begin; i < end; ++i) {
            const double x = current[i].position[0];
            if (!std::isfinite(x)) {
                continue;
            }
            const Point3D& a = current[i];
            const std::size_t rowBegin = out.size();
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
                    out.push_back({i, it->second, w});
                }
            }
            std::sort(out.begin() + static_cast<std::ptrdiff_t>(rowBegin), out.end(),
                      [](const AuctionEdge& p, const AuctionEdge& q) { return p.column < q.column; });
        }
    };
    if (workers && rows >= kPoolRows) {
        // Rows in ranges side by side, joined in row order.
        const int ranges = workers->RangeCount(rows);
        if (rangeEdges.size() < static_cast<std::size_t>(ranges)) {
            rangeEdges.resize(static_cast<std::size_t>(ranges));
        }
        workers->RunNumberedRanges(rows, [&](int r, int begin, int end) {
            std::vector<AuctionEdge>& piece = rangeEdges[static_cast<std::size_t>(r)];
            piece.clear();
            edgesOf(begin, end, piece);
        });
        for (int r = 0; r < ranges; ++r) {
            const std::vector<AuctionEdge>& piece = rangeEdges[static_cast<std::size_t>(r)];
            elements.insert(elements.end(), piece.begin(), piece.end());
        }
    } else {
        edgesOf(0, rows, elements);
    }
    AuctionAssignment(rows, columns, elements, threshold, match);
}
