#include "acquisition/KnnIndex.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <nanoflann.hpp>

struct KnnIndex::Tree {
    using Adaptor = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, KnnIndex, float>,
                                                        KnnIndex, 2, uint32_t>;
    explicit Tree(const KnnIndex& owner) : index(2, owner, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {}
    Adaptor index;
};

KnnIndex::KnnIndex(const std::vector<std::array<float, 2>>& positions) : points(positions)
{
    treePoints.reserve(points.size());
    treeToPoint.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (std::isfinite(points[i][0]) && std::isfinite(points[i][1])) {
            treePoints.push_back(points[i]);
            treeToPoint.push_back(static_cast<int>(i));
        }
    }
    if (!treePoints.empty()) {
        tree = std::make_unique<Tree>(*this);
    }
}

KnnIndex::~KnnIndex() = default;

void KnnIndex::Nearest(int index, int k, std::vector<int>& out) const
{
    out.clear();
    if (index < 0 || static_cast<std::size_t>(index) >= points.size() || k <= 0) {
        return;
    }
    const std::array<float, 2>& q = points[index];
    if (!tree || !std::isfinite(q[0]) || !std::isfinite(q[1])) {
        out.push_back(index);
        return;
    }
    // One extra neighbour so that the point itself is found even when others
    // share its position.
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(k) + 1, treePoints.size());
    resultIndices.resize(wanted);
    resultDistances.resize(wanted);
    const std::size_t found = tree->index.knnSearch(q.data(), wanted, resultIndices.data(), resultDistances.data());

    // Sort by (distance, index) so that ties do not depend on the tree layout.
    std::vector<std::pair<float, int>> hits;
    hits.reserve(found);
    for (std::size_t i = 0; i < found; ++i) {
        const int p = treeToPoint[resultIndices[i]];
        if (p != index) {
            hits.emplace_back(resultDistances[i], p);
        }
    }
    std::sort(hits.begin(), hits.end());
    out.push_back(index);
    for (const auto& h : hits) {
        if (static_cast<int>(out.size()) >= k) {
            break;
        }
        out.push_back(h.second);
    }
}
