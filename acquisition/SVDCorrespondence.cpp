/*
 * Collects a subclass's weights in a matrix and turns it into a one-to-one assignment. Compute
 * sets the significant singular values to 1 and keeps a pair that is the largest entry of both its
 * row and its column; ComputeAuction hands the same matrix to the auction. Each call starts match
 * afresh, so the later result replaces the earlier.
 */
#include "acquisition/SVDCorrespondence.h"

#include <cmath>

#include <Eigen/SVD>

#include "acquisition/AuctionAssignment.h"

SVDCorrespondence::SVDCorrespondence(int rows_, int columns_)
    : rows(rows_ > 0 ? rows_ : 0), columns(columns_ > 0 ? columns_ : 0), match(rows, -1)
{
}

Eigen::MatrixXd SVDCorrespondence::WeightMatrix() const
{
    Eigen::MatrixXd g(rows, columns);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            const double w = Weight(i, j);
            // One NaN or infinity would spoil the whole decomposition, so such a pair weighs
            // nothing.
            g(i, j) = std::isfinite(w) ? w : 0.0;
        }
    }
    return g;
}

void SVDCorrespondence::Compute()
{
    match.assign(rows, -1);
    if (rows == 0 || columns == 0) {
        return;
    }
    const Eigen::MatrixXd g = WeightMatrix();
    Eigen::BDCSVD<Eigen::MatrixXd> svd(g, Eigen::ComputeThinU | Eigen::ComputeThinV);
    svdU = svd.matrixU();
    singularValues = svd.singularValues();
    svdV = svd.matrixV();

    // P = U·E·Vᵀ with E keeping only the non-vanishing singular values.
    Eigen::VectorXd e(singularValues.size());
    for (Eigen::Index k = 0; k < singularValues.size(); ++k) {
        e(k) = std::fabs(static_cast<float>(singularValues(k))) >= 1e-6f ? 1.0 : 0.0;
    }
    const Eigen::MatrixXd p = svdU * e.asDiagonal() * svdV.transpose();

    for (int i = 0; i < rows; ++i) {
        int j = -1;
        double best = -1000000.0;
        for (int c = 0; c < columns; ++c) {
            if (p(i, c) > best) {
                best = p(i, c);
                j = c;
            }
        }
        if (j < 0) {
            continue;
        }
        // Column j must choose row i in return: with rows (0.9, 0.2) and (0.8, 0.3) both prefer
        // column 0, whose largest entry is in row 0, so row 1 stays -1.
        int k = -1;
        best = -1000000.0;
        for (int r = 0; r < rows; ++r) {
            if (p(r, j) > best) {
                best = p(r, j);
                k = r;
            }
        }
        if (k == i && p(i, j) > svdThreshold) {
            match[i] = j;
        }
    }
}

void SVDCorrespondence::ComputeAuction(double threshold)
{
    match.assign(rows, -1);
    if (rows == 0 || columns == 0) {
        return;
    }
    match = AuctionAssignment(WeightMatrix(), threshold);
}
