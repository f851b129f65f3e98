/*
 * Gives each target, identified by name and uuid, a unique publishable name and returns the same
 * one on later calls. Clashes are settled in order of first request: after "Arm 1" gets "Arm_1",
 * "Arm-1" gets "Arm_1_2".
 */
#include "rest/OutputNames.h"

namespace Kestrix {

namespace {

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string OutputNames::Sanitize(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name)
        out.push_back(IsLetter(c) || (c >= '0' && c <= '9') || c == '_' ? c : '_');
    if (out.empty())
        return "Target";
    // Device names become ROS node and topic names, which must start with a letter.
    if (!IsLetter(out[0]))
        out = "Target_" + out;
    // Cut last, so that the prefix counts towards the limit.
    if (out.size() > kMaxLength)
        out.resize(kMaxLength);
    return out;
}

const std::string& OutputNames::NameFor(const std::string& name, const std::string& uuid)
{
    std::string key = name;
    // Separates the parts, so "ab" + "c" and "a" + "bc" stay different keys.
    key.push_back('\0');
    key += uuid;
    auto found = byTarget.find(key);
    if (found != byTarget.end())
        return found->second;

    const std::string base = Sanitize(name);
    std::string candidate = base;
    for (int n = 2; used.count(candidate); ++n) {
        const std::string suffix = "_" + std::to_string(n);
        candidate = base.substr(0, kMaxLength - suffix.size()) + suffix;
    }
    // Must come before candidate is moved from.
    used.insert(candidate);
    return byTarget.emplace(std::move(key), std::move(candidate)).first->second;
}

}  // namespace Kestrix
