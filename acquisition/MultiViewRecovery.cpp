#include "acquisition/MultiViewRecovery.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "acquisition/StereoGeometry.h"
#include "core/Matrix.h"
#include "core/WorkerPool.h"

namespace {

bool Finite(const PointDetector::Position2& p)
{
    return std::isfinite(p[0]) && std::isfinite(p[1]);
}

bool Same(const PointDetector::BlobRef& x, const PointDetector::BlobRef& y)
{
    return x.camera == y.camera && x.blob == y.blob;
}

// Below this many blobs, seeds or points a step runs on the calling thread:
// handing a loop to the pool costs a few microseconds, more than such a step.
constexpr std::size_t kPoolItems = 256;

// The pool for a step of `items` items: none for a small one.
Mox::WorkerPool* PoolFor(Mox::WorkerPool* workers, std::size_t items)
{
    return items >= kPoolItems ? workers : nullptr;
}

}  // namespace

int MultiViewRecovery::NearestBlob(int c, double u, double v) const
{
    const View& view = views[c];
    if (view.rowStart.size() < 2) {
        return -1;
    }
    const int rows = static_cast<int>(view.rowStart.size()) - 1;
    const double firstRow = std::floor((v - kSupportPx - view.minY) / view.rowPx);
    const double lastRow = std::floor((v + kSupportPx - view.minY) / view.rowPx);
    if (!(lastRow >= 0.0) || !(firstRow < rows)) {
        return -1;
    }
    int nearest = -1;
    double best = kSupportPx * kSupportPx;
    for (int row = std::max(0, static_cast<int>(firstRow)); row <= std::min(rows - 1, static_cast<int>(lastRow)); ++row) {
        // A row holds a few blobs: a scan finds the first one at u - kSupportPx
        // sooner than a binary search.
        const std::array<float, 3>* it = view.blobs.data() + view.rowStart[row];
        const std::array<float, 3>* end = view.blobs.data() + view.rowStart[row + 1];
        const double low = u - kSupportPx;
        const double high = u + kSupportPx;
        while (it != end && (*it)[0] < low) {
            ++it;
        }
        for (; it != end && (*it)[0] <= high; ++it) {
            const double dx = (*it)[0] - u;
            const double dy = (*it)[1] - v;
            const double d2 = dx * dx + dy * dy;
            if (d2 < best) {
                best = d2;
                nearest = static_cast<int>((*it)[2]);
            }
        }
    }
    return nearest;
}

int MultiViewRecovery::BlobAt(int camera, const std::array<float, 3>& position) const
{
    const View& view = views[static_cast<std::size_t>(camera)];
    const double x = position[0];
    const double y = position[1];
    const double z = position[2];
    // Undistorted pixels, like the blobs they are compared with.
    const auto& p = view.projection;
    const double w = p(2, 0) * x + p(2, 1) * y + p(2, 2) * z + p(2, 3);
    if (!(w > 0.0)) {
        return -1;
    }
    const double u = (p(0, 0) * x + p(0, 1) * y + p(0, 2) * z + p(0, 3)) / w;
    const double v = (p(1, 0) * x + p(1, 1) * y + p(1, 2) * z + p(1, 3)) / w;
    return NearestBlob(camera, u, v);
}

void MultiViewRecovery::Look(const std::array<float, 3>& position, std::vector<Observation>& seen) const
{
    for (std::size_t c = 0; c < views.size(); ++c) {
        const int camera = static_cast<int>(c);
        if (!views[c].calibrated ||
            std::any_of(seen.begin(), seen.end(), [camera](const Observation& o) { return o.camera == camera; })) {
            continue;
        }
        const int blob = BlobAt(camera, position);
        if (blob >= 0) {
            seen.push_back({camera, blob});
        }
    }
}

bool MultiViewRecovery::Refine(std::vector<Observation>& observations, std::size_t fewest,
                               std::array<float, 3>& position, double& worstErrorPx, double limitPx) const
{
    // Reused: a frame refines hundreds of candidates.
    thread_local std::vector<StereoGeometry::Observation> rows;
    for (;;) {
        if (observations.size() < fewest) {
            return false;
        }
        rows.clear();
        for (const Observation& o : observations) {
            const auto& blob = views[o.camera].camera->undistortedPositions[o.blob];
            StereoGeometry::Observation row;
            row.u = blob[0];
            row.v = blob[1];
            row.projection = views[o.camera].projection;
            rows.push_back(row);
        }
        float x[3];
        if (!StereoGeometry::TriangulateLinear(rows, x)) {
            return false;
        }
        position = {x[0], x[1], x[2]};
        const Eigen::Vector4d h(x[0], x[1], x[2], 1.0);
        std::size_t worst = 0;
        double worstError = -1.0;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const Eigen::Vector3d p = rows[k].projection * h;
            const double error =
                p.z() > 0.0 ? std::hypot(p.x() / p.z() - rows[k].u, p.y() / p.z() - rows[k].v) : HUGE_VAL;
            if (!(error <= worstError)) {
                worstError = error;
                worst = k;
            }
        }
        if (worstError <= limitPx) {
            worstErrorPx = worstError;
            return true;
        }
        if (observations.size() <= fewest) {
            return false;
        }
        observations.erase(observations.begin() + static_cast<std::ptrdiff_t>(worst));
    }
}

bool MultiViewRecovery::CheckMerged(const WorldPoint& point, Candidate& c) const
{
    const std::vector<Observation>& own = point.observations;
    // c is reused from frame to frame.
    c.observations.assign(own.begin(), own.end());
    c.own = own.size();
    c.position = point.position;
    c.worstErrorPx = 0.0;
    c.seedA = {-1, -1};
    c.seedB = {-1, -1};
    c.epipolarDistance = -1.0f;
    Look(point.position, c.observations);
    if (c.observations.size() > c.own) {
        // Its own blobs must agree with what the other cameras see there.
        if (!Refine(c.observations, 2, c.position, c.worstErrorPx)) {
            return false;
        }
        const auto stillOwn = std::count_if(c.observations.begin(), c.observations.end(), [&own](const Observation& o) {
            return std::any_of(own.begin(), own.end(), [&o](const Observation& x) { return Same(x, o); });
        });
        if (static_cast<std::size_t>(stillOwn) < c.own) {
            return false;
        }
        // Own blobs first again, each part in its order.
        thread_local std::vector<Observation> others;
        others.clear();
        std::size_t kept = 0;
        for (const Observation& o : c.observations) {
            if (std::any_of(own.begin(), own.end(), [&o](const Observation& x) { return Same(x, o); })) {
                c.observations[kept++] = o;
            } else {
                others.push_back(o);
            }
        }
        std::copy(others.begin(), others.end(), c.observations.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    return true;
}

void MultiViewRecovery::SeedsOf(const PointDetector::StereoPair& pair, double band, std::vector<Seed>& out) const
{
    out.clear();
    const int a = pair.cameraA->index;
    const int b = pair.cameraB->index;
    if (!views[a].calibrated || !views[b].calibrated || !pair.geometry.IsValid()) {
        return;
    }
    const auto& left = pair.rectifiedA;
    const auto& right = pair.rectifiedB;
    // One per thread, reused: a frame lists the seeds of every pair.
    thread_local std::vector<std::pair<float, int>> rowsB;
    rowsB.clear();
    for (std::size_t j = 0; j < right.size(); ++j) {
        if (!views[b].merged[j] && Finite(right[j])) {
            rowsB.emplace_back(right[j][1], static_cast<int>(j));
        }
    }
    std::sort(rowsB.begin(), rowsB.end());
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (views[a].merged[i] || !Finite(left[i])) {
            continue;
        }
        const float y = left[i][1];
        auto first = std::lower_bound(rowsB.begin(), rowsB.end(), std::make_pair(static_cast<float>(y - band), -1));
        for (auto it = first; it != rowsB.end() && it->first <= y + band; ++it) {
            out.push_back({static_cast<int>(i), it->second});
        }
    }
}

void MultiViewRecovery::Propose(const PointDetector::StereoPair& pair, const Seed& seed, Proposal& out) const
{
    out.seen = false;
    out.refined = false;
    const int a = pair.cameraA->index;
    const int b = pair.cameraB->index;
    const auto& left = pair.rectifiedA[static_cast<std::size_t>(seed.i)];
    const auto& right = pair.rectifiedB[static_cast<std::size_t>(seed.j)];
    float x[3];
    if (!pair.geometry.Triangulate(left.data(), right.data(), x)) {
        return;
    }
    // In front of both cameras of the pair.
    const Eigen::Vector4d h(x[0], x[1], x[2], 1.0);
    if (!(views[a].projection.row(2).dot(h) > 0.0) || !(views[b].projection.row(2).dot(h) > 0.0)) {
        return;
    }
    const std::array<float, 3> place{x[0], x[1], x[2]};
    // The seed's blobs and those the other cameras see there, in camera order;
    // gathered apart, as most seeds are seen by no third camera and need not
    // touch their proposal.
    thread_local std::vector<Observation> looked;
    looked.clear();
    for (std::size_t k = 0; k < views.size(); ++k) {
        const int camera = static_cast<int>(k);
        if (camera == a) {
            looked.push_back({a, seed.i});
        } else if (camera == b) {
            looked.push_back({b, seed.j});
        } else if (views[k].calibrated) {
            const int blob = BlobAt(camera, place);
            if (blob >= 0) {
                looked.push_back({camera, blob});
            }
        }
    }
    if (looked.size() < 3) {
        return;
    }
    Candidate& c = out.candidate;
    c.observations.assign(looked.begin(), looked.end());
    out.seen = true;
    c.position = place;
    out.refined = Refine(c.observations, 3, c.position, c.worstErrorPx);
    c.seedA = {a, seed.i};
    c.seedB = {b, seed.j};
    c.epipolarDistance = std::fabs(left[1] - right[1]);
}

void MultiViewRecovery::Choose(PairScratch& scratch) const
{
    // Every seed of a pair holds its own two blobs, and a proposal keeps its
    // seed's blobs for those two cameras: no two seeds of a pair propose the
    // same blobs, so each seed seen by three cameras and refined is a candidate.
    scratch.chosen.clear();
    scratch.chosenRanks.clear();
    for (std::size_t k = 0; k < scratch.seeds.size(); ++k) {
        Proposal& p = scratch.proposals[k];
        if (p.seen && p.refined) {
            scratch.chosen.push_back(&p.candidate);
            scratch.chosenRanks.push_back(RankOf(p.candidate));
        }
    }
}

void MultiViewRecovery::ProposeRecovered(int round, const std::vector<const PointDetector::StereoPair*>& pairs,
                                         double epipolarError, Mox::WorkerPool* workers,
                                         const std::vector<WorldPoint>* check)
{
    const double band = std::min(epipolarError, kBandPx);
    // Slots per pair, never shrunk: the proposals keep their buffers from frame to frame.
    std::vector<PairScratch>& scratch = rounds[static_cast<std::size_t>(round)];
    if (scratch.size() < pairs.size()) {
        scratch.resize(pairs.size());
    }
    auto seedsOf = [&](int k) {
        PairScratch& slot = scratch[static_cast<std::size_t>(k)];
        SeedsOf(*pairs[static_cast<std::size_t>(k)], band, slot.seeds);
        if (slot.proposals.size() < slot.seeds.size()) {
            slot.proposals.resize(slot.seeds.size());
        }
    };
    std::size_t blobs = 0;
    for (const PointDetector::StereoPair* pair : pairs) {
        blobs += pair->rectifiedA.size() + pair->rectifiedB.size();
    }
    if (Mox::WorkerPool* pool = PoolFor(workers, blobs)) {
        pool->Run(static_cast<int>(pairs.size()), seedsOf);
    } else {
        for (int k = 0; k < static_cast<int>(pairs.size()); ++k) {
            seedsOf(k);
        }
    }
    std::size_t totalSeeds = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        totalSeeds += scratch[k].seeds.size();
    }
    // Every seed's proposal is made on its own, so a pair's seeds are cut
    // into ranges of about equal size for all threads; each pair's candidates
    // are then taken in seed order. The merged points' checks read what the
    // proposals read and write apart: they run alongside, after the seeds.
    const std::size_t threads = workers ? static_cast<std::size_t>(workers->Workers() + 1) : 1;
    const std::size_t grain = std::max<std::size_t>(16, totalSeeds / (2 * threads) + 1);
    struct Piece {
        std::size_t pair;
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Piece> pieces;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        for (std::size_t begin = 0; begin < scratch[k].seeds.size(); begin += grain) {
            pieces.push_back({k, begin, std::min(scratch[k].seeds.size(), begin + grain)});
        }
    }
    const std::size_t points = check ? check->size() : 0;
    if (checked.size() < points) {
        checked.resize(points);
    }
    valid.assign(points, 0);
    checkedRanks.resize(points);
    const std::size_t ranges = std::min(points, 2 * threads);
    auto job = [&](int index) {
        const auto k = static_cast<std::size_t>(index);
        if (k < pieces.size()) {
            const Piece& piece = pieces[k];
            PairScratch& slot = scratch[piece.pair];
            for (std::size_t s = piece.begin; s < piece.end; ++s) {
                Propose(*pairs[piece.pair], slot.seeds[s], slot.proposals[s]);
            }
            return;
        }
        const std::size_t r = k - pieces.size();
        for (std::size_t p = points * r / ranges; p < points * (r + 1) / ranges; ++p) {
            checked[p].point = static_cast<int>(p);
            valid[p] = CheckMerged((*check)[p], checked[p]) ? 1 : 0;
            checkedRanks[p] = RankOf(checked[p]);
        }
    };
    auto choose = [&](int k) { Choose(scratch[static_cast<std::size_t>(k)]); };
    const int count = static_cast<int>(pieces.size() + ranges);
    // A seed's proposal or a point's check costs far more than an item of the other steps.
    if (Mox::WorkerPool* pool = PoolFor(workers, 8 * (totalSeeds + points))) {
        pool->Run(count, job);
    } else {
        for (int k = 0; k < count; ++k) {
            job(k);
        }
    }
    if (Mox::WorkerPool* pool = PoolFor(workers, totalSeeds)) {
        pool->Run(static_cast<int>(pairs.size()), choose);
    } else {
        for (int k = 0; k < static_cast<int>(pairs.size()); ++k) {
            choose(k);
        }
    }
    // The merged points in their order, then the pairs' proposals in pair
    // order, so that the result does not depend on the threads.
    auto add = [this](Candidate* c, Rank rank) {
        rank.index = static_cast<int>(candidates.size());
        candidates.push_back(c);
        ranks.push_back(rank);
    };
    for (std::size_t p = 0; p < points; ++p) {
        if (valid[p]) {
            add(&checked[p], checkedRanks[p]);
        }
    }
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        for (std::size_t c = 0; c < scratch[k].chosen.size(); ++c) {
            add(scratch[k].chosen[c], scratch[k].chosenRanks[c]);
        }
    }
}

void MultiViewRecovery::Settle(const PointDetector::Matrix44& inverseReference)
{
    // Seen by more cameras first, then a merged point before a recovered
    // marker, then the better fit; ties in the candidates' order. The classes
    // by views and kind are few: the ranks are dealt into them in order, and
    // each class is sorted by fit.
    std::size_t mostViews = 0;
    for (const Rank& r : ranks) {
        mostViews = std::max(mostViews, r.views);
    }
    auto classOf = [mostViews](const Rank& r) {
        return static_cast<std::size_t>((mostViews - r.views) * 2 + (r.recovered ? 1 : 0));
    };
    bucketStart.assign(2 * mostViews + 3, 0);
    for (const Rank& r : ranks) {
        ++bucketStart[classOf(r) + 1];
    }
    for (std::size_t b = 1; b < bucketStart.size(); ++b) {
        bucketStart[b] += bucketStart[b - 1];
    }
    ordered.resize(ranks.size());
    for (const Rank& r : ranks) {
        ordered[static_cast<std::size_t>(bucketStart[classOf(r)]++)] = r;
    }
    // bucketStart[b] is now where class b + 1 begins.
    for (std::size_t b = 0, begin = 0; b + 1 < bucketStart.size(); ++b) {
        const std::size_t end = static_cast<std::size_t>(bucketStart[b]);
        auto before = [](const Rank& x, const Rank& y) {
            return x.worstErrorPx != y.worstErrorPx ? x.worstErrorPx < y.worstErrorPx : x.index < y.index;
        };
        const auto first = ordered.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = ordered.begin() + static_cast<std::ptrdiff_t>(end);
        // The merged points that no other camera sees all fit exactly (0): in order already.
        if (!std::is_sorted(first, last, before)) {
            std::sort(first, last, before);
        }
        begin = end;
    }
    std::vector<Observation>& free = freeScratch;
    for (const Rank& rank : ordered) {
        Candidate& c = *candidates[static_cast<std::size_t>(rank.index)];
        free.clear();
        std::size_t ownFree = 0;
        for (std::size_t k = 0; k < c.observations.size(); ++k) {
            const Observation& o = c.observations[k];
            if (!views[o.camera].taken[o.blob]) {
                free.push_back(o);
                ownFree += k < c.own ? 1 : 0;
            }
        }
        if (c.point >= 0) {
            // A merged point that lost one of its own blobs to a marker seen
            // by more cameras was a second view of it or a pairing of two
            // markers, unless three cameras still see it without that blob
            // (two markers on one line of sight share a blob).
            if (ownFree < c.own && (ownFree < 2 || free.size() < 3)) {
                continue;
            }
            keep[c.point] = 1;
            kept[c.point].position = c.position;
            kept[c.point].observations.assign(free.begin(), free.end());
            // Its position is the triangulation of c.observations.
            keptExact[c.point] = free.size() == c.observations.size() ? 1 : 0;
        } else {
            // A recovered marker needs its pair's blobs and three free views.
            const bool pairFree =
                std::any_of(free.begin(), free.end(), [&c](const Observation& o) { return Same(o, c.seedA); }) &&
                std::any_of(free.begin(), free.end(), [&c](const Observation& o) { return Same(o, c.seedB); });
            if (!pairFree || free.size() < 3) {
                continue;
            }
            if (free.size() < c.observations.size() && !Refine(free, 3, c.position, c.worstErrorPx)) {
                continue;
            }
            float p[3];
            Matrix::TransformPoint(inverseReference, c.position.data(), p);
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
                continue;
            }
            Point3D point;
            point.position = {p[0], p[1], p[2], 1.0f};
            point.blobA = c.seedA.blob;
            point.blobB = c.seedB.blob;
            point.epipolarDistance = c.epipolarDistance;
            recovered.push_back(point);
            recoveredWorld.push_back({c.position, free});
        }
        for (const Observation& o : free) {
            views[o.camera].taken[o.blob] = 1;
        }
    }
}

double MultiViewRecovery::Residual(const Observation& o, const std::array<float, 3>& x) const
{
    const auto& p = views[o.camera].projection;
    const Eigen::Vector3d h = p * Eigen::Vector4d(x[0], x[1], x[2], 1.0);
    const auto& blob = views[o.camera].camera->undistortedPositions[o.blob];
    return h.z() > 0.0 ? std::hypot(h.x() / h.z() - blob[0], h.y() / h.z() - blob[1]) : HUGE_VAL;
}

void MultiViewRecovery::Polish(const PointDetector::Matrix44& inverseReference, std::vector<Point3D>& points,
                               std::vector<WorldPoint>& world, const std::vector<char>& exact,
                               Mox::WorkerPool* workers)
{
    // The frame's blob noise, from the points seen by three cameras or more:
    // a blob much farther from its point's projection than that belongs to
    // another marker (a neighbour pairs with it inside the row band) and
    // pulls the point off by a millimetre or more. The residuals are taken
    // side by side; their median does not depend on their order.
    residualStart.assign(world.size() + 1, 0);
    for (std::size_t p = 0; p < world.size(); ++p) {
        const std::size_t n = world[p].observations.size();
        residualStart[p + 1] = residualStart[p] + (n >= 3 ? n : 0);
    }
    residuals.resize(residualStart.back());
    worst.assign(world.size(), 0.0);
    Mox::WorkerPool::RunRangesOn(PoolFor(workers, residuals.size()), static_cast<int>(world.size()), [&](int begin, int end) {
        for (int p = begin; p < end; ++p) {
            const std::size_t k = static_cast<std::size_t>(p);
            const WorldPoint& w = world[k];
            if (w.observations.size() < 3) {
                continue;
            }
            double* out = residuals.data() + residualStart[k];
            for (const Observation& o : w.observations) {
                *out = Residual(o, w.position);
                worst[k] = std::max(worst[k], *out);
                ++out;
            }
        }
    });
    if (residuals.size() < kNoiseSamples) {
        return;
    }
    const auto middle = residuals.begin() + static_cast<std::ptrdiff_t>(residuals.size() / 2);
    std::nth_element(residuals.begin(), middle, residuals.end());
    const double limit = std::clamp(kOutlierFactor * *middle, kMinOutlierPx, kSupportPx);
    // Each point from all the cameras that see it consistently, the points side by side.
    Mox::WorkerPool::RunRangesOn(PoolFor(workers, 4 * world.size()), static_cast<int>(world.size()), [&](int begin, int end) {
        thread_local std::vector<Observation> observations;
        for (int p = begin; p < end; ++p) {
            const std::size_t k = static_cast<std::size_t>(p);
            WorldPoint& w = world[k];
            if (w.observations.size() < 3) {
                continue;
            }
            float q[3];
            if (k < exact.size() && exact[k] && worst[k] <= limit) {
                // Already the triangulation of these blobs, none of them off:
                // triangulating again gives the same position.
                Matrix::TransformPoint(inverseReference, w.position.data(), q);
                if (std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2])) {
                    points[k].position = {q[0], q[1], q[2], 1.0f};
                }
                continue;
            }
            observations.assign(w.observations.begin(), w.observations.end());
            std::array<float, 3> position = w.position;
            double worstPx = 0.0;
            if (!Refine(observations, 2, position, worstPx, limit)) {
                continue;
            }
            Matrix::TransformPoint(inverseReference, position.data(), q);
            if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) {
                continue;
            }
            points[k].position = {q[0], q[1], q[2], 1.0f};
            w.position = position;
            w.observations.assign(observations.begin(), observations.end());
        }
    });
}

std::size_t MultiViewRecovery::Run(const std::vector<std::unique_ptr<PointDetector::Camera>>& cameras,
                                   const std::vector<PointDetector::StereoPair*>& pairs, double epipolarError,
                                   const PointDetector::Matrix44& inverseReference, std::vector<Point3D>& points,
                                   std::vector<WorldPoint>& world, Mox::WorkerPool* workers)
{
    // Resized, not rebuilt: the views keep their buffers from frame to frame.
    views.resize(cameras.size());
    const int calibrated = static_cast<int>(std::count_if(
        cameras.begin(), cameras.end(), [](const std::unique_ptr<PointDetector::Camera>& c) { return c->calibrated; }));
    // The cameras' views side by side (a view's rows cost more than its blobs).
    Mox::WorkerPool::RunRangesOn(workers, static_cast<int>(cameras.size()), [&](int begin, int end) {
        for (int c = begin; c < end; ++c) {
            View& view = views[c];
            view.camera = cameras[c].get();
            view.calibrated = cameras[c]->calibrated;
            const auto& positions = cameras[c]->undistortedPositions;
            view.merged.assign(positions.size(), 0);
            view.taken.assign(positions.size(), 0);
            view.blobs.clear();
            view.rowStart.clear();
            view.minY = 0.0;
            view.rowPx = kBandPx;
            if (!view.calibrated) {
                continue;
            }
            view.projection = StereoGeometry::ProjectionMatrix(cameras[c]->model);
            // Rows of at least kBandPx, each sorted by x.
            view.minY = HUGE_VAL;
            double maxY = -HUGE_VAL;
            for (const auto& p : positions) {
                if (Finite(p)) {
                    view.minY = std::min(view.minY, static_cast<double>(p[1]));
                    maxY = std::max(maxY, static_cast<double>(p[1]));
                }
            }
            if (maxY >= view.minY) {
                view.rowPx = std::max(kBandPx, (maxY - view.minY) / 4096.0);
                const int rows = static_cast<int>((maxY - view.minY) / view.rowPx) + 1;
                view.rowStart.assign(rows + 1, 0);
                thread_local std::vector<int> rowOf;
                thread_local std::vector<int> fill;
                rowOf.assign(positions.size(), -1);
                for (std::size_t b = 0; b < positions.size(); ++b) {
                    if (Finite(positions[b])) {
                        rowOf[b] = std::min(rows - 1, static_cast<int>((positions[b][1] - view.minY) / view.rowPx));
                        ++view.rowStart[rowOf[b] + 1];
                    }
                }
                for (int r = 0; r < rows; ++r) {
                    view.rowStart[r + 1] += view.rowStart[r];
                }
                view.blobs.resize(view.rowStart[rows]);
                fill.assign(view.rowStart.begin(), view.rowStart.end() - 1);
                for (std::size_t b = 0; b < positions.size(); ++b) {
                    if (rowOf[b] >= 0) {
                        view.blobs[fill[rowOf[b]]++] = {positions[b][0], positions[b][1], static_cast<float>(b)};
                    }
                }
                for (int r = 0; r < rows; ++r) {
                    if (view.rowStart[r + 1] - view.rowStart[r] > 1) {
                        std::sort(view.blobs.begin() + view.rowStart[r], view.blobs.begin() + view.rowStart[r + 1],
                                  [](const std::array<float, 3>& x, const std::array<float, 3>& y) { return x[0] < y[0]; });
                    }
                }
            }
        }
    });
    // With two cameras there is nothing to check a pair's match against.
    if (calibrated < 3 || points.size() != world.size()) {
        return 0;
    }
    for (const WorldPoint& w : world) {
        for (const Observation& o : w.observations) {
            if (o.camera >= 0 && static_cast<std::size_t>(o.camera) < views.size() && o.blob >= 0 &&
                static_cast<std::size_t>(o.blob) < views[o.camera].merged.size()) {
                views[o.camera].merged[o.blob] = 1;
            }
        }
    }
    candidates.clear();
    ranks.clear();
    // Every three cameras hold a pair of the first round, so it proposes every
    // marker seen by three cameras whose blobs are free; the second round
    // proposes from the blobs the first left, with the other pairs.
    std::vector<const PointDetector::StereoPair*> first;
    std::vector<const PointDetector::StereoPair*> second;
    const int half = (static_cast<int>(views.size()) + 1) / 2;
    for (const PointDetector::StereoPair* pair : pairs) {
        const bool together = (pair->cameraA->index < half) == (pair->cameraB->index < half);
        (together ? first : second).push_back(pair);
    }
    keep.assign(points.size(), 0);
    // Kept from frame to frame for the buffers of its points; Settle sets every one it keeps.
    kept.resize(points.size());
    keptExact.assign(points.size(), 0);
    recovered.clear();
    recoveredWorld.clear();
    ProposeRecovered(0, first, epipolarError, workers, &world);
    // A proposal that every camera sees closely has no rival with more
    // views: its blobs seed no second-round proposal.
    const std::size_t everyCamera = static_cast<std::size_t>(calibrated);
    for (const Candidate* c : candidates) {
        if (c->point < 0 && c->observations.size() == everyCamera && c->worstErrorPx <= 0.5 * kSupportPx) {
            for (const Observation& o : c->observations) {
                views[o.camera].merged[o.blob] = 1;
            }
        }
    }
    ProposeRecovered(1, second, epipolarError, workers);
    Settle(inverseReference);

    std::size_t count = 0;
    exact.clear();
    for (std::size_t p = 0; p < points.size(); ++p) {
        if (keep[p]) {
            points[count] = points[p];
            world[count].position = kept[p].position;
            // Swapped, not moved: both keep a buffer for the next frame.
            world[count].observations.swap(kept[p].observations);
            exact.push_back(keptExact[p]);
            ++count;
        }
    }
    points.resize(count);
    world.resize(count);
    points.insert(points.end(), recovered.begin(), recovered.end());
    world.insert(world.end(), std::make_move_iterator(recoveredWorld.begin()), std::make_move_iterator(recoveredWorld.end()));
    // A recovered marker's position is the triangulation of its blobs.
    exact.resize(world.size(), 1);
    Polish(inverseReference, points, world, exact, workers);
    return recovered.size();
}
