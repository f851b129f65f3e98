/*
 * Converts a model between JSON text and ModelData by joining the Poco parser and writer to the
 * field mapping in JSONDeserialization and JsonBuilders.
 */
#include "service/ModelJson.h"

#include <exception>
#include <sstream>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "rest/JSONDeserialization.h"
#include "rest/JsonBuilders.h"
#include "service/VLXException.h"

namespace Kestrix {

namespace {

[[noreturn]] void ThrowParseError() {
    throw JSONException("Kestrix::ZarnServer::DeserializeJSONModel", 1630, "Error parsing the JSON object.\n");
}

}  // namespace

ModelData ModelJson::Parse(const std::string& text) {
    try {
        Poco::JSON::Parser parser;  // its default nesting limit bounds the recursion
        const Poco::Dynamic::Var parsed = parser.parse(text);
        // Text such as [1] parses but holds no object, so extract throws and this ends as the
        // parse error too.
        return JSONDeserialization::ReadModelData(parsed.extract<Poco::JSON::Object::Ptr>());
    } catch (const VLXException&) {
        // Has to be tried first, so that a VLXException from the reading step keeps its own
        // message.
        throw;
    } catch (const Poco::Exception&) {
        ThrowParseError();
    } catch (const std::exception&) {
        ThrowParseError();
    }
}

std::string ModelJson::Write(const ModelData& model) {
    std::ostringstream out;
    JsonBuilders::BuildModelData(model)->stringify(out, 4);
    return out.str();
}

}  // namespace Kestrix
