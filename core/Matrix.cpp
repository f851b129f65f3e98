/*
 * Computes with row-major 4×4 matrices in plain float arrays, sharing no state between calls;
 * inversion takes its adjugate and determinant from MoxMatrix.
 */
#include "core/Matrix.h"

#include <iostream>

#include "core/MoxMatrix.h"

Matrix::Pose Matrix::Identity()
{
    return {1.0f, 0.0f, 0.0f, 0.0f,
            0.0f, 1.0f, 0.0f, 0.0f,
            0.0f, 0.0f, 1.0f, 0.0f,
            0.0f, 0.0f, 0.0f, 1.0f};
}

Matrix::Pose Matrix::Multiply(const Pose& a, const Pose& b)
{
    Pose out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += a[r * 4 + k] * b[k * 4 + c];
            out[r * 4 + c] = sum;
        }
    return out;
}

bool Matrix::Inverse(float m[16])
{
    // The adjugate formula is the same for row- and column-major storage.
    float adj[16];
    const float det = mox_adjugate_mat44(m, adj);
    // m is overwritten only past this test, so a refused matrix stays intact.
    if (det == 0.0f) {
        std::cout << "Singular matrix in Matrix::Inverse()" << std::endl;
        return false;
    }
    for (int i = 0; i < 16; ++i)
        m[i] = adj[i] / det;
    return true;
}

void Matrix::TransformPoint(const Pose& m, const float in[3], float out[3])
{
    // Collecting the result in r first lets in and out be the same array.
    float r[4];
    for (int row = 0; row < 4; ++row) {
        r[row] = m[row * 4 + 0] * in[0] + m[row * 4 + 1] * in[1] + m[row * 4 + 2] * in[2] + m[row * 4 + 3];
    }
    // With a bottom row of (0, 0, 0, 1) w is 1 and the division changes nothing.
    const float w = r[3] != 0.0f ? r[3] : 1.0f;
    out[0] = r[0] / w;
    out[1] = r[1] / w;
    out[2] = r[2] / w;
}
