/*
 * Does column-major 3×3 and 4×4 arithmetic on bare float arrays. The inverses divide an adjugate
 * by its determinant and hand back the undivided adjugate when the determinant is too close to
 * zero. The point transforms append a 1 and divide by the resulting w. Results are gathered in
 * locals before the output is written, which is what lets input and output be the same array.
 */
#include "core/MoxMatrix.h"

#include <cmath>
#include <iostream>

namespace {

// 3×3 adjugate and determinant; column-major like its callers (the formula
// is the same for row-major storage).
float Adjugate33(const float a[9], float adj[9])
{
    // a[c * 3 + r]
    const float a00 = a[0], a10 = a[1], a20 = a[2];
    const float a01 = a[3], a11 = a[4], a21 = a[5];
    const float a02 = a[6], a12 = a[7], a22 = a[8];
    // Each cofactor's sign is folded into the order of its operands: b01 is -(a01 · a22 - a02 ·
    // a21), already transposed into its place in the adjugate.
    const float b00 = a11 * a22 - a12 * a21;
    const float b01 = a02 * a21 - a01 * a22;
    const float b02 = a01 * a12 - a02 * a11;
    const float b10 = a12 * a20 - a10 * a22;
    const float b11 = a00 * a22 - a02 * a20;
    const float b12 = a02 * a10 - a00 * a12;
    const float b20 = a10 * a21 - a11 * a20;
    const float b21 = a01 * a20 - a00 * a21;
    const float b22 = a00 * a11 - a01 * a10;
    adj[0] = b00;
    adj[1] = b10;
    adj[2] = b20;
    adj[3] = b01;
    adj[4] = b11;
    adj[5] = b21;
    adj[6] = b02;
    adj[7] = b12;
    adj[8] = b22;
    // Row 0 of the input times column 0 of the adjugate gives the determinant without computing
    // new minors.
    return a00 * b00 + a01 * b10 + a02 * b20;
}

}  // namespace

float mox_adjugate_mat44(const float in[16], float adj[16])
{
    // Laplace expansion over the 2×2 minors of elements 0-7 and 8-15.
    const float* m = in;
    // s0 to s5 take the position pairs (0,1), (0,2), (0,3), (1,2), (1,3), (2,3) within elements
    // 0-3 and 4-7. The c values number the same pairs within 8-11 and 12-15, so s0 and c5 use
    // complementary pairs, as do s1 and c4.
    const float s0 = m[0] * m[5] - m[4] * m[1];
    const float s1 = m[0] * m[6] - m[4] * m[2];
    const float s2 = m[0] * m[7] - m[4] * m[3];
    const float s3 = m[1] * m[6] - m[5] * m[2];
    const float s4 = m[1] * m[7] - m[5] * m[3];
    const float s5 = m[2] * m[7] - m[6] * m[3];

    const float c5 = m[10] * m[15] - m[14] * m[11];
    const float c4 = m[9] * m[15] - m[13] * m[11];
    const float c3 = m[9] * m[14] - m[13] * m[10];
    const float c2 = m[8] * m[15] - m[12] * m[11];
    const float c1 = m[8] * m[14] - m[12] * m[10];
    const float c0 = m[8] * m[13] - m[12] * m[9];

    // adj may be the same array as in, and the lines below keep reading m, so nothing goes to adj
    // until all sixteen values exist.
    float out[16];
    out[0] = m[5] * c5 - m[6] * c4 + m[7] * c3;
    out[1] = -m[1] * c5 + m[2] * c4 - m[3] * c3;
    out[2] = m[13] * s5 - m[14] * s4 + m[15] * s3;
    out[3] = -m[9] * s5 + m[10] * s4 - m[11] * s3;

    out[4] = -m[4] * c5 + m[6] * c2 - m[7] * c1;
    out[5] = m[0] * c5 - m[2] * c2 + m[3] * c1;
    out[6] = -m[12] * s5 + m[14] * s2 - m[15] * s1;
    out[7] = m[8] * s5 - m[10] * s2 + m[11] * s1;

    out[8] = m[4] * c4 - m[5] * c2 + m[7] * c0;
    out[9] = -m[0] * c4 + m[1] * c2 - m[3] * c0;
    out[10] = m[12] * s4 - m[13] * s2 + m[15] * s0;
    out[11] = -m[8] * s4 + m[9] * s2 - m[11] * s0;

    out[12] = -m[4] * c3 + m[5] * c1 - m[6] * c0;
    out[13] = m[0] * c3 - m[1] * c1 + m[2] * c0;
    out[14] = -m[12] * s3 + m[13] * s1 - m[14] * s0;
    out[15] = m[8] * s3 - m[9] * s1 + m[10] * s0;

    // For a diagonal of 2, 3, 4, 5 only s0 = 6 and c5 = 20 are non-zero, so det = 120; out[0] is 3
    // · 20 = 60, and 60 / 120 gives the expected 1/2.
    const float det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    for (int i = 0; i < 16; ++i)
        adj[i] = out[i];
    return det;
}

bool mox_invert_mat33(const float in[9], float out[9])
{
    float adj[9];
    const float det = Adjugate33(in, adj);
    // The limit is absolute, not relative to the size of the entries: a diagonal of three 0.001
    // values has a determinant of about 1e-9 and is refused.
    if (std::fabs(det) < 1e-8f) {
        std::cout << "mox_invert_mat33: Non-singular matrix, no inverse! (just adjoint)\n" << std::flush;
        for (int i = 0; i < 9; ++i)
            out[i] = adj[i];
        return false;
    }
    for (int i = 0; i < 9; ++i)
        out[i] = adj[i] / det;
    return true;
}

bool mox_invert_mat44(const float in[16], float out[16])
{
    float adj[16];
    const float det = mox_adjugate_mat44(in, adj);
    // Stricter than Matrix::Inverse, which refuses only an exact 0. Here out is written even on
    // failure, so callers must check the result before using it as an inverse.
    if (std::fabs(det) < 1e-8f) {
        std::cerr << "mox_invert_mat44: Non-singular matrix, no inverse! (just adjoint)\n" << std::flush;
        for (int i = 0; i < 16; ++i)
            out[i] = adj[i];
        return false;
    }
    for (int i = 0; i < 16; ++i)
        out[i] = adj[i] / det;
    return true;
}

bool mox_mult_mat33vect2(const float m[9], const float p[2], float out[2])
{
    const float x = m[0] * p[0] + m[3] * p[1] + m[6];
    const float y = m[1] * p[0] + m[4] * p[1] + m[7];
    const float w = m[2] * p[0] + m[5] * p[1] + m[8];
    // Only an exact 0 is caught; a tiny w still divides and gives very large coordinates.
    if (w == 0.0f) {
        std::cerr << "Warning: Zero division in mox_mult_mat33vect2\n" << std::flush;
        out[0] = x;
        out[1] = y;
        return false;
    }
    out[0] = x / w;
    out[1] = y / w;
    return true;
}

bool mox_mult_mat44vect3(const float m[16], const float p[3], float out[3])
{
    // Elements 12 to 14 are the translation column, added unscaled because the fourth coordinate
    // is taken as 1.
    const float x = m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12];
    const float y = m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13];
    const float z = m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14];
    const float w = m[3] * p[0] + m[7] * p[1] + m[11] * p[2] + m[15];
    if (w == 0.0f) {
        std::cerr << "Warning: Zero division in mox_mult_mat44vect3\n" << std::flush;
        out[0] = x;
        out[1] = y;
        out[2] = z;
        return false;
    }
    out[0] = x / w;
    out[1] = y / w;
    out[2] = z / w;
    return true;
}

void mox_mult_mat33(const float a[9], const float b[9], float out[9])
{
    float r[9];
    // Column c of the product is a applied to column c of b.
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r[c * 3 + row] = a[0 * 3 + row] * b[c * 3 + 0] + a[1 * 3 + row] * b[c * 3 + 1] +
                             a[2 * 3 + row] * b[c * 3 + 2];
    for (int i = 0; i < 9; ++i)
        out[i] = r[i];
}

float mox_vect3_length(const float v[3])
{
    // A zero vector gives 0, so a caller that normalises by this length must test it first.
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}
