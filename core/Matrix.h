#pragma once

#include <array>

// Operations on 4×4 pose matrices: 16 floats stored row by row
// (element (r, c) at index r × 4 + c), translation in column 3.
// Pure functions; thread-safe.
class Matrix {
public:
    using Pose = std::array<float, 16>;

    static Pose Identity();

    // a · b.
    static Pose Multiply(const Pose& a, const Pose& b);

    // Inverts in place by the adjugate over the determinant (cofactor
    // expansion, single precision). A determinant of exactly 0 prints
    // "Singular matrix in Matrix::Inverse()" to standard output, leaves the
    // matrix unchanged and returns false.
    static bool Inverse(float m[16]);
    static bool Inverse(Pose& m) { return Inverse(m.data()); }
    // m applied to the point (x, y, z, 1), divided by the resulting w (taken as 1 when it is 0).
    static void TransformPoint(const Pose& m, const float in[3], float out[3]);
};
