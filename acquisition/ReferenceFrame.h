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

    // Each column of the upper-left 3×3 has a squared length within 0.001 of 1
    // (single precision) and every element is finite.
    static bool IsValid(const Matrix44& m);

    // folder + "/" + kFileName.
    static std::string PathIn(const std::string& folder);

    static Matrix44 Identity();
};
