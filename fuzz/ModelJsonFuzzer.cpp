// The JSON model text: any text is read or refused with the system's errors, and a model that
// is read writes and reads back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "service/ModelJson.h"
#include "service/ModelStore.h"
#include "service/VLXException.h"

namespace {

bool SameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (a == 0.0f && b == 0.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Kestrix::ModelData model;
    try {
        model = Kestrix::ModelJson::Parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const Kestrix::VLXException&) {
        return 0;  // refused with the system's message: every other exception escapes and is a find
    }
    Kestrix::ModelStore::IsValid(model);
    if (!Kestrix::ModelStore::ValueProblem(model).empty())
        return 0;  // refused by every model operation

    Kestrix::ModelData again;
    try {
        again = Kestrix::ModelJson::Parse(Kestrix::ModelJson::Write(model));
    } catch (const Kestrix::VLXException&) {
        FuzzCheck(false, "a written model reads back");
    }
    FuzzCheck(again.name == model.name && again.uuid == model.uuid && again.id == model.id &&
                  again.status == model.status && again.points.size() == model.points.size() &&
                  again.edges.size() == model.edges.size(),
              "a written model reads back with the same fields");
    for (size_t i = 0; i < model.points.size(); ++i)
        for (int k = 0; k < 4; ++k)
            FuzzCheck(SameBits(again.points[i][k], model.points[i][k]), "a written point reads back unchanged");
    for (size_t j = 0; j < model.edges.size(); ++j) {
        FuzzCheck(again.edges[j].size() == model.edges[j].size(), "a written edge row keeps its length");
        for (size_t k = 0; k < model.edges[j].size(); ++k)
            FuzzCheck(SameBits(again.edges[j][k], model.edges[j][k]), "a written edge reads back unchanged");
    }
    return 0;
}
