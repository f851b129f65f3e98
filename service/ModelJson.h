#pragma once

#include <string>

#include "service/TrackerRecords.h"

namespace Kestrix {

// The JSON model text of the tracker interface: one {"ModelData": {...}} object (or the bare
// model object), as DeserializeJSONModel reads it and SerializeJSONModel writes it.
// Stateless and thread-safe.
class ModelJson {
public:
    // Parses and reads the model; does not validate it. Any error of the JSON library (syntax,
    // a value of the wrong type, a missing array) becomes the JSONException
    // "Error parsing the JSON object.\n" of Kestrix::ZarnServer::DeserializeJSONModel (line
    // 1630); the body checks' own JSONExceptions keep their messages.
    static ModelData Parse(const std::string& text);

    // The "ModelData" object written with an indent of 4.
    static std::string Write(const ModelData& model);
};

}  // namespace Kestrix
