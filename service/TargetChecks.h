#pragma once

#include <array>
#include <string>
#include <vector>

namespace Kestrix {

class ModelStore;

// The checks a target needs beyond the store's own rules: markers that can give a pose, and an
// id that no other target reports. Stateless; the store functions run under the caller's
// modelLock like every other store call.
namespace TargetChecks {

// Metres: markers closer than this to one line through the constellation count as on it.
constexpr float kCollinearTolerance = 0.001f;

// Throws InvalidDataException (function, line 0) when a coordinate is not finite, when there
// are fewer than 3 markers or when every marker lies on one line.
void CheckMarkers(const std::string& function, const std::string& name,
                  const std::vector<std::array<float, 4>>& points);

// The name (internal) or uuid (external) of a target other than the internal one named
// `exceptName` that reports `id`; empty when there is none.
std::string TargetUsingId(const ModelStore& store, int id, const std::string& exceptName);

// The smallest id from 1 on that no target reports.
int FreeId(const ModelStore& store);

}  // namespace TargetChecks
}  // namespace Kestrix
