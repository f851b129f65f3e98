/*
 * Vets a target's marker layout and looks up which ids the store's internal and external models
 * use. The marker check throws at the first problem, while the id functions only answer. Nothing
 * is reserved, so a free id holds only until the next store change.
 */
#include "service/TargetChecks.h"

#include <cmath>
#include <set>

#include <Eigen/Dense>

#include "service/ModelStore.h"
#include "service/VLXException.h"

namespace Kestrix {
namespace TargetChecks {

void CheckMarkers(const std::string& function, const std::string& name,
                  const std::vector<std::array<float, 4>>& points)
{
    // Comes before the geometry because a NaN makes the comparisons below false, so such a marker
    // would drop out of the line test unnoticed.
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!std::isfinite(points[i][0]) || !std::isfinite(points[i][1]) || !std::isfinite(points[i][2]))
            throw InvalidDataException(function, 0,
                                       "Marker " + std::to_string(i) + " of target " + name +
                                           " has a coordinate that is not a finite number.\n");
    }
    if (points.size() < 3)
        throw InvalidDataException(function, 0,
                                   "Target " + name + " has " + std::to_string(points.size()) +
                                       " markers; a target needs at least 3.\n");
    // The line through the two markers farthest apart; every other marker near it means no
    // rotation about that line could ever be measured.
    std::size_t a = 0, b = 1;
    // Negative so that even coinciding markers replace it; widest is then 0, the division is
    // skipped and offLine stays 0, which refuses the target.
    double widest = -1.0;
    const auto at = [&](std::size_t i) {
        return Eigen::Vector3d(points[i][0], points[i][1], points[i][2]);
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t k = i + 1; k < points.size(); ++k) {
            const double d = (at(i) - at(k)).norm();
            if (d > widest) {
                widest = d;
                a = i;
                b = k;
            }
        }
    }
    double offLine = 0.0;
    if (widest > 0.0) {
        const Eigen::Vector3d direction = (at(b) - at(a)) / widest;
        // The cross product with a unit direction is the distance from the line: markers (0,0,0),
        // (0.1,0,0) and (0.05,0.02,0) give 0.02, which passes.
        for (std::size_t i = 0; i < points.size(); ++i)
            offLine = std::max(offLine, (at(i) - at(a)).cross(direction).norm());
    }
    if (offLine < kCollinearTolerance)
        throw InvalidDataException(function, 0,
                                   "The markers of target " + name +
                                       " lie on one line (none is 1 mm or more off it); a target needs at least 3 "
                                       "markers that are not collinear.\n");
}

std::string TargetUsingId(const ModelStore& store, int id, const std::string& exceptName)
{
    // The exemption covers internal names only; an external model named exceptName still counts.
    for (const auto& entry : store.InternalModels()) {
        if (entry.first != exceptName && entry.second.id == id)
            return entry.first;
    }
    for (const auto& entry : store.ExternalModels()) {
        if (entry.second.id == id)
            return entry.second.name.empty() ? entry.first : entry.second.name;
    }
    return std::string();
}

int FreeId(const ModelStore& store)
{
    std::set<int> used;
    for (const auto& entry : store.InternalModels())
        used.insert(entry.second.id);
    for (const auto& entry : store.ExternalModels())
        used.insert(entry.second.id);
    // Takes the first gap: ids 1, 2 and 4 in use give 3.
    int id = 1;
    while (used.count(id))
        ++id;
    return id;
}

}  // namespace TargetChecks
}  // namespace Kestrix
