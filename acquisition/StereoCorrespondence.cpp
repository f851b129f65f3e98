#include "acquisition/StereoCorrespondence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "acquisition/SettingsStore.h"
#include "core/Matrix.h"

namespace {

using Position2 = PointDetector::Position2;

const std::vector<Position2> kNoPositions;

// Edge threshold of the neighbourhood auction.
constexpr double kNeighbourEdge = 0.005;
// Beyond these differences of two neighbour vectors (x, y, pixels) their
// weight 1 / (dx² + 1 + (25 dy)²) is below kNeighbourEdge: no edge.
constexpr double kNeighbourEdgeDx = 14.11;
constexpr double kNeighbourEdgeDy = 0.5644;
// The same in single precision, a little wider than rounding can move them.
constexpr float kNeighbourEdgeDxLoose = 14.12f;
constexpr float kNeighbourEdgeDyLoose = 0.5645f;
constexpr float kNaN = NAN;
// Largest row difference of a candidate that a predicted marker vouches for.
constexpr float kPredictedBandPx = 2.0f;
// The value of a candidate that costs 1000.
constexpr double kNoMatchValue = 1.0 / 1001.0;

bool Finite(const Position2& p)
{
    return std::isfinite(p[0]) && std::isfinite(p[1]);
}

// Row difference; infinite when either position is not finite, so that such a
// blob is outside every band.
float RowDifference(const Position2& a, const Position2& b)
{
    if (!Finite(a) || !Finite(b)) {
        return HUGE_VALF;
    }
    return std::fabs(a[1] - b[1]);
}

// Bit l set when neighbour vector (x, y) and vector l of (tx, ty) (eight
// slots, NaN when unused) are within the loose limits.
uint32_t NearSlots(float x, float y, const float* tx, const float* ty)
{
#ifdef __SSE2__
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 limitX = _mm_set1_ps(kNeighbourEdgeDxLoose);
    const __m128 limitY = _mm_set1_ps(kNeighbourEdgeDyLoose);
    const __m128 vx = _mm_set1_ps(x);
    const __m128 vy = _mm_set1_ps(y);
    uint32_t mask = 0;
    for (int half = 0; half < 2; ++half) {
        const __m128 dx = _mm_and_ps(_mm_sub_ps(vx, _mm_loadu_ps(tx + 4 * half)), absMask);
        const __m128 dy = _mm_and_ps(_mm_sub_ps(vy, _mm_loadu_ps(ty + 4 * half)), absMask);
        // Comparisons with NaN are false.
        const __m128 near = _mm_and_ps(_mm_cmple_ps(dx, limitX), _mm_cmple_ps(dy, limitY));
        mask |= static_cast<uint32_t>(_mm_movemask_ps(near)) << (4 * half);
    }
    return mask;
#else
    uint32_t mask = 0;
    for (int l = 0; l < 8; ++l) {
        const bool near = std::fabs(y - ty[l]) <= kNeighbourEdgeDyLoose && std::fabs(x - tx[l]) <= kNeighbourEdgeDxLoose;
        mask |= static_cast<uint32_t>(near) << l;
    }
    return mask;
#endif
}

// Bit l set when vector l of ty (eight slots, NaN when unused) is within the
// loose row limit of y: a superset of NearSlots' bits.
uint32_t NearSlotsY(float y, const float* ty)
{
#ifdef __SSE2__
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 limitY = _mm_set1_ps(kNeighbourEdgeDyLoose);
    const __m128 vy = _mm_set1_ps(y);
    const __m128 low = _mm_and_ps(_mm_sub_ps(vy, _mm_loadu_ps(ty)), absMask);
    const __m128 high = _mm_and_ps(_mm_sub_ps(vy, _mm_loadu_ps(ty + 4)), absMask);
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_cmple_ps(low, limitY))) |
           static_cast<uint32_t>(_mm_movemask_ps(_mm_cmple_ps(high, limitY))) << 4;
#else
    uint32_t mask = 0;
    for (int l = 0; l < 8; ++l) {
        mask |= static_cast<uint32_t>(std::fabs(y - ty[l]) <= kNeighbourEdgeDyLoose) << l;
    }
    return mask;
#endif
}

// For rows sy[0 .. n - 1] against the eight slots of ty: the number of rows
// with a slot within the loose row limit, and in `columns` the slots near any.
int NearRowsY(const float* sy, int n, const float* ty, uint32_t& columns)
{
    columns = 0;
    int rows = 0;
    for (int k = 0; k < n; ++k) {
        const uint32_t mask = NearSlotsY(sy[k], ty);
        columns |= mask;
        rows += mask != 0 ? 1 : 0;
    }
    return rows;
}

#if defined(__GNUC__) && defined(__x86_64__)
#define STEREO_AVX2_ROWS 1
// The same with the eight slots in one register.
__attribute__((target("avx2"))) int NearRowsYAvx2(const float* sy, int n, const float* ty, uint32_t& columns)
{
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 limitY = _mm256_set1_ps(kNeighbourEdgeDyLoose);
    const __m256 slots = _mm256_loadu_ps(ty);
    uint32_t any = 0;
    int rows = 0;
    for (int k = 0; k < n; ++k) {
        const __m256 d = _mm256_and_ps(_mm256_sub_ps(_mm256_set1_ps(sy[k]), slots), absMask);
        // Ordered: comparisons with NaN are false, as with cmpleps.
        const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(d, limitY, _CMP_LE_OQ)));
        any |= mask;
        rows += mask != 0 ? 1 : 0;
    }
    columns = any;
    return rows;
}

const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif

int BitCount8(uint32_t bits)
{
    // Without a population count instruction in the baseline: bit tricks on eight bits.
    bits = bits - ((bits >> 1) & 0x55u);
    bits = (bits & 0x33u) + ((bits >> 2) & 0x33u);
    return static_cast<int>((bits + (bits >> 4)) & 0x0fu);
}

float SpreadOf(const Position2* vectors, int n)
{
    if (n <= 0) {
        return 0.0f;
    }
    float sum = 0.0f;
    float sumSquares = 0.0f;
    for (int k = 0; k < n; ++k) {
        const float l2 = vectors[k][0] * vectors[k][0] + vectors[k][1] * vectors[k][1];
        sum += std::sqrt(l2);
        sumSquares += l2;
    }
    const float count = static_cast<float>(n);
    const float mean = sum / count;
    // Rounding can make the variance slightly negative.
    return std::sqrt(std::max(0.0f, sumSquares / count - mean * mean));
}

// SpreadOf of the vectors (x[k], y[k]), k < n, with the same arithmetic.
float SpreadOfSlots(const float* x, const float* y, int n)
{
    if (n <= 0) {
        return 0.0f;
    }
    float sum = 0.0f;
    float sumSquares = 0.0f;
    for (int k = 0; k < n; ++k) {
        const float l2 = x[k] * x[k] + y[k] * y[k];
        sum += std::sqrt(l2);
        sumSquares += l2;
    }
    const float count = static_cast<float>(n);
    const float mean = sum / count;
    return std::sqrt(std::max(0.0f, sumSquares / count - mean * mean));
}

// The rows sorted ascending hold the blobs whose row difference from `y`,
// |y - row| as the matcher computes it in single precision, is below `band`
// (or at most `band` when `inclusive`): y - row never grows along the sorted
// rows, so that set is one run, found by two binary searches on the same
// expression.
template <class Rows>
std::pair<typename Rows::const_iterator, typename Rows::const_iterator> Band(const Rows& rows, float y, double band,
                                                                            bool inclusive)
{
    auto difference = [y](const std::pair<float, int>& r) { return static_cast<double>(static_cast<float>(y - r.first)); };
    const auto first = std::partition_point(rows.begin(), rows.end(), [&](const std::pair<float, int>& r) {
        return inclusive ? difference(r) > band : difference(r) >= band;
    });
    const auto last = std::partition_point(first, rows.end(), [&](const std::pair<float, int>& r) {
        return inclusive ? difference(r) >= -band : difference(r) > -band;
    });
    return {first, last};
}

}  // namespace

namespace {

float SettingsBand()
{
    float band = 4.0f;
    Kestrix::SettingsStore::Instance().GetStereoEpiError(band);
    return band;
}

}  // namespace

StereoCorrespondence::StereoCorrespondence(const PointDetector::StereoPair& pair_,
                                           const std::vector<PointDetector::ExpectedPoint>& expectedPoints_)
    : StereoCorrespondence(pair_, pair_.cameraA ? pair_.cameraA->rectifiedPositions : kNoPositions,
                           pair_.cameraB ? pair_.cameraB->rectifiedPositions : kNoPositions, expectedPoints_,
                           SettingsBand())
{
}

StereoCorrespondence::StereoCorrespondence(const PointDetector::StereoPair& pair_,
                                           const std::vector<Position2>& positionsA_,
                                           const std::vector<Position2>& positionsB_,
                                           const std::vector<PointDetector::ExpectedPoint>& expectedPoints_, float band)
    : pair(pair_),
      positionsA(positionsA_),
      positionsB(positionsB_),
      ownedA(TakeSpareSets()),
      ownedB(TakeSpareSets()),
      neighboursA(*ownedA),
      neighboursB(*ownedB)
{
    epipolarError = band;

    // An expected point whose x is not a number is never near a candidate.
    for (const auto& e : expectedPoints_) {
        if (!std::isnan(e[0])) {
            expectedPoints.push_back(e);
        }
    }
    std::sort(expectedPoints.begin(), expectedPoints.end(),
              [](const PointDetector::ExpectedPoint& x, const PointDetector::ExpectedPoint& y) { return x[0] < y[0]; });

    const int nA = static_cast<int>(positionsA.size());
    const int nB = static_cast<int>(positionsB.size());
    uniqueA.assign(nA, -1);
    uniqueB.assign(nB, -1);
    RowIndex rowsA;
    BuildRowIndex(positionsA, rowsA);
    BuildRowIndex(positionsB, rowsB);
    // The row difference is symmetric, so the blobs of A within the band of a
    // blob of B are found the same way.
    UniqueInBand(rowsA, rowsB, band, uniqueA);
    UniqueInBand(rowsB, rowsA, band, uniqueB);
    match.assign(nA, -1);
    scores.assign(nA, 2000.0);
}

StereoCorrespondence::~StereoCorrespondence()
{
    GiveBackSets(std::move(ownedA));
    GiveBackSets(std::move(ownedB));
}

namespace {

// A thread matches one pair (two sets) after another: a few in reserve are enough.
constexpr std::size_t kSpareSets = 4;

}  // namespace

std::unique_ptr<StereoCorrespondence::NeighbourSets> StereoCorrespondence::TakeSpareSets()
{
    std::vector<std::unique_ptr<NeighbourSets>>& spares = SpareSets();
    if (spares.empty()) {
        return std::make_unique<NeighbourSets>();
    }
    std::unique_ptr<NeighbourSets> sets = std::move(spares.back());
    spares.pop_back();
    return sets;
}

void StereoCorrespondence::GiveBackSets(std::unique_ptr<NeighbourSets> sets)
{
    std::vector<std::unique_ptr<NeighbourSets>>& spares = SpareSets();
    if (sets && spares.size() < kSpareSets) {
        spares.push_back(std::move(sets));
    }
}

std::vector<std::unique_ptr<StereoCorrespondence::NeighbourSets>>& StereoCorrespondence::SpareSets()
{
    thread_local std::vector<std::unique_ptr<NeighbourSets>> spares;
    return spares;
}

void StereoCorrespondence::SetParameters(const StereoParameters& block)
{
    epipolarError = block.epipolarError;
    knownPointDistance2 = block.knownPointDistance2;
    minCost = block.minCost;
    maxCost = block.maxCost;
}

float StereoCorrespondence::Spread(const std::vector<Position2>& vectors)
{
    return SpreadOf(vectors.data(), static_cast<int>(vectors.size()));
}

void StereoCorrespondence::UniqueInBand(const RowIndex& rows, const RowIndex& others, float band,
                                        std::vector<int>& unique)
{
    // The runs Band finds for ascending rows only move on: one sweep finds
    // them all with its comparisons.
    auto first = others.begin();
    auto last = others.begin();
    for (const auto& [y, i] : rows) {
        auto difference = [y = y](const std::pair<float, int>& r) {
            return static_cast<double>(static_cast<float>(y - r.first));
        };
        while (first != others.end() && difference(*first) >= band) {
            ++first;
        }
        last = std::max(last, first);
        while (last != others.end() && difference(*last) > -static_cast<double>(band)) {
            ++last;
        }
        if (last - first == 1) {
            unique[static_cast<std::size_t>(i)] = first->second;
        }
    }
}

void StereoCorrespondence::BuildRowIndex(const std::vector<Position2>& positions, RowIndex& rows)
{
    rows.clear();
    rows.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (Finite(positions[i])) {
            rows.emplace_back(positions[i][1], static_cast<int>(i));
        }
    }
    std::sort(rows.begin(), rows.end());
}

void StereoCorrespondence::ResetNeighbours(const std::vector<Position2>& positions, int k, NeighbourSets& sets)
{
    const std::size_t n = positions.size();
    if (!sets.index) {
        sets.index = std::make_unique<KnnIndex>();
    }
    sets.index->Rebuild(positions);
    sets.k = std::min(k, NeighbourSets::kSlots);
    sets.ready.assign(n, 0);
    sets.count.assign(n, 0);
    sets.blobs.resize(n * NeighbourSets::kSlots);
    sets.x.resize(n * NeighbourSets::kSlots);
    sets.y.resize(n * NeighbourSets::kSlots);
    sets.spread.assign(n, 0.0f);
}

void StereoCorrespondence::EnsureNeighbours(const std::vector<Position2>& positions, NeighbourSets& sets, int b)
{
    if (sets.ready[b]) {
        return;
    }
    // The blobs of b's cell nearly all need theirs too: one query for all.
    std::vector<int>& members = sets.members;
    std::vector<int>& lists = sets.lists;
    std::vector<int>& counts = sets.counts;
    sets.index->NearestInCell(b, sets.k, members, lists, counts);
    const std::size_t k = static_cast<std::size_t>(sets.k);
    const Position2* at = positions.data();
    for (std::size_t t = 0; t < members.size(); ++t) {
        const int q = members[t];
        if (sets.ready[q]) {
            continue;
        }
        const std::size_t base = static_cast<std::size_t>(q) * NeighbourSets::kSlots;
        float* x = sets.x.data() + base;
        float* y = sets.y.data() + base;
        int* blobs = sets.blobs.data() + base;
        const int* list = lists.data() + t * k;
        const int count = counts[t];
        for (int slot = 0; slot < count; ++slot) {
            const int p = list[slot];
            blobs[slot] = p;
            x[slot] = at[p][0] - at[q][0];
            y[slot] = at[p][1] - at[q][1];
        }
        for (int slot = count; slot < NeighbourSets::kSlots; ++slot) {
            x[slot] = kNaN;
            y[slot] = kNaN;
            blobs[slot] = -1;
        }
        sets.count[q] = count;
        // Only a blob with a unique candidate needs its spread.
        if ((*sets.unique)[static_cast<std::size_t>(q)] >= 0) {
            sets.spread[q] = SpreadOfSlots(x, y, count);
        }
        sets.ready[q] = 1;
    }
}

void StereoCorrespondence::PrepareNeighbours()
{
    const int nA = static_cast<int>(positionsA.size());
    const int nB = static_cast<int>(positionsB.size());
    const int k = (nA >= 11 && nB >= 11) ? 6 : 8;
    ResetNeighbours(positionsA, k, neighboursA);
    ResetNeighbours(positionsB, k, neighboursB);
    neighboursA.unique = &uniqueA;
    neighboursB.unique = &uniqueB;
    neighbourVotes.clear();
    keptVotes.clear();
    voteRecords.clear();
    neighboursReady = true;
}

int64_t StereoCorrespondence::Key(int i, int j) const
{
    return static_cast<int64_t>(i) * static_cast<int64_t>(positionsB.size()) + j;
}

bool StereoCorrespondence::NearExpectedPoint(int i, int j) const
{
    // The nearest expected point counts when its squared distance is below
    // both knownPointDistance2 and 1e6 (the search's start value).
    if (expectedPoints.empty() || !(knownPointDistance2 > 0.0)) {
        return false;
    }
    const double limit = std::min(knownPointDistance2, 1e6);
    float inPair[3];
    if (!pair.geometry.Triangulate(positionsA[i].data(), positionsB[j].data(), inPair)) {
        return false;
    }
    float p[3];
    Matrix::TransformPoint(pair.inverseReference, inPair, p);
    // Only points whose x differs by at most √limit can be that close.
    const double reach = std::sqrt(limit) * (1.0 + 1e-9);
    const double x = p[0];
    const auto first = std::partition_point(expectedPoints.begin(), expectedPoints.end(),
                                            [&](const PointDetector::ExpectedPoint& e) { return x - e[0] > reach; });
    for (auto it = first; it != expectedPoints.end() && x - (*it)[0] >= -reach; ++it) {
        const auto& e = *it;
        const double dx = static_cast<double>(p[0]) - e[0];
        const double dy = static_cast<double>(p[1]) - e[1];
        const double dz = static_cast<double>(p[2]) - e[2];
        if (dx * dx + dy * dy + dz * dz < limit) {
            return true;
        }
    }
    return false;
}

double StereoCorrespondence::Cost(int i, int j)
{
    if (!neighboursReady) {
        PrepareNeighbours();
    }
    const double cost = CandidateCost(i, j, false, costScratch);
    if (!costScratch.votes.empty()) {
        neighbourVotes[Key(i, j)] = costScratch.votes;
    }
    return cost;
}

double StereoCorrespondence::CandidateCost(int i, int j, bool prune, CostScratch& scratch)
{
    scratch.votes.clear();
    const float dy = RowDifference(positionsA[i], positionsB[j]);
    if (!(dy <= epipolarError)) {
        return 1000.0;
    }
    // A candidate at a predicted marker skips the neighbourhood test, but
    // only on nearly the same row, and it costs its row difference: a blob
    // next to the right one that also lands near the prediction would
    // otherwise cost as little as the right one and could win the auction.
    if (dy <= kPredictedBandPx && NearExpectedPoint(i, j)) {
        return 0.2 * dy;
    }
    EnsureNeighbours(positionsA, neighboursA, i);
    EnsureNeighbours(positionsB, neighboursB, j);
    if (uniqueA[i] == j && uniqueB[j] == i && (neighboursA.spread[i] > 25.0f || neighboursB.spread[j] > 25.0f)) {
        return 0.2 * dy;
    }
    return NeighbourhoodCost(i, j, prune, scratch) + 0.2 * dy;
}

bool StereoCorrespondence::RuledOut(int i, int j)
{
    // The steps of CandidateCost that can end in 1000 (or 1000 plus the row
    // difference), taken on the rows alone: a superset of the vector pairs
    // that can form an edge, as NeighbourhoodCost's first pass finds them.
    const float dy = std::fabs(positionsA[i][1] - positionsB[j][1]);
    if (!(dy <= epipolarError)) {
        return true;
    }
    if ((dy <= kPredictedBandPx && !expectedPoints.empty()) || (uniqueA[i] == j && uniqueB[j] == i)) {
        return false;
    }
    if (!neighboursA.ready[i]) {
        EnsureNeighbours(positionsA, neighboursA, i);
    }
    if (!neighboursB.ready[j]) {
        EnsureNeighbours(positionsB, neighboursB, j);
    }
    constexpr int kSlots = NeighbourSets::kSlots;
    const int n = neighboursA.count[i];
    const int m = neighboursB.count[j];
    if (n == 0 || m == 0) {
        return true;
    }
    const int needed = (n >= 3 && m >= 3) ? 3 : (n >= 2 && m >= 2) ? 2 : 1;
    const float* sy = neighboursA.y.data() + static_cast<std::size_t>(i) * kSlots;
    const float* ty = neighboursB.y.data() + static_cast<std::size_t>(j) * kSlots;
    uint32_t columns = 0;
#ifdef STEREO_AVX2_ROWS
    const int rows = kAvx2 ? NearRowsYAvx2(sy, n, ty, columns) : NearRowsY(sy, n, ty, columns);
#else
    const int rows = NearRowsY(sy, n, ty, columns);
#endif
    return std::min(rows, BitCount8(columns)) < needed;
}

double StereoCorrespondence::NeighbourhoodCost(int i, int j, bool prune, CostScratch& scratch)
{
    std::vector<AuctionEdge>& neighbourEdges = scratch.edges;
    std::vector<int>& neighbourMatch = scratch.match;
    std::vector<Candidate>& votes = scratch.votes;
    constexpr int kSlots = NeighbourSets::kSlots;
    static_assert(kSlots == 8, "NearSlots compares eight slots");
    const int n = neighboursA.count[i];
    const int m = neighboursB.count[j];
    if (n == 0 || m == 0) {
        return 1000.0;
    }
    const float* sx = neighboursA.x.data() + static_cast<std::size_t>(i) * kSlots;
    const float* sy = neighboursA.y.data() + static_cast<std::size_t>(i) * kSlots;
    const float* tx = neighboursB.x.data() + static_cast<std::size_t>(j) * kSlots;
    const float* ty = neighboursB.y.data() + static_cast<std::size_t>(j) * kSlots;

    // A first pass in single precision with a little slack finds every vector
    // pair that can form an edge (unused slots are NaN and never do); at most
    // min(rows, columns with such a pair) neighbour pairs can be matched. The
    // rows alone give a superset of those pairs, so most candidates are
    // settled on the rows before x is looked at.
    const int needed = (n >= 3 && m >= 3) ? 3 : (n >= 2 && m >= 2) ? 2 : 1;
    uint32_t rowMask[kSlots];
    uint32_t columns = 0;
    int rows = 0;
    for (int k = 0; k < n; ++k) {
        const uint32_t mask = NearSlotsY(sy[k], ty);
        rowMask[k] = mask;
        columns |= mask;
        rows += mask != 0 ? 1 : 0;
    }
    if (prune && std::min(rows, BitCount8(columns)) < needed) {
        return 1000.0;
    }
    columns = 0;
    rows = 0;
    for (int k = 0; k < n; ++k) {
        if (rowMask[k] != 0) {
            rowMask[k] = NearSlots(sx[k], sy[k], tx, ty);
            columns |= rowMask[k];
            rows += rowMask[k] != 0 ? 1 : 0;
        }
    }
    const int matchable = std::min(rows, BitCount8(columns));
    if (prune && matchable < needed) {
        return 1000.0;
    }

    // Only the edges of the weight matrix take part in the auction.
    neighbourEdges.clear();
    for (int k = 0; k < n; ++k) {
        for (uint32_t mask = rowMask[k]; mask != 0; mask &= mask - 1) {
            const int l = __builtin_ctz(mask);
            const double ex = static_cast<double>(sx[k]) - tx[l];
            const double dy = static_cast<double>(sy[k]) - ty[l];
            if (std::fabs(dy) > kNeighbourEdgeDy || std::fabs(ex) > kNeighbourEdgeDx) {
                continue;
            }
            const double ey = 25.0 * dy;
            const double w = 1.0 / (ex * ex + 1.0 + ey * ey);
            if (w > kNeighbourEdge) {
                neighbourEdges.push_back({k, l, w});
            }
        }
    }
    AuctionAssignment(n, m, neighbourEdges, kNeighbourEdge, neighbourMatch);
    float c = 0.0f;
    int a = 0;
    const int* blobsA = neighboursA.blobs.data() + static_cast<std::size_t>(i) * kSlots;
    const int* blobsB = neighboursB.blobs.data() + static_cast<std::size_t>(j) * kSlots;
    for (int k = 0; k < n; ++k) {
        const int l = neighbourMatch[k];
        if (l < 0) {
            continue;
        }
        c += 0.2f * std::fabs(sy[k] - ty[l]) + std::fabs(sx[k] - tx[l]);
        ++a;
        votes.emplace_back(blobsA[k], blobsB[l]);
    }
    if (a == 0 || (n >= 3 && m >= 3 && a < 3) || (n >= 2 && m >= 2 && a == 1)) {
        return 1000.0;
    }
    return static_cast<double>(c) / (static_cast<double>(a) * a) * (std::min(n, m) - a + 1);
}

StereoCorrespondence::Votes StereoCorrespondence::NeighbourVotes(int i, int j) const
{
    auto it = neighbourVotes.find(Key(i, j));
    if (it != neighbourVotes.end()) {
        return {it->second.data(), it->second.data() + it->second.size()};
    }
    auto record =
        std::partition_point(voteRecords.begin(), voteRecords.end(), [i](const VoteRecord& r) { return r.i < i; });
    for (; record != voteRecords.end() && record->i == i; ++record) {
        if (record->j == j) {
            const Candidate* first = keptVotes.data() + record->first;
            return {first, first + record->count};
        }
    }
    return {};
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

    // A candidate costing more than maxCost is worth 1 / 1001 like every pair
    // outside the band; unless maxCost exceeds 1000 such pairs are no edges
    // of the auction, so only the band is visited and a candidate that cannot
    // get below maxCost is not scored further.
    const double threshold = 1.0 / (maxCost + 1.0);
    const bool everyPair = kNoMatchValue > threshold;
    std::vector<AuctionEdge> edges;
    auto score = [&](int i, int j) {
        double v = CandidateCost(i, j, !everyPair, costScratch);
        if (v > maxCost) {
            v = 1000.0;
        }
        if (v < minCost) {
            v = 0.0;
        }
        const double g = 1.0 / (v + 1.0);
        if (g > threshold) {
            edges.push_back({i, j, g});
            const std::vector<Candidate>& candidateVotes = costScratch.votes;
            if (!candidateVotes.empty()) {
                voteRecords.push_back({i, j, static_cast<int>(keptVotes.size()), static_cast<int>(candidateVotes.size())});
                keptVotes.insert(keptVotes.end(), candidateVotes.begin(), candidateVotes.end());
            }
        }
    };
    for (int i = 0; i < nA; ++i) {
        if (everyPair) {
            for (int j = 0; j < nB; ++j) {
                score(i, j);
            }
        } else if (Finite(positionsA[i])) {
            const auto [first, last] = Band(rowsB, positionsA[i][1], epipolarError, true);
            for (auto it = first; it != last; ++it) {
                if (!RuledOut(i, it->second)) {
                    score(i, it->second);
                }
            }
        }
    }
    AuctionAssignment(nA, nB, edges, threshold, match);
    // The auction left the edges sorted by (row, column).
    for (int i = 0; i < nA; ++i) {
        if (match[i] < 0) {
            continue;
        }
        const AuctionEdge key{i, match[i], 0.0};
        const auto it = std::lower_bound(edges.begin(), edges.end(), key, [](const AuctionEdge& x, const AuctionEdge& y) {
            return x.row != y.row ? x.row < y.row : x.column < y.column;
        });
        scores[i] = it->weight;
    }

    // Keep a match only when more than a third of the neighbour pairs that
    // supported its cost were matched the same way.
    std::vector<int> voted = match;
    for (int i = 0; i < nA; ++i) {
        const int j = match[i];
        if (j < 0) {
            continue;
        }
        const Votes supporting = NeighbourVotes(i, j);
        if (supporting.empty()) {
            continue;
        }
        const int total = static_cast<int>(supporting.size());
        int agreeing = 0;
        for (const Candidate& v : supporting) {
            if (match[v.first] == v.second) {
                ++agreeing;
            }
        }
        if (agreeing <= total / 3) {
            voted[i] = -1;
        }
    }
    match = voted;
    neighboursReady = false;
}
