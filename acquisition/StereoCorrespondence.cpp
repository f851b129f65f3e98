#include "acquisition/StereoCorrespondence.h"

#include <algorithm>
#include <cmath>

#include "acquisition/AuctionAssignment.h"
#include "acquisition/KnnIndex.h"
#include "acquisition/SettingsStore.h"
#include "core/Matrix.h"

namespace {

const std::vector<PointDetector::Position2> kNoPositions;

bool Finite(const PointDetector::Position2& p)
{
    return std::isfinite(p[0]) && std::isfinite(p[1]);
}

// Row difference; infinite when either position is not finite, so that such a
// blob is outside every band.
float RowDifference(const PointDetector::Position2& a, const PointDetector::Position2& b)
{
    if (!Finite(a) || !Finite(b)) {
        return HUGE_VALF;
    }
    return std::fabs(a[1] - b[1]);
}

}  // namespace

StereoCorrespondence::StereoCorrespondence(const PointDetector::StereoPair& pair_,
                                           const std::vector<PointDetector::ExpectedPoint>& expectedPoints_)
    : pair(pair_),
      positionsA(pair_.cameraA ? pair_.cameraA->rectifiedPositions : kNoPositions),
      positionsB(pair_.cameraB ? pair_.cameraB->rectifiedPositions : kNoPositions),
      expectedPoints(expectedPoints_)
{
    float band = 4.0f;
    Kestrix::SettingsStore::Instance().GetStereoEpiError(band);
    epipolarError = band;

    const int nA = static_cast<int>(positionsA.size());
    const int nB = static_cast<int>(positionsB.size());
    uniqueA.assign(nA, -1);
    uniqueB.assign(nB, -1);
    std::vector<int> countB(nB, 0);
    std::vector<int> lastA(nB, -1);
    for (int i = 0; i < nA; ++i) {
        int count = 0;
        int last = -1;
        for (int j = 0; j < nB; ++j) {
            if (RowDifference(positionsA[i], positionsB[j]) < band) {
                ++count;
                last = j;
                ++countB[j];
                lastA[j] = i;
            }
        }
        if (count == 1) {
            uniqueA[i] = last;
        }
    }
    for (int j = 0; j < nB; ++j) {
        if (countB[j] == 1) {
            uniqueB[j] = lastA[j];
        }
    }
    match.assign(nA, -1);
    scores.assign(nA, 2000.0);
}

void StereoCorrespondence::SetParameters(const StereoParameters& block)
{
    epipolarError = block.epipolarError;
    knownPointDistance2 = block.knownPointDistance2;
    minCost = block.minCost;
    maxCost = block.maxCost;
}

float StereoCorrespondence::Spread(const std::vector<PointDetector::Position2>& vectors)
{
    if (vectors.empty()) {
        return 0.0f;
    }
    float sum = 0.0f;
    float sumSquares = 0.0f;
    for (const auto& v : vectors) {
        const float l2 = v[0] * v[0] + v[1] * v[1];
        sum += std::sqrt(l2);
        sumSquares += l2;
    }
    const float n = static_cast<float>(vectors.size());
    const float mean = sum / n;
    // Rounding can make the variance slightly negative.
    return std::sqrt(std::max(0.0f, sumSquares / n - mean * mean));
}

void StereoCorrespondence::PrepareNeighbours()
{
    const int nA = static_cast<int>(positionsA.size());
    const int nB = static_cast<int>(positionsB.size());
    const int k = (nA >= 11 && nB >= 11) ? 6 : 8;
    auto build = [k](const std::vector<PointDetector::Position2>& positions, std::vector<std::vector<int>>& neighbours,
                     std::vector<std::vector<PointDetector::Position2>>& vectors, std::vector<float>& spread) {
        const KnnIndex index(positions);
        const int n = static_cast<int>(positions.size());
        neighbours.assign(n, {});
        vectors.assign(n, {});
        spread.assign(n, 0.0f);
        for (int i = 0; i < n; ++i) {
            index.Nearest(i, k, neighbours[i]);
            vectors[i].reserve(neighbours[i].size());
            for (int p : neighbours[i]) {
                vectors[i].push_back({positions[p][0] - positions[i][0], positions[p][1] - positions[i][1]});
            }
            spread[i] = Spread(vectors[i]);
        }
    };
    build(positionsA, neighboursA, vectorsA, spreadA);
    build(positionsB, neighboursB, vectorsB, spreadB);
    neighbourVotes.clear();
    neighboursReady = true;
}

double StereoCorrespondence::Cost(int i, int j)
{
    const float dy = RowDifference(positionsA[i], positionsB[j]);
    if (!(dy <= epipolarError)) {
        return 1000.0;
    }
    if (!expectedPoints.empty()) {
        float inPair[3];
        if (pair.geometry.Triangulate(positionsA[i].data(), positionsB[j].data(), inPair)) {
            float p[3];
            Matrix::TransformPoint(pair.inverseReference, inPair, p);
            double best = 1e6;
            bool found = false;
            for (const auto& e : expectedPoints) {
                const double dx = static_cast<double>(p[0]) - e[0];
                const double dyy = static_cast<double>(p[1]) - e[1];
                const double dz = static_cast<double>(p[2]) - e[2];
                const double d2 = dx * dx + dyy * dyy + dz * dz;
                if (d2 < best) {
                    best = d2;
                    found = true;
                }
            }
            if (found && best < knownPointDistance2) {
                return 0.0;
            }
        }
    }
    if (!neighboursReady) {
        PrepareNeighbours();
    }
    if (uniqueA[i] == j && uniqueB[j] == i && (spreadA[i] > 25.0f || spreadB[j] > 25.0f)) {
        return 0.2 * dy;
    }
    return NeighbourhoodCost(i, j) + 0.2 * dy;
}

double StereoCorrespondence::NeighbourhoodCost(int i, int j)
{
    const auto& s = vectorsA[i];
    const auto& t = vectorsB[j];
    const int n = static_cast<int>(s.size());
    const int m = static_cast<int>(t.size());
    if (n == 0 || m == 0) {
        return 1000.0;
    }
    Eigen::MatrixXd& w = neighbourWeights;
    if (w.rows() != n || w.cols() != m) {
        w.resize(n, m);
    }
    for (int k = 0; k < n; ++k) {
        for (int l = 0; l < m; ++l) {
            const double ex = static_cast<double>(s[k][0]) - t[l][0];
            const double ey = 25.0 * (static_cast<double>(s[k][1]) - t[l][1]);
            w(k, l) = 1.0 / (ex * ex + 1.0 + ey * ey);
        }
    }
    const std::vector<int> assigned = AuctionAssignment(w, 0.005);
    float c = 0.0f;
    int a = 0;
    std::vector<Candidate>& votes = neighbourVotes[static_cast<int64_t>(i) * static_cast<int64_t>(positionsB.size()) + j];
    votes.clear();
    for (int k = 0; k < n; ++k) {
        const int l = assigned[k];
        if (l < 0) {
            continue;
        }
        c += 0.2f * std::fabs(s[k][1] - t[l][1]) + std::fabs(s[k][0] - t[l][0]);
        ++a;
        votes.emplace_back(neighboursA[i][k], neighboursB[j][l]);
    }
    if (a == 0 || (n >= 3 && m >= 3 && a < 3) || (n >= 2 && m >= 2 && a == 1)) {
        return 1000.0;
    }
    return static_cast<double>(c) / (static_cast<double>(a) * a) * (std::min(n, m) - a + 1);
}

const std::vector<StereoCorrespondence::Candidate>* StereoCorrespondence::NeighbourVotes(int i, int j) const
{
    auto it = neighbourVotes.find(static_cast<int64_t>(i) * static_cast<int64_t>(positionsB.size()) + j);
    return it == neighbourVotes.end() ? nullptr : &it->second;
}

void StereoCorrespondence::Compute()
{
    const int nA = static_cast<int>(positionsA.size());
    const int nB = static_cast<int>(positionsB.size());
    match.assign(nA, -1);
    scores.assign(nA, 2000.0);
    if (nA == 0 || nB == 0) {
        return;
    }
    PrepareNeighbours();

    // A candidate outside the band costs 1000; only the blobs of B within the
    // band of each blob of A (found by row in sorted order) are scored.
    Eigen::MatrixXd g = Eigen::MatrixXd::Constant(nA, nB, 1.0 / 1001.0);
    std::vector<std::pair<float, int>> rowsB;
    rowsB.reserve(nB);
    for (int j = 0; j < nB; ++j) {
        if (Finite(positionsB[j])) {
            rowsB.emplace_back(positionsB[j][1], j);
        }
    }
    std::sort(rowsB.begin(), rowsB.end());
    const float band = static_cast<float>(epipolarError);
    for (int i = 0; i < nA; ++i) {
        if (!Finite(positionsA[i]) || !(band >= 0.0f)) {
            continue;
        }
        const float y = positionsA[i][1];
        auto first = std::lower_bound(rowsB.begin(), rowsB.end(), std::make_pair(y - band - 1e-3f, -1));
        for (auto it = first; it != rowsB.end() && it->first <= y + band + 1e-3f; ++it) {
            const int j = it->second;
            double v = Cost(i, j);
            if (v > maxCost) {
                v = 1000.0;
            }
            if (v < minCost) {
                v = 0.0;
            }
            g(i, j) = 1.0 / (v + 1.0);
        }
    }
    match = AuctionAssignment(g, 1.0 / (maxCost + 1.0));
    for (int i = 0; i < nA; ++i) {
        scores[i] = match[i] >= 0 ? g(i, match[i]) : 2000.0;
    }

    // Keep a match only when more than a third of the neighbour pairs that
    // supported its cost were matched the same way.
    std::vector<int> voted = match;
    for (int i = 0; i < nA; ++i) {
        const int j = match[i];
        if (j < 0) {
            continue;
        }
        const std::vector<Candidate>* votes = NeighbourVotes(i, j);
        if (!votes || votes->empty()) {
            continue;
        }
        const int total = static_cast<int>(votes->size());
        int agreeing = 0;
        for (const Candidate& v : *votes) {
            if (match[v.first] == v.second) {
                ++agreeing;
            }
        }
        if (agreeing <= total / 3) {
            voted[i] = -1;
        }
    }
    match = voted;

    neighboursA.clear();
    neighboursB.clear();
    vectorsA.clear();
    vectorsB.clear();
    neighboursReady = false;
}
