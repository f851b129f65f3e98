/*
 * Maps the calibration requests onto calls of the tracker interface and sends its results back as
 * JSON or PNG. Register ties the operation names to the handlers, and each handler calls the
 * tracker before it writes the response, so an exception from the tracker leaves no confirmation
 * behind. Only StartCalibration reads a body, which ReadSettings turns into
 * WandCalibrationSettings; GetCalibrationCoverage takes its camera index from the query. Bad input
 * is reported by throwing JSONException or NotFoundException, not by writing a response here.
 */
#include "rest/CalibrationEndpoints.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>

#include "rest/ExtensionEndpoints.h"
#include "rest/JSONDeserialization.h"
#include "rest/ZarnRequestHandler.h"
#include "service/TrackerInterface.h"
#include "service/VLXException.h"

namespace Kestrix {

namespace {

using Poco::Net::HTTPResponse;

const char* const kPrefix = "Kestrix::CalibrationEndpoints::";

// Gives the exceptions their origin, for example
// "Kestrix::CalibrationEndpoints::StartCalibration".
std::string Where(const char* operation) { return std::string(kPrefix) + operation; }

void Confirm(EndpointCall& call, const std::string& text) {
    ZarnRequestHandler::SendJsonMessage(call.response, HTTPResponse::HTTP_OK, text);
}

// Serves both keys: the whole wand list, and one [x, y, z] of the frame markers at a time. An
// empty list comes back empty, so the callers check the length themselves.
std::vector<double> NumberList(const Poco::Dynamic::Var& value, const std::string& key) {
    if (!value.isArray()) {
        throw JSONException(Where("StartCalibration"), 0, "Key '" + key + "' must hold a list of numbers");
    }
    const Poco::JSON::Array::Ptr array = value.extract<Poco::JSON::Array::Ptr>();
    // Checked before any element is converted, so an oversized request costs little; 64 numbers
    // still pass.
    if (array->size() > 64) {
        throw JSONException(Where("StartCalibration"), 0, "Key '" + key + "' holds too many numbers");
    }
    std::vector<double> numbers;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const Poco::Dynamic::Var element = array->get(static_cast<unsigned>(i));
        // A JSON true counts as numeric and converts to 1: a switch is no length.
        if (element.isBoolean()) {
            throw JSONException(Where("StartCalibration"), 0, "Value " + element.toString() + " is not a number");
        }
        JSONDeserialization::IsNumeric(element);
        numbers.push_back(element.convert<double>());
    }
    return numbers;
}

// The optional body {"WandMarkers": [offsets], "LFrameMarkers": [[x, y, z], ...]}.
WandCalibrationSettings ReadSettings(const EndpointCall& call) {
    WandCalibrationSettings settings;
    // An empty value can mean that no body was sent or that text arrived without becoming JSON.
    // Any character other than white space in the raw text tells them apart: a blank body gives
    // default settings, other text throws.
    if (call.body.isEmpty()) {
        // The cast is needed because isspace is undefined for negative char values, which bytes
        // above 127 can be.
        if (std::any_of(call.bodyText.begin(), call.bodyText.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); })) {
            throw JSONException(Where("StartCalibration"), 0, "The request body is not JSON");
        }
        return settings;
    }
    // Valid JSON of another kind, such as a list or a bare number, stops here, before the extract
    // that needs an object.
    if (call.body.type() != typeid(Poco::JSON::Object::Ptr)) {
        throw JSONException(Where("StartCalibration"), 0, "The request body must be an object");
    }
    const Poco::JSON::Object::Ptr object = call.body.extract<Poco::JSON::Object::Ptr>();
    // Refuses unknown keys before reading the known ones, so a misspelled "wandMarkers" causes an
    // error instead of a calibration that quietly uses the defaults.
    for (const auto& entry : *object) {
        if (entry.first != "WandMarkers" && entry.first != "LFrameMarkers") {
            throw JSONException(Where("StartCalibration"), 0,
                                "Unknown key '" + entry.first + "' (expected WandMarkers or LFrameMarkers)");
        }
    }
    // Leaving the key out keeps the default offsets, while giving it with an empty list is an
    // error.
    if (object->has("WandMarkers")) {
        settings.wandOffsets = NumberList(object->get("WandMarkers"), "WandMarkers");
        if (settings.wandOffsets.empty()) {
            throw JSONException(Where("StartCalibration"), 0, "Key 'WandMarkers' holds no offsets");
        }
    }
    if (object->has("LFrameMarkers")) {
        const Poco::Dynamic::Var markers = object->get("LFrameMarkers");
        if (!markers.isArray()) {
            throw JSONException(Where("StartCalibration"), 0, "Key 'LFrameMarkers' must hold a list of [x, y, z]");
        }
        const Poco::JSON::Array::Ptr array = markers.extract<Poco::JSON::Array::Ptr>();
        if (array->size() == 0 || array->size() > 16) {
            throw JSONException(Where("StartCalibration"), 0, "Key 'LFrameMarkers' must hold 3 or 4 markers");
        }
        for (std::size_t i = 0; i < array->size(); ++i) {
            const std::vector<double> p = NumberList(array->get(static_cast<unsigned>(i)), "LFrameMarkers");
            // Guarantees that the three indices below exist; [0.1, 0.2] or a fourth number throws.
            if (p.size() != 3) {
                throw JSONException(Where("StartCalibration"), 0, "Each of 'LFrameMarkers' is [x, y, z] in metres");
            }
            settings.frameMarkers.push_back({p[0], p[1], p[2]});
        }
    }
    return settings;
}

}  // namespace

// Operations that only report are registered as GET, those that act on the calibration as POST.
// The handlers are private, so their addresses have to be taken inside a member like this one.
void CalibrationEndpoints::Register(ExtensionEndpoints& endpoints) {
    endpoints.AddGet("GetCalibrationStatus", &CalibrationEndpoints::GetCalibrationStatus);
    endpoints.AddGet("GetCalibrationCoverage", &CalibrationEndpoints::GetCalibrationCoverage);
    endpoints.AddPost("StartCalibration", &CalibrationEndpoints::StartCalibration);
    endpoints.AddPost("StopCalibration", &CalibrationEndpoints::StopCalibration);
    endpoints.AddPost("SolveCalibration", &CalibrationEndpoints::SolveCalibration);
    endpoints.AddPost("CancelCalibration", &CalibrationEndpoints::CancelCalibration);
}

void CalibrationEndpoints::StartCalibration(EndpointCall& call) {
    // The body is parsed in full before the tracker is called, so a request with a bad body does
    // not reach the tracker.
    call.tracker.StartCalibration(ReadSettings(call));
    Confirm(call, "Calibration capture started");
}

void CalibrationEndpoints::StopCalibration(EndpointCall& call) {
    call.tracker.StopCalibration();
    Confirm(call, "Calibration capture stopped");
}

void CalibrationEndpoints::SolveCalibration(EndpointCall& call) {
    call.tracker.SolveCalibration();
    // Confirms the start, not the result; the outcome has to be fetched separately through the
    // status.
    Confirm(call, "Calibration solve started");
}

void CalibrationEndpoints::CancelCalibration(EndpointCall& call) {
    call.tracker.CancelCalibration();
    Confirm(call, "Calibration cancelled");
}

void CalibrationEndpoints::GetCalibrationStatus(EndpointCall& call) {
    // The tracker's text is passed on as it stands, without being parsed or checked as JSON here.
    ZarnRequestHandler::SendJsonText(call.response, HTTPResponse::HTTP_OK, call.tracker.GetCalibrationStatus());
}

void CalibrationEndpoints::GetCalibrationCoverage(EndpointCall& call) {
    const std::string& query = call.query;
    // One to four digits keep the value between 0 and 9999, so the stoi below can neither fail to
    // parse nor overflow. "0" and "0007" pass, while "-1", "1.5" and "12345" are refused.
    if (query.empty() || query.size() > 4 ||
        !std::all_of(query.begin(), query.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw NotFoundException(Where("GetCalibrationCoverage"), 0,
                                "Give the camera index as the query, for example GetCalibrationCoverage?0.\n");
    }
    const std::string png = call.tracker.GetCalibrationCoverage(std::stoi(query));
    // Whether the index belongs to a camera is not checked here; an empty picture from the tracker
    // is what leads to this error.
    if (png.empty()) {
        throw NotFoundException(Where("GetCalibrationCoverage"), 0,
                                "There is no coverage picture of camera " + query + ".\n");
    }
    ZarnRequestHandler::SendBinary(call.response, HTTPResponse::HTTP_OK, "image/png", png);
}

}  // namespace Kestrix
