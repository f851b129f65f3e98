#pragma once

#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Object.h>

namespace Kestrix {

// The OpenAPI 3.1 document of every endpoint, served at GET /VLXapi/openapi.json. It is put
// together from the fragments rest/openapi/*.json built into the program: the one holding
// "openapi" is the base, the others add their "paths" and "components" entries.
// Built once on first use; thread-safe.
class OpenApiDocument {
public:
    // The merged document as JSON text. Throws Kestrix::TrackerException naming the fragment
    // when one does not parse or repeats a path or component of another.
    static const std::string& Text();

    // The same merge on given fragments (file name, JSON text), in the given order.
    static Poco::JSON::Object::Ptr Merge(const std::vector<std::pair<std::string, std::string>>& fragments);

    // The fragments built into the program, in file-name order.
    static std::vector<std::pair<std::string, std::string>> BuiltInFragments();
};

}  // namespace Kestrix
