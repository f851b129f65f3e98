#pragma once

#include <array>

// Unit quaternion (w, x, y, z), w first, in single precision. Fixes the
// system's one rotation convention: ToMatrix/FromMatrix are each other's
// inverse and every filter, prediction and angle measurement goes through them.
// Plain value type; thread-safe as any value.
class TQuaternion {
public:
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    TQuaternion() = default;
    TQuaternion(float w, float x, float y, float z) : w(w), x(x), y(y), z(z) {}

    static TQuaternion Identity() { return TQuaternion(); }

    // Hamilton product this ⊗ r.
    TQuaternion operator*(const TQuaternion& r) const;
    TQuaternion operator-() const { return TQuaternion(-w, -x, -y, -z); }

    float Dot(const TQuaternion& r) const;
    float SquaredNorm() const;
    // The conjugate (w, -x, -y, -z), the inverse of a unit quaternion.
    TQuaternion Conjugate() const { return TQuaternion(w, -x, -y, -z); }

    // Scales to unit length. Below a length of 1e-10 it prints
    // "Zero length quaternion in TQuaternion::Normalize()" to the error stream,
    // stays unchanged and returns false.
    bool Normalize();

    // Conjugate divided by the squared norm; the identity below a squared norm of 1e-8.
    TQuaternion Inverse() const;

    // q1 ⊗ Inverse(q2), with q2 negated first when q1 · q2 < 0, so the result
    // is the shorter of the two equivalent relative rotations.
    static TQuaternion Relative(const TQuaternion& q1, const TQuaternion& q2);

    // Rotation part of a pose matrix (16 floats, row by row); translation 0,
    // row 3 = 0 0 0 1.
    std::array<float, 16> ToMatrix() const;
    void ToMatrix(float pose[16]) const;

    // The quaternion whose ToMatrix reproduces the rotation part (rows and
    // columns 0-2) of a row-major pose, normalised.
    static TQuaternion FromMatrix(const float pose[16]);
    static TQuaternion FromMatrix(const std::array<float, 16>& pose) { return FromMatrix(pose.data()); }

    // Angle of the relative rotation between q1 and q2 in degrees, 0 to 180;
    // q and -q are the same rotation.
    static float AngleBetween(const TQuaternion& q1, const TQuaternion& q2);

    // Quaternion of a rotation vector v (half-angle times axis, the form that
    // ScaledLog returns): (cos|v|, v sin|v| / |v|); the identity when |v| < 1e-8.
    static TQuaternion Exp(const std::array<float, 3>& v);

    // Logarithm of a unit quaternion: the vector part scaled to length acos(w)
    // (half the rotation angle), so Exp(ScaledLog(q)) == q. Multiplying it by f
    // and exponentiating gives the rotation raised to the power f.
    // Below |sin(acos(w))| = 1e-8 the vector part is returned as it is.
    std::array<float, 3> ScaledLog() const;
};
