/*
 * Quaternion arithmetic in w, x, y, z order, with conversions to and from 4 x 4 matrices. Read row
 * by row, the matrix of a quaternion is the transpose of the usual column-vector form, so the
 * matrix of q1 * q2 is the matrix of q2 times that of q1. ToMatrix and FromMatrix share this
 * convention and must change together. Exp and ScaledLog work with half the rotation angle.
 */
#include "core/TQuaternion.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace {

// acos of a cosine that rounding may have pushed just outside [-1, 1].
float SafeAcos(float c)
{
    return std::acos(std::clamp(c, -1.0f, 1.0f));
}

}  // namespace

TQuaternion TQuaternion::operator*(const TQuaternion& r) const
{
    return TQuaternion(w * r.w - x * r.x - y * r.y - z * r.z,
                       w * r.x + x * r.w + y * r.z - z * r.y,
                       w * r.y - x * r.z + y * r.w + z * r.x,
                       w * r.z + x * r.y - y * r.x + z * r.w);
}

float TQuaternion::Dot(const TQuaternion& r) const
{
    return w * r.w + x * r.x + y * r.y + z * r.z;
}

float TQuaternion::SquaredNorm() const
{
    return Dot(*this);
}

bool TQuaternion::Normalize()
{
    const float n = std::sqrt(SquaredNorm());
    // On failure the components stay as they were.
    if (n < 1e-10f) {
        std::cerr << "Zero length quaternion in TQuaternion::Normalize()" << std::endl;
        return false;
    }
    w /= n;
    x /= n;
    y /= n;
    z /= n;
    return true;
}

TQuaternion TQuaternion::Inverse() const
{
    const float n2 = SquaredNorm();
    // The limit applies to the squared length, so quaternions shorter than 1e-4 give the identity.
    if (n2 < 1e-8f)
        return Identity();
    return TQuaternion(w / n2, -x / n2, -y / n2, -z / n2);
}

TQuaternion TQuaternion::Relative(const TQuaternion& q1, const TQuaternion& q2)
{
    // With matching signs the relative w is not negative, so AngleBetween reports at most 180
    // degrees.
    const TQuaternion other = q1.Dot(q2) < 0.0f ? -q2 : q2;
    return q1 * other.Inverse();
}

std::array<float, 16> TQuaternion::ToMatrix() const
{
    std::array<float, 16> m;
    ToMatrix(m.data());
    return m;
}

void TQuaternion::ToMatrix(float m[16]) const
{
    // These formulas assume unit length; nothing is normalised here.
    m[0] = 1.0f - 2.0f * (y * y + z * z);
    m[1] = 2.0f * (x * y + w * z);
    m[2] = 2.0f * (x * z - w * y);
    m[3] = 0.0f;
    m[4] = 2.0f * (x * y - w * z);
    m[5] = 1.0f - 2.0f * (x * x + z * z);
    m[6] = 2.0f * (y * z + w * x);
    m[7] = 0.0f;
    m[8] = 2.0f * (x * z + w * y);
    m[9] = 2.0f * (y * z - w * x);
    m[10] = 1.0f - 2.0f * (x * x + y * y);
    m[11] = 0.0f;
    m[12] = 0.0f;
    m[13] = 0.0f;
    m[14] = 0.0f;
    m[15] = 1.0f;
}

TQuaternion TQuaternion::FromMatrix(const float pose[16])
{
    auto m = [pose](int r, int c) { return pose[r * 4 + c]; };
    TQuaternion q;
    const float t = m(0, 0) + m(1, 1) + m(2, 2);
    if (t > 1e-8f) {
        // s is twice w: the identity has t = 3, so s = 2, w = 1 and f = 0.25.
        const float s = std::sqrt(t + 1.0f);
        const float f = 0.5f / s;
        q.w = s * 0.5f;
        q.x = (m(1, 2) - m(2, 1)) * f;
        q.y = (m(2, 0) - m(0, 2)) * f;
        q.z = (m(0, 1) - m(1, 0)) * f;
    } else {
        // Largest diagonal element; m00 wins a tie with m11, m22 must be
        // strictly larger than both.
        int i = m(1, 1) > m(0, 0) ? 1 : 0;
        // Starting from the largest diagonal element gives the largest of x, y and z, which avoids
        // dividing by a small number when w is near zero.
        if (m(2, 2) > m(i, i))
            i = 2;
        // The cyclic order i, j, k keeps the signs of the differences the same as in the branch
        // above.
        const int j = (i + 1) % 3;
        const int k = (j + 1) % 3;
        // s is twice component i. A half turn about x has the diagonal 1, -1, -1, so s = 2, x = 1
        // and w = 0.
        float s = std::sqrt(m(i, i) - (m(j, j) + m(k, k)) + 1.0f);
        float v[3];
        v[i] = s * 0.5f;
        if (s != 0.0f)
            s = 0.5f / s;
        q.w = (m(j, k) - m(k, j)) * s;
        v[j] = (m(j, i) + m(i, j)) * s;
        v[k] = (m(k, i) + m(i, k)) * s;
        q.x = v[0];
        q.y = v[1];
        q.z = v[2];
    }
    q.Normalize();
    return q;
}

float TQuaternion::AngleBetween(const TQuaternion& q1, const TQuaternion& q2)
{
    TQuaternion r = Relative(q1, q2);
    r.Normalize();
    // w is the cosine of half the angle, so the factor is 2 * 180 / pi: w = 0.7071 gives 0.7854
    // and then 90 degrees.
    return SafeAcos(r.w) * 114.59156f;
}

TQuaternion TQuaternion::Exp(const std::array<float, 3>& v)
{
    const float a = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Avoids 0 / 0 in the next step.
    if (a < 1e-8f)
        return Identity();
    // The length of v is half the angle: v = (pi / 4, 0, 0) is a turn of 90 degrees about x.
    const float f = std::sin(a) / a;
    return TQuaternion(std::cos(a), v[0] * f, v[1] * f, v[2] * f);
}

std::array<float, 3> TQuaternion::ScaledLog() const
{
    // A negative w gives theta above 90 degrees, the long way round, so callers that want the
    // short way align signs first, as PoseHistory::Extrapolate does.
    const float theta = SafeAcos(w);
    const float s = std::sin(theta);
    if (std::fabs(s) > 1e-8f) {
        // The system's own scaling, × sin θ / θ (not the true logarithm's θ / sin θ): predictions
        // and the tremor filter are tuned to it, and it differs from the logarithm only by
        // (sin θ / θ)², under 0.1 % at the rotations of one frame.
        const float f = s / theta;
        return {x * f, y * f, z * f};
    }
    return {x, y, z};
}
