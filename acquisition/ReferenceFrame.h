#pragma once

#include <array>
#include <string>

// The user's reference frame file "otracker.ref": a row-major 4×4 written as
// "[" + 16 numbers + "]", rows broken by "\r\n ". Pure functions; thread-safe.
class ReferenceFrame {
public:
    using Matrix44 = std::array<float, 16>;

    static constexpr const char* kFileName = "otracker.ref";
    static constexpr const char* kTempFileName = "otracker.tmp";

    // The file text: default stream format (six significant digits), ", "
    // between elements, "\r\n " after the 4th, 8th and 12th.
    static std::string Format(const Matrix44& m);

    // Parses the file text: the first character is skipped, then up to 16
    // white-space separated tokens, each cut at its first ",". False when a
    // token is "nan" (also "nan]", a signed form or "inf": they cannot be a
    // valid element). An empty token or text that is no number gives 0;
    // elements beyond the last token keep the identity's values.
    static bool Parse(const std::string& text, Matrix44& out);

    // Why a matrix cannot be the reference, as the text of the refusal; null
    // when it can. It must be a rigid transform: every element finite, each
    // column of the upper-left 3×3 with a squared length within 0.001 of 1
    // (single precision), a determinant near +1 (no mirror, no shear), a
    // translation within kMaxTranslationMetres along each axis and the last row
    // 0 0 0 1. The one rule for the file and for clients.
    static const char* Problem(const Matrix44& m);
    static bool IsValid(const Matrix44& m) { return Problem(m) == nullptr; }

    static constexpr const char* kNonOrthonormalText =
        "Setting reference failed. Supplied rotation component is non-orthonormal.";
    static constexpr const char* kReflectionText =
        "Setting reference failed. Supplied rotation component is a reflection (determinant -1).";
    static constexpr const char* kNotHomogeneousText =
        "Setting reference failed. Last row is not homogeneous [0 0 0 1].";
    static constexpr const char* kTooFarText =
        "Setting reference failed. Supplied translation is more than 1000 m along an axis.";

    // Farther away, single-precision points lose millimetres and no target is recognised.
    static constexpr double kMaxTranslationMetres = 1000.0;

    // folder + "/" + kFileName.
    static std::string PathIn(const std::string& folder);

    static Matrix44 Identity();
};
