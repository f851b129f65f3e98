/*
 * Keeps one map of operations for GET and one for POST, fills both while the single instance is
 * constructed, and then answers lookups by name. Instance returns a const reference, so nothing
 * can be added through it later and the pointers from FindGet and FindPost stay valid.
 */
#include "rest/ExtensionEndpoints.h"

#include <utility>

#include "rest/CalibrationEndpoints.h"
#include "rest/OutputEndpoints.h"
#include "rest/RigEndpoints.h"

namespace Kestrix {

namespace {

template <typename Map>
std::vector<std::string> Names(const Map& operations) {
    std::vector<std::string> names;
    for (const auto& entry : operations) {
        names.push_back(entry.first);
    }
    return names;
}

} // namespace

// Concurrent first callers wait for one construction. A Register function must use the reference
// it is given: calling Instance there would re-enter the unfinished initialisation.
const ExtensionEndpoints& ExtensionEndpoints::Instance() {
    static const ExtensionEndpoints endpoints;
    return endpoints;
}

ExtensionEndpoints::ExtensionEndpoints() {
    // One line per area.
    RigEndpoints::Register(*this);
    CalibrationEndpoints::Register(*this);
    OutputEndpoints::Register(*this);
}

void ExtensionEndpoints::AddGet(const std::string& name, Operation operation) {
    // A name added twice keeps the later operation.
    getOperations[name] = std::move(operation);
}

void ExtensionEndpoints::AddPost(const std::string& name, Operation operation) {
    postOperations[name] = std::move(operation);
}

const ExtensionEndpoints::Operation* ExtensionEndpoints::FindGet(const std::string& name) const {
    const auto found = getOperations.find(name);
    return found == getOperations.end() ? nullptr : &found->second;
}

const ExtensionEndpoints::Operation* ExtensionEndpoints::FindPost(const std::string& name) const {
    const auto found = postOperations.find(name);
    return found == postOperations.end() ? nullptr : &found->second;
}

std::vector<std::string> ExtensionEndpoints::GetNames() const { return Names(getOperations); }

std::vector<std::string> ExtensionEndpoints::PostNames() const { return Names(postOperations); }

} // namespace Kestrix
