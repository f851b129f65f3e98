#pragma once

#include <cstddef>
#include <vector>

#include "core/PoseMatrix.h"

// Horn's closed-form absolute orientation with unit quaternions (Horn 1987):
// the rigid pose that carries the model points onto the measured points,
// element by element, in the least-squares sense. Points are single
// precision; centroids, sums and the 4x4 eigenproblem run in double.
// Pure; any thread.
//
// Fewer than three distinct or collinear points give one of the poses that
// fit equally well; the result is always finite for finite input. When
// `degenerate` is given it is set when the eigenvector of the largest
// eigenvalue had to be replaced.
PoseMatrix AbsoluteOrientation(const Vec3f* modelPoints, const Vec3f* measuredPoints,
                               std::size_t count, bool* degenerate = nullptr);

inline PoseMatrix AbsoluteOrientation(const std::vector<Vec3f>& modelPoints,
                                      const std::vector<Vec3f>& measuredPoints,
                                      bool* degenerate = nullptr)
{
    const std::size_t count = modelPoints.size() < measuredPoints.size() ? modelPoints.size()
                                                                         : measuredPoints.size();
    return AbsoluteOrientation(modelPoints.data(), measuredPoints.data(), count, degenerate);
}
