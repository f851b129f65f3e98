#pragma once

#include <vector>

#include <Eigen/Core>

// One-to-one correspondence between two point sets drawn from a weight matrix:
// the SVD assignment of Scott and Longuet-Higgins (1991) and the auction
// variant. Subclasses give the weight of a (row, column) pair.
// Not thread-safe; one instance per assignment.
class SVDCorrespondence {
public:
    SVDCorrespondence(int rows, int columns);
    virtual ~SVDCorrespondence() = default;

    // Weight of row i against column j; larger is a better match.
    virtual double Weight(int i, int j) const = 0;

    // SVD assignment: fills match. Nothing is assigned when either set is empty.
    void Compute();

    // For each row the assigned column, or -1.
    const std::vector<int>& Match() const { return match; }
    int Rows() const { return rows; }
    int Columns() const { return columns; }

protected:
    // Auction assignment over the weights with the given edge threshold.
    void ComputeAuction(double threshold);
    Eigen::MatrixXd WeightMatrix() const;

    int rows;
    int columns;
    std::vector<int> match;
    // Minimum value of an SVD assignment.
    double svdThreshold = 0.1;

    // Decomposition of the last weight matrix.
    Eigen::MatrixXd svdU;
    Eigen::VectorXd singularValues;
    Eigen::MatrixXd svdV;
};
