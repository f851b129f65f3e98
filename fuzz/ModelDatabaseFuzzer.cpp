// models.db: any bytes decode without harm, and what they decode to survives a write and a
// second read unchanged and clean.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "service/ModelDatabase.h"

namespace {

// Compares the bytes, not the values, so a NaN equals an identical NaN, while 0.0 and -0.0 count
// as different.
bool SameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool SameModel(const Kestrix::StoredModel& a, const Kestrix::StoredModel& b)
{
    // The sizes are compared before the loops because those run to the sizes of a and index b with
    // the same positions.
    if (a.name != b.name || a.uuid != b.uuid || a.id != b.id || a.reserved != b.reserved || a.status != b.status ||
        a.points.size() != b.points.size() || a.edgeMatrix.size != b.edgeMatrix.size ||
        a.edgeMatrix.flat.size() != b.edgeMatrix.flat.size())
        return false;
    for (size_t i = 0; i < a.points.size(); ++i)
        for (int k = 0; k < 4; ++k)
            if (!SameBits(a.points[i][k], b.points[i][k]))
                return false;
    for (size_t i = 0; i < a.edgeMatrix.flat.size(); ++i)
        if (!SameBits(a.edgeMatrix.flat[i], b.edgeMatrix.flat[i]))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Kestrix::ModelMap first;
    // The result is ignored, since arbitrary bytes may well be refused; whatever models end up in
    // the map must still pass the checks below.
    Kestrix::ModelDatabase::Decode(bytes, first);
    for (const auto& entry : first) {
        FuzzCheck(entry.first == entry.second.name, "a model is kept under its name");
        const std::string problem = Kestrix::ModelStore::ValueProblem(entry.second);
        // Printed ahead of the check because the check's fixed text names neither the model nor
        // its problem.
        if (!problem.empty())
            std::fprintf(stderr, "model '%s': %s\n", entry.first.c_str(), problem.c_str());
        FuzzCheck(problem.empty(), "a loaded model can be tracked");
        FuzzCheck(entry.second.edgeMatrix.size == static_cast<int>(entry.second.points.size()),
                  "a loaded model has one edge row per point");
    }

    Kestrix::ModelMap second;
    // Here a failed Decode does count, as the bytes come from Encode and not from the fuzzer.
    FuzzCheck(Kestrix::ModelDatabase::Decode(Kestrix::ModelDatabase::Encode(first), second),
              "a written database reads back cleanly");
    // The loop below tests only the end of first while stepping through both maps, so the counts
    // have to agree before it starts.
    FuzzCheck(first.size() == second.size(), "a written database reads back every model");
    for (auto a = first.begin(), b = second.begin(); a != first.end(); ++a, ++b)
        FuzzCheck(SameModel(a->second, b->second), "a written model reads back unchanged");
    return 0;
}
