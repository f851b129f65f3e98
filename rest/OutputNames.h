#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace Kestrix {

// The names under which the pose outputs publish targets: VRPN device names and the last
// segment of OSC addresses. Relay thread only.
//
// The rule: ASCII letters, digits and '_' are kept and every other byte becomes '_'; a name
// that does not start with a letter gets "Target_" put in front (an empty one is "Target");
// the result is cut to 95 characters. A target whose name comes out the same as an earlier
// target's (another name, or the same name with another uuid) gets "_2", "_3", ... appended
// (within the 95). A target keeps its output name for the life of the process.
class OutputNames {
public:
    static constexpr std::size_t kMaxLength = 95;

    // The output name of the target (name, uuid); assigns one on first sight.
    const std::string& NameFor(const std::string& name, const std::string& uuid);

    // The rule without the collision suffix.
    static std::string Sanitize(const std::string& name);

private:
    std::map<std::string, std::string> byTarget;  // name + NUL + uuid -> output name
    std::set<std::string> used;
};

}  // namespace Kestrix
