/*
 * Serves the settings and status of the pose outputs as JSON and applies changes to them. A change
 * starts from a copy of the current settings: each given key is matched to a settings key, its
 * value is turned into text and SetFromText judges that text. Only when all entries have passed
 * does the whole copy go to Change, so a refused entry leaves the outputs as they were. Both
 * operations answer through Reply, which reads settings and status afresh.
 */
#include "rest/OutputEndpoints.h"

#include <cctype>
#include <cmath>
#include <memory>
#include <string>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>

#include "rest/ExtensionEndpoints.h"
#include "rest/JSONDeserialization.h"
#include "rest/PoseOutputs.h"
#include "rest/ZarnRequestHandler.h"
#include "service/VLXException.h"

namespace Kestrix {

namespace {

using ObjectPtr = Poco::JSON::Object::Ptr;

std::string Where(const char* operation)
{
    return std::string("Kestrix::OutputEndpoints::") + operation;
}

// Returns a shared pointer so that the outputs stay alive until the request is done, even if they
// are replaced or shut down meanwhile. Throws when there are none, so callers need no null test.
std::shared_ptr<PoseOutputs> Outputs(const char* operation)
{
    std::shared_ptr<PoseOutputs> outputs = PoseOutputs::Current();
    if (!outputs)
        throw NotInitializedException(Where(operation), 0, "The pose outputs are not running.\n");
    return outputs;
}

// The JSON key of a settings key: "VrpnPort" -> "vrpnPort".
std::string JsonKey(const char* name)
{
    std::string key = name;
    // The cast matters because tolower is undefined for negative char values.
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    return key;
}

// Lists the JSON keys that accept true and false. A new boolean setting must be added here, or
// ValueText refuses booleans for it.
bool IsSwitch(const std::string& key)
{
    return key == "vrpnEnabled" || key == "oscEnabled" || key == "oscMarkers";
}

ObjectPtr BuildSettings(const OutputSettings& settings)
{
    ObjectPtr record = new Poco::JSON::Object();
    record->set("vrpnEnabled", settings.vrpnEnabled);
    record->set("vrpnAddress", settings.vrpnAddress);
    record->set("vrpnPort", settings.vrpnPort);
    record->set("vrpnMaxClients", settings.vrpnMaxClients);
    record->set("oscEnabled", settings.oscEnabled);
    Poco::JSON::Array::Ptr destinations = new Poco::JSON::Array();
    for (const std::string& d : settings.oscDestinations)
        destinations->add(d);
    record->set("oscDestinations", destinations);
    record->set("oscMarkers", settings.oscMarkers);
    return record;
}

// Shares some key names with BuildSettings but not their meaning: oscDestinations is a count here
// and a list of texts there. The casts pick one fixed-width type that the JSON library can hold.
ObjectPtr BuildStatus(const PoseOutputs::Status& status)
{
    ObjectPtr record = new Poco::JSON::Object();
    record->set("vrpnRunning", status.vrpnRunning);
    record->set("vrpnPort", static_cast<int>(status.vrpnPort));
    record->set("vrpnClients", static_cast<Poco::UInt64>(status.vrpnClients));
    record->set("vrpnFramesSkipped", static_cast<Poco::UInt64>(status.vrpnFramesSkipped));
    record->set("vrpnRefusedRequests", static_cast<Poco::UInt64>(status.vrpnRefusedRequests));
    record->set("oscRunning", status.oscRunning);
    record->set("oscDestinations", static_cast<Poco::UInt64>(status.oscDestinations));
    record->set("oscBundles", static_cast<Poco::UInt64>(status.oscBundles));
    record->set("oscSendErrors", static_cast<Poco::UInt64>(status.oscSendErrors));
    record->set("framesDelivered", static_cast<Poco::UInt64>(status.frames.delivered));
    record->set("framesRelayed", static_cast<Poco::UInt64>(status.frames.relayed));
    record->set("framesDropped", static_cast<Poco::UInt64>(status.frames.dropped));
    return record;
}

void Reply(EndpointCall& call, const PoseOutputs& outputs)
{
    ObjectPtr object = new Poco::JSON::Object();
    object->set("OutputSettings", BuildSettings(outputs.Settings()));
    object->set("OutputStatus", BuildStatus(outputs.GetStatus()));
    ZarnRequestHandler::SendJsonObject(call.response, Poco::Net::HTTPResponse::HTTP_OK, *object);
}

// A JSON value as the text the settings take: switches from booleans (or 0 and 1), numbers
// as whole numbers, the destinations from an array of texts.
std::string ValueText(const std::string& key, const Poco::Dynamic::Var& value)
{
    // Always throws; the string return type only lets it stand in return statements and in the
    // conditional below.
    const auto refuse = [&]() -> std::string {
        throw JSONException(Where("SetOutputSettings"), 0, "Key '" + key + "' does not take this kind of value");
    };
    if (key == "oscDestinations") {
        if (value.isString())
            return value.extract<std::string>();
        if (value.type() != typeid(Poco::JSON::Array::Ptr))
            return refuse();
        std::string joined;
        for (const Poco::Dynamic::Var& entry : *value.extract<Poco::JSON::Array::Ptr>()) {
            if (!entry.isString())
                return refuse();
            // Joins the entries with spaces, the last one included: ["a:1", "b:2"] becomes "a:1
            // b:2 ". A plain string skips this and is passed on as given.
            joined += entry.extract<std::string>() + " ";
        }
        return joined;
    }
    // Booleans are settled before numbers, so true gives "1" for oscMarkers but is refused for
    // vrpnPort.
    if (value.isBoolean())
        return IsSwitch(key) ? (value.extract<bool>() ? "1" : "0") : refuse();
    if (value.isString())
        return value.extract<std::string>();
    if (value.isNumeric()) {
        const double number = value.convert<double>();
        // The limit keeps the cast to long long in range, and NaN and infinity are caught here
        // too. So 3883.0 becomes "3883", while 3883.5 becomes a text that is not a number, left
        // for SetFromText to judge.
        if (std::floor(number) != number || std::fabs(number) > 1e9)
            return "not a whole number";
        return std::to_string(static_cast<long long>(number));
    }
    return refuse();
}

}  // namespace

void OutputEndpoints::Register(ExtensionEndpoints& endpoints)
{
    endpoints.AddGet("GetOutputSettings", &OutputEndpoints::GetOutputSettings);
    endpoints.AddPost("SetOutputSettings", &OutputEndpoints::SetOutputSettings);
}

void OutputEndpoints::GetOutputSettings(EndpointCall& call)
{
    // The temporary pointer lives until the end of this statement, so the outputs outlast Reply.
    Reply(call, *Outputs("GetOutputSettings"));
}

void OutputEndpoints::SetOutputSettings(EndpointCall& call)
{
    const std::shared_ptr<PoseOutputs> outputs = Outputs("SetOutputSettings");
    JSONDeserialization::CheckValidVar(call.body);
    if (call.body.type() != typeid(ObjectPtr))
        throw JSONException(Where("SetOutputSettings"), 0, "The body must be a JSON object");
    ObjectPtr given = call.body.extract<ObjectPtr>();
    // The settings may be given bare or wrapped as in a reply. In the wrapped form, members beside
    // OutputSettings are not looked at, so a whole GetOutputSettings reply, status included, can
    // be posted back.
    if (given->has("OutputSettings")) {
        if (given->get("OutputSettings").type() != typeid(ObjectPtr))
            throw JSONException(Where("SetOutputSettings"), 0, "'OutputSettings' must hold an object");
        given = given->getObject("OutputSettings");
    }
    // Every key is checked before anything changes.
    OutputSettings settings = outputs->Settings();
    for (const auto& entry : *given) {
        const OutputSettings::Key* key = nullptr;
        for (const OutputSettings::Key& candidate : OutputSettings::Keys()) {
            // Compares with the converted name, so the spelling must match exactly: "vrpnPort" is
            // found, "VrpnPort" is not.
            if (JsonKey(candidate.name) == entry.first)
                key = &candidate;
        }
        if (!key)
            throw JSONException(Where("SetOutputSettings"), 0, "Key '" + entry.first + "' is not an output setting");
        const std::string text = ValueText(entry.first, entry.second);
        // Changes only the local copy; keys that were not given keep their current values. An
        // empty result means the text was accepted.
        const std::string why = settings.SetFromText(key->name, text);
        if (!why.empty())
            throw JSONException(Where("SetOutputSettings"), 0,
                                "Value " + entry.second.convert<std::string>() + " of '" + entry.first + "' is refused: " + why);
    }
    // Reports failure as a text as well; it becomes an IOException, unlike the JSONException for
    // bad input above.
    const std::string why = outputs->Change(settings);
    if (!why.empty())
        throw IOException(Where("SetOutputSettings"), 0, "The output settings could not be applied: " + why + ".\n");
    Reply(call, *outputs);
}

}  // namespace Kestrix
