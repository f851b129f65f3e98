#pragma once

#include <vector>

#include <Eigen/Core>

// One-to-one assignment of the rows of a weight matrix to its columns by a
// forward auction (Bertsekas 1988) over the edges heavier than `threshold`.
// Returns one entry per row: the assigned column, or -1. Pure; thread-safe.
// Elements that are not finite never form an edge.
std::vector<int> AuctionAssignment(const Eigen::MatrixXd& weights, double threshold);

// One element of a sparse weight matrix.
struct AuctionEdge {
    int row;
    int column;
    double weight;
};

// The same assignment for a rows × columns matrix of which only `elements` are
// given (every other element is no edge), in time linear in the elements and
// the bidding passes. `elements` is reordered; entries outside the matrix are
// ignored. Fills `match` with one entry per row. Thread-safe.
void AuctionAssignment(int rows, int columns, std::vector<AuctionEdge>& elements, double threshold,
                       std::vector<int>& match);
