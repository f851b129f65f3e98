/*
 * Turns a row-major 4×4 transform into the text of the reference file and back, and decides
 * whether a matrix may be the reference. Parse refuses only texts with a nan or infinity word; it
 * does not ask whether the numbers form a rigid transform, so a parsed matrix still has to pass
 * Problem before it is used. No state is kept between calls.
 */
#include "acquisition/ReferenceFrame.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

std::string ReferenceFrame::Format(const Matrix44& m)
{
    std::ostringstream out;
    out << "[";
    for (int i = 0; i < 16; ++i) {
        out << m[i];
        if (i == 15) {
            break;
        }
        out << ((i % 4 == 3) ? "\r\n " : ", ");
    }
    out << "]";
    return out.str();
}

namespace {

// "nan", "-nan", "+nan(...)", "inf", "infinity" in any letter case, with any
// trailing "]".
bool IsNonFiniteWord(std::string token)
{
    // Parse splits at white space, so the closing bracket sticks to the last element and "nan]"
    // must count as "nan".
    while (!token.empty() && token.back() == ']') {
        token.pop_back();
    }
    std::size_t start = 0;
    if (!token.empty() && (token[0] == '-' || token[0] == '+')) {
        start = 1;
    }
    std::string word = token.substr(start, 3);
    // std::tolower is undefined for a negative char, hence the unsigned char parameter.
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    return word == "nan" || word == "inf";
}

}  // namespace

bool ReferenceFrame::Parse(const std::string& text, Matrix44& out)
{
    Matrix44 m = Identity();
    std::istringstream in(text);
    // Takes off the "[", which would otherwise stay on the first number: "[1" is no number and
    // would become 0.
    in.get();
    std::string token;
    for (int i = 0; i < 16; ++i) {
        if (!(in >> token)) {
            break;
        }
        const std::size_t comma = token.find(',');
        if (comma != std::string::npos) {
            token.erase(comma);
        }
        if (token == "nan" || IsNonFiniteWord(token)) {
            return false;
        }
        float value = 0.0f;
        if (!token.empty()) {
            std::istringstream number(token);
            // Text that is no number, or out of float range, gives 0.
            if (!(number >> value)) {
                // A number out of range, such as 1e50, leaves the largest float in value, so it is
                // set back.
                value = 0.0f;
            }
        }
        m[i] = value;
    }
    out = m;
    return true;
}

const char* ReferenceFrame::Problem(const Matrix44& m)
{
    for (float v : m) {
        if (!std::isfinite(v)) {
            return kNonOrthonormalText;
        }
    }
    for (int c = 0; c < 3; ++c) {
        const float a = m[0 * 4 + c];
        const float b = m[1 * 4 + c];
        const float d = m[2 * 4 + c];
        const float squared = a * a + b * b + d * d;
        if (!(std::fabs(squared - 1.0f) < 0.001f)) {
            return kNonOrthonormalText;
        }
    }
    // Unit columns with a determinant of 1 are orthogonal; -1 is a mirror, which turns every
    // target inside out so that none is recognised again.
    const double det = double(m[0]) * (double(m[5]) * m[10] - double(m[6]) * m[9]) -
                       double(m[1]) * (double(m[4]) * m[10] - double(m[6]) * m[8]) +
                       double(m[2]) * (double(m[4]) * m[9] - double(m[5]) * m[8]);
    // Tested before the size of the determinant, or a mirror (-1) would be reported as
    // non-orthonormal.
    if (det < 0.0) {
        return kReflectionText;
    }
    // Two unit columns 80° apart with the third at right angles to both give sin 80° = 0.985,
    // which is 0.015 off and refused.
    if (!(std::fabs(det - 1.0) < 0.01)) {
        return kNonOrthonormalText;
    }
    if (m[12] != 0.0f || m[13] != 0.0f || m[14] != 0.0f || m[15] != 1.0f) {
        return kNotHomogeneousText;
    }
    // Along each axis, so that the file's six digits never round an accepted value out.
    for (int row = 0; row < 3; ++row) {
        if (!(std::fabs(m[row * 4 + 3]) <= kMaxTranslationMetres)) {
            return kTooFarText;
        }
    }
    return nullptr;
}

std::string ReferenceFrame::PathIn(const std::string& folder)
{
    if (!folder.empty() && folder.back() == '/') {
        return folder + kFileName;
    }
    return folder + "/" + kFileName;
}

ReferenceFrame::Matrix44 ReferenceFrame::Identity()
{
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}
