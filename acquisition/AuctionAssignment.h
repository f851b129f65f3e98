#pragma once

#include <vector>

#include <Eigen/Core>

// One-to-one assignment of the rows of a weight matrix to its columns by a
// forward auction (Bertsekas 1988) over the edges heavier than `threshold`.
// Returns one entry per row: the assigned column, or -1. Pure; thread-safe.
// Elements that are not finite never form an edge.
std::vector<int> AuctionAssignment(const Eigen::MatrixXd& weights, double threshold);
