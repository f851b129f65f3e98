#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace Kestrix {

struct PluginNode;

// A settings value the simulated rig cannot use; the message names the value and the text.
class SimSettingsError : public std::runtime_error {
public:
    explicit SimSettingsError(const std::string& message) : std::runtime_error(message) {}
};

// Reads the numbers, vectors and point lists of the simulated rig's settings. Every reader
// takes the value's name for its error message and throws SimSettingsError on text that is
// not exactly what it asks for. Stateless; thread-safe.
class SimValueParser {
public:
    static double Number(const std::string& name, const std::string& text);
    static long Integer(const std::string& name, const std::string& text);
    static bool Flag(const std::string& name, const std::string& text);
    // Whitespace- or comma-separated numbers; throws unless there are exactly `count` of them
    // (any positive count when `count` is 0).
    static std::vector<double> Numbers(const std::string& name, const std::string& text, size_t count = 0);
    static Eigen::Vector3d Vector(const std::string& name, const std::string& text);
    // Points "x y z; x y z; ..." (semicolons or line breaks between points).
    static std::vector<Eigen::Vector3d> Points(const std::string& name, const std::string& text);

    // The node's value of that name, or the fallback when the node has none.
    static double NumberOr(const PluginNode& node, const std::string& name, double fallback);
    static long IntegerOr(const PluginNode& node, const std::string& name, long fallback);
    static bool FlagOr(const PluginNode& node, const std::string& name, bool fallback);
    static Eigen::Vector3d VectorOr(const PluginNode& node, const std::string& name, const Eigen::Vector3d& fallback);
    // Throws when the value is absent.
    static const std::string& Required(const PluginNode& node, const std::string& name, const std::string& where);
};

} // namespace Kestrix
