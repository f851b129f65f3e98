/*
 * Converts settings text into numbers, flags, vectors and point lists, and throws SimSettingsError
 * with the value's name and text when the text does not fit. The list readers build on the scalar
 * one: Points cuts the text into pieces, Vector asks Numbers for three values, and Numbers passes
 * each word to Number. The "Or" variants use their fallback only when the node lacks the value, so
 * text that is present but malformed still throws.
 */
#include "plugins/simcamera/SimValueParser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "acquisition/IPlugin.h"

namespace Kestrix {

namespace {

std::string Trim(const std::string& text)
{
    const char* space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Marked noreturn because Flag ends in a call to it without returning a value. The message quotes
// the text as given, blanks included.
[[noreturn]] void Fail(const std::string& name, const std::string& text, const char* expected)
{
    throw SimSettingsError("setting \"" + name + "\": expected " + expected + ", got \"" + text + "\"");
}

// Splits at whitespace and commas; empty pieces are dropped.
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // Adjacent separators leave an empty word that is skipped, so "1, 2" and "1,,2" both
            // give two words.
            if (!current.empty())
                words.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last word has no separator after it and is added here.
    if (!current.empty())
        words.push_back(current);
    return words;
}

} // namespace

double SimValueParser::Number(const std::string& name, const std::string& text)
{
    std::string trimmed = Trim(text);
    if (trimmed.empty())
        Fail(name, text, "a number");
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so a stale value would make good
    // text fail.
    errno = 0;
    double value = std::strtod(trimmed.c_str(), &end);
    // The end pointer must reach the end of the text, which refuses "12abc". strtod also accepts
    // "nan" and "inf"; the finite check turns those away.
    if (errno != 0 || end != trimmed.c_str() + trimmed.size() || !std::isfinite(value))
        Fail(name, text, "a number");
    return value;
}

long SimValueParser::Integer(const std::string& name, const std::string& text)
{
    std::string trimmed = Trim(text);
    if (trimmed.empty())
        Fail(name, text, "an integer");
    char* end = nullptr;
    errno = 0;
    // Base 10 is fixed: "010" reads as 10, while "0x10" stops at the x and is refused, as "1.5" is
    // at the point.
    long value = std::strtol(trimmed.c_str(), &end, 10);
    if (errno != 0 || end != trimmed.c_str() + trimmed.size())
        Fail(name, text, "an integer");
    return value;
}

bool SimValueParser::Flag(const std::string& name, const std::string& text)
{
    std::string trimmed = Trim(text);
    // The words are case-sensitive, so "True" ends in the error below.
    if (trimmed == "true" || trimmed == "1" || trimmed == "yes" || trimmed == "on")
        return true;
    if (trimmed == "false" || trimmed == "0" || trimmed == "no" || trimmed == "off")
        return false;
    Fail(name, text, "true or false");
}

std::vector<double> SimValueParser::Numbers(const std::string& name, const std::string& text, size_t count)
{
    std::vector<double> numbers;
    for (const std::string& word : Words(text))
        numbers.push_back(Number(name, word));
    // An empty list is refused even when count is 0, so callers may read element 0 without a
    // check.
    if (numbers.empty() || (count != 0 && numbers.size() != count)) {
        // Held in a named string so that the pointer given to Fail stays valid during the call.
        std::string expected = count == 0 ? "a list of numbers" : std::to_string(count) + " numbers";
        Fail(name, text, expected.c_str());
    }
    return numbers;
}

Eigen::Vector3d SimValueParser::Vector(const std::string& name, const std::string& text)
{
    std::vector<double> v = Numbers(name, text, 3);
    return Eigen::Vector3d(v[0], v[1], v[2]);
}

std::vector<Eigen::Vector3d> SimValueParser::Points(const std::string& name, const std::string& text)
{
    std::vector<Eigen::Vector3d> points;
    std::string piece;
    auto flush = [&](const std::string& part) {
        // Blank pieces are skipped, which permits a trailing semicolon and empty lines: "0 0 0;
        // 0.1 0 0;" gives two points.
        if (!Trim(part).empty())
            points.push_back(Vector(name, part));
    };
    for (char c : text) {
        if (c == ';' || c == '\n') {
            flush(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    // Handles the last point when no separator follows it.
    flush(piece);
    if (points.empty())
        Fail(name, text, "points \"x y z; x y z; ...\"");
    return points;
}

double SimValueParser::NumberOr(const PluginNode& node, const std::string& name, double fallback)
{
    const std::string* text = node.Value(name);
    return text ? Number(name, *text) : fallback;
}

long SimValueParser::IntegerOr(const PluginNode& node, const std::string& name, long fallback)
{
    const std::string* text = node.Value(name);
    return text ? Integer(name, *text) : fallback;
}

bool SimValueParser::FlagOr(const PluginNode& node, const std::string& name, bool fallback)
{
    const std::string* text = node.Value(name);
    return text ? Flag(name, *text) : fallback;
}

Eigen::Vector3d SimValueParser::VectorOr(const PluginNode& node, const std::string& name,
                                         const Eigen::Vector3d& fallback)
{
    const std::string* text = node.Value(name);
    return text ? Vector(name, *text) : fallback;
}

const std::string& SimValueParser::Required(const PluginNode& node, const std::string& name, const std::string& where)
{
    const std::string* text = node.Value(name);
    if (!text)
        throw SimSettingsError(where + ": setting \"" + name + "\" is missing");
    // Refers to the string behind the node's pointer without copying it, so it must not be used
    // after that string is gone.
    return *text;
}

} // namespace Kestrix
