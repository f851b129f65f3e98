/*
 * Serves the tracker's HTTP interface: each request is checked for its host, sorted by method, and
 * led by the single path segment beside the root name to a built-in handler or, failing that, an
 * extension operation. Handlers call the tracker and answer through the Send functions, which
 * write nothing once a reply has begun, so an exception can be turned into an error reply at the
 * outermost level. Event streams keep their worker inside a loop instead, until the client leaves,
 * a write fails or a shared open flag is lowered. Those flags and the stream counters belong to
 * the factory, so a close request handled by one object ends streams served by others.
 */
#include "rest/ZarnRequestHandler.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include "core/Thread.h"
#include "rest/ExtensionEndpoints.h"
#include "rest/ExtensionJson.h"
#include "rest/JSONDeserialization.h"
#include "rest/JsonBuilders.h"
#include "rest/RequestBody.h"
#include "rest/RequestGate.h"
#include "rest/ZarnRequestHandlerFactory.h"
#include "service/VLXException.h"

namespace Kestrix {

namespace {

using Poco::Net::HTTPResponse;

// A client that stops reading its stream loses it after this long: it must not hold a stream
// slot and a worker for ever.
const Poco::Timespan kStreamSendTimeout(3, 0);

// A stream writes each event as soon as it is woken: short time slices for the worker while
// it serves the stream, the kernel's default again afterwards. Woken, it does not take the
// processor from the tracking thread that woke it (or from anyone): it takes a free processor,
// or waits until the running thread sleeps or its slice ends.
class TimeSliceHold {
public:
    // The result is kept because the destructor puts the default back only where the short slice
    // was in fact taken.
    TimeSliceHold() : set(Mox::SetTimeSlice(kStreamSliceNanoseconds, false)) {}
    ~TimeSliceHold() {
        if (set) {
            // Zero asks for the default slice; without this the worker would carry the stream's
            // setting into whatever it serves next.
            Mox::SetTimeSlice(0);
        }
    }
    // A copy would restore the default slice when it died, while the stream still runs under the
    // original hold.
    TimeSliceHold(const TimeSliceHold&) = delete;
    TimeSliceHold& operator=(const TimeSliceHold&) = delete;

private:
    // 100000 ns is 0.1 ms, a tenth of the 1 ms that one pass of the stream loop may wait.
    static constexpr std::uint64_t kStreamSliceNanoseconds = 100000;
    bool set;
};

// Keeps a stream counter raised for the stream's life, whichever way the loop is left.
class StreamCountHold {
public:
    // The counter goes up here and down in the destructor, so an exception or an early break out
    // of a stream loop cannot leave a slot taken.
    explicit StreamCountHold(std::atomic<int>& count) : count(count) { count.fetch_add(1); }
    ~StreamCountHold() { count.fetch_sub(1); }
    // A copy would subtract a second time for a single addition and bring the count to zero while
    // a stream still runs.
    StreamCountHold(const StreamCountHold&) = delete;
    StreamCountHold& operator=(const StreamCountHold&) = delete;

private:
    // Only a reference: the counter is shared by the streams of its kind and must outlive the
    // hold.
    std::atomic<int>& count;
};

// Uses add, which appends even when a header of that name is already there, so it must run just
// once for a response and before send() writes the head.
void AddCrossOriginHeaders(Poco::Net::HTTPServerResponse& response) {
    response.add("Allow", "GET, POST,  OPTIONS");
    response.add("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    response.add("Access-Control-Allow-Origin", "*");
    response.add("Access-Control-Allow-Headers", "Content-Type");
    response.add("Access-Control-Expose-Headers", "*");
    response.add("Access-Control-Allow-Credentials", "true");
}

// The body as it goes out; every JSON reply passes here. Its length is sent only on a
// connection kept open (the client asked for that); otherwise the reply ends the connection.
void SendBody(Poco::Net::HTTPServerResponse& response, const std::string& json) {
    // The length below is taken from this repaired text and not from the argument, since replacing
    // bad bytes can change the size.
    const std::string body = JsonBuilders::ValidUtf8(json);
    // On a kept connection the client needs the length to find where this reply ends and the next
    // begins. size() counts bytes, as the header requires, so a two-byte character counts as 2.
    if (response.getKeepAlive()) {
        response.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    // send() writes the status line and headers, so everything about the head has to be set before
    // this point, and it may be called once per response.
    std::ostream& out = response.send();
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
}

// Renders the whole object in memory first, because SendBody needs the finished text to know its
// length. The indent of 1 gives line breaks with one space per level.
void SendJson(Poco::Net::HTTPServerResponse& response, const Poco::JSON::Object& object) {
    std::ostringstream text;
    object.stringify(text, 1);
    SendBody(response, text.str());
}

// Any code without a case reads as OK: 30 gives ERR_NOCAMS_FOUND, while 0 and 11 both give OK. A
// new error code therefore needs its own case here. 28 and 35 share one text, so a client cannot
// tell them apart.
const char* StatusMessage(int status) {
    switch (status) {
    case 10: return "NOT_INITIALIZED";
    case 27: return "DISCONNECTED";
    case 28: return "ERR_GENERAL";
    case 29: return "ERR_TIMEOUT";
    case 30: return "ERR_NOCAMS_FOUND";
    case 31: return "ERR_NOTENOUGHTCAMS_FOUND";
    case 32: return "ERR_INITERROR";
    case 33: return "ERR_CANNOT_START_CAMS";
    case 34: return "ERR_CANNOT_SETUP_CAMS";
    case 35: return "ERR_GENERAL";
    default: return "OK";
    }
}

// Writes one event of a stream whose head has gone out: straight to the connection in one
// send where there is one, else through the response stream. False when the client is gone.
bool WriteEvent(std::ostream& out, Poco::Net::StreamSocket* connection, const std::string& text) {
    // Going past the response stream works only because the callers flush the head first;
    // otherwise an event could overtake it. The streams set neither a length nor chunked transfer,
    // so bytes put on the socket are plain body.
    if (connection) {
        return RequestGate::SendAll(*connection, text.data(), text.size());
    }
    // Without a socket the flush is what pushes the event out at once, and good() then reports a
    // failure of either the write or the flush.
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    return out.good();
}

// The connection of a request served by the HTTP library; null for any other request object.
Poco::Net::StreamSocket* ConnectionOf(Poco::Net::HTTPServerRequest& request) {
    // The cast gives null for a request of another class. The streams then do without the send
    // timeout and the check for a departed client, and notice a lost client only by a failed
    // write.
    auto* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    return served ? &served->socket() : nullptr;
}

} // namespace

// Atomics cannot be copied, so the open flags and counters taken here are bound to the factory's
// own. That is how handlers on different threads see each other's streams; the factory must
// outlive its handlers.
ZarnRequestHandler::ZarnRequestHandler(ZarnRequestHandlerFactory& factory)
    : getHandlers(GetTable()),
      postHandlers(PostTable()),
      rootName(factory.rootName),
      dataStreamsOpen(factory.dataStreamsOpen),
      dataStreamCount(factory.dataStreamCount),
      imageStreamsOpen(factory.imageStreamsOpen),
      imageStreamCount(factory.imageStreamCount),
      maxStreams(factory.maxStreams),
      tracker(factory.tracker),
      runClientKey(factory.runClientKey),
      factory(factory) {}

ZarnRequestHandler::~ZarnRequestHandler() = default;

// The map is built on the first call, which the language makes thread-safe for a local static, and
// is only read afterwards, so handlers can search it at the same time without a lock. Keys are
// matched exactly, including case.
const std::map<std::string, ZarnRequestHandler::GetOperation>& ZarnRequestHandler::GetTable() {
    static const std::map<std::string, GetOperation> table{
        {"GetExposure", &ZarnRequestHandler::HandleGetExposure},
        {"GetExposureRange", &ZarnRequestHandler::HandleGetExposureRange},
        {"GetFramerate", &ZarnRequestHandler::HandleGetFramerate},
        {"GetPositionFilter", &ZarnRequestHandler::HandleGetPositionFilter},
        {"GetOrientationFilter", &ZarnRequestHandler::HandleGetOrientationFilter},
        {"SystemCheck", &ZarnRequestHandler::HandleSystemCheck},
        {"GetTargetStatus", &ZarnRequestHandler::HandleGetTargetStatus},
        {"GetTargetList", &ZarnRequestHandler::HandleGetTargetList},
        {"GetTargetListExtended", &ZarnRequestHandler::HandleGetTargetListExtended},
        {"GetSupportedFramerates", &ZarnRequestHandler::HandleGetSupportedFramerates},
        {"GetTargetMarkers", &ZarnRequestHandler::HandleGetTargetMarkers},
        {"StartTrackerDataStream", &ZarnRequestHandler::HandleStartTrackerDataStream},
        {"GetSingleMeasurement", &ZarnRequestHandler::HandleGetSingleMeasurement},
        {"StartRawImageDataStream", &ZarnRequestHandler::HandleStartRawImageDataStream},
        {"GetVersionInfo", &ZarnRequestHandler::HandleGetVersionInfo},
        {"GetTargetInfo", &ZarnRequestHandler::HandleGetTargetInfo},
        {"SendModelID", &ZarnRequestHandler::HandleSendModelID},
        {"GetMeasuredFramerate", &ZarnRequestHandler::HandleGetMeasuredFramerate},
        {"GetReference", &ZarnRequestHandler::HandleGetReference},
        {"GetUncalibratedCameraUrls", &ZarnRequestHandler::HandleGetUncalibratedCameraUrls},
    };
    return table;
}

// Built once like the GET table. These operations take the parsed body where the GET ones take the
// query text, which is why the two tables have different types.
const std::map<std::string, ZarnRequestHandler::PostOperation>& ZarnRequestHandler::PostTable() {
    static const std::map<std::string, PostOperation> table{
        {"Start", &ZarnRequestHandler::HandleStart},
        {"Pause", &ZarnRequestHandler::HandlePause},
        {"DisableImageTransfer", &ZarnRequestHandler::HandleDisableImageTransfer},
        {"EnableImageTransfer", &ZarnRequestHandler::HandleEnableImageTransfer},
        {"DisableTremorFilter", &ZarnRequestHandler::HandleDisableTremorFilter},
        {"EnableTremorFilter", &ZarnRequestHandler::HandleEnableTremorFilter},
        {"SetFramerate", &ZarnRequestHandler::HandleSetFramerate},
        {"SetExposure", &ZarnRequestHandler::HandleSetExposure},
        {"SetPositionFilter", &ZarnRequestHandler::HandleSetPositionFilter},
        {"SetOrientationFilter", &ZarnRequestHandler::HandleSetOrientationFilter},
        {"EnableFiltering", &ZarnRequestHandler::HandleEnableFiltering},
        {"DisableFiltering", &ZarnRequestHandler::HandleDisableFiltering},
        {"SetTargetStatus", &ZarnRequestHandler::HandleSetTargetStatus},
        {"CloseImageStream", &ZarnRequestHandler::HandleCloseImageStream},
        {"CloseDataStream", &ZarnRequestHandler::HandleCloseDataStream},
        {"CloseStreams", &ZarnRequestHandler::HandleCloseStreams},
        {"SetTargetId", &ZarnRequestHandler::HandleSetTargetId},
        {"SetRelativeReference", &ZarnRequestHandler::HandleSetRelativeReference},
        {"SetReference", &ZarnRequestHandler::HandleSetReference},
        {"SetDefaultReference", &ZarnRequestHandler::HandleSetDefaultReference},
    };
    return table;
}

// The host check comes before the method is looked at, so even an OPTIONS request from a refused
// host learns nothing about the allowed methods. A request without a Host header is checked as an
// empty name.
void ZarnRequestHandler::handleRequest(Request& request, Response& response) {
    // Every reply allows any origin; a page whose name was rebound to 127.0.0.1 must not
    // get to read or change the tracker through a server meant for this machine only.
    if (!factory.ServesHost(request.get("Host", ""))) {
        SendJsonMessage(response, HTTPResponse::HTTP_FORBIDDEN,
                        "HTTP_ERROR: Forbidden host. A server on a loopback address serves "
                        "requests for localhost, 127.0.0.1 or [::1] only.");
        return;
    }
    // Kept in the object for the stream handlers, which receive only the response but need the
    // socket; it has to be set before the request is dispatched.
    connection = ConnectionOf(request);
    const std::string& method = request.getMethod();
    if (method == "OPTIONS") {
        HandleOptionsRequest(request, response);
    } else if (method == "GET") {
        HandleGetRequest(request, response);
    } else if (method == "POST") {
        HandlePostRequest(request, response);
    } else {
        // HEAD, PUT, DELETE and the like end here with 405, before the tracker is asked anything.
        SendJsonMessage(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed");
    }
}

// Does nothing once the head has gone out. The catch blocks rely on this: when a running stream
// throws, no JSON error is written into the middle of its events.
void ZarnRequestHandler::SendJsonMessage(Response& response, HTTPResponse::HTTPStatus status,
                                         const std::string& text) {
    if (response.sent()) {
        return;
    }
    Poco::JSON::Object object;
    object.set("message", text);
    SendJsonObject(response, status, object);
}

void ZarnRequestHandler::SendJsonObject(Response& response, HTTPResponse::HTTPStatus status,
                                        const Poco::JSON::Object& object) {
    // Extension operations can reach this directly, so it checks for itself and does not count on
    // SendJsonMessage having done so.
    if (response.sent()) {
        return;
    }
    // Status, type and cross-origin headers all have to be in place before SendJson, whose call to
    // send() fixes the head.
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    AddCrossOriginHeaders(response);
    SendJson(response, object);
}

// The stream handlers call this before they send any head, so a client over the limit gets a plain
// 429 with a JSON text and not an event stream that ends at once.
void ZarnRequestHandler::SendTooManyRequests(Response& response, const std::string& text) {
    if (response.sent()) {
        return;
    }
    response.setStatusAndReason(HTTPResponse::HTTP_TOO_MANY_REQUESTS, "Too Many Requests");
    response.setContentType("application/json");
    Poco::JSON::Object object;
    object.set("message", text);
    SendJson(response, object);
}

// Gives code outside this file the same status texts that SystemCheck uses, as the table itself is
// local to the file.
const char* ZarnRequestHandler::StatusMessageText(int status) { return StatusMessage(status); }

// For a reply that is already JSON text. It is not parsed or checked here; SendBody only repairs
// its UTF-8.
void ZarnRequestHandler::SendJsonText(Response& response, HTTPResponse::HTTPStatus status,
                                      const std::string& json) {
    if (response.sent()) {
        return;
    }
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    AddCrossOriginHeaders(response);
    SendBody(response, json);
}

// Does not go through SendBody, because the UTF-8 repair there would alter bytes that are not
// text.
void ZarnRequestHandler::SendBinary(Response& response, HTTPResponse::HTTPStatus status,
                                    const std::string& contentType, const std::string& bytes) {
    if (response.sent()) {
        return;
    }
    response.setStatusAndReason(status);
    response.setContentType(contentType);
    // Set whether or not the connection is kept open, so the client can tell a complete download
    // from one that was cut short.
    response.setContentLength(static_cast<std::streamsize>(bytes.size()));
    AddCrossOriginHeaders(response);
    std::ostream& out = response.send();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
}

// False means only that no extension has this name, and nothing has been written then. True means
// the operation ran and the reply was its task, so the caller must not answer again.
bool ZarnRequestHandler::CallExtensionGet(const std::string& name, Request& request,
                                          Response& response, const std::string& query) {
    const ExtensionEndpoints::Operation* operation = ExtensionEndpoints::Instance().FindGet(name);
    if (!operation) {
        return false;
    }
    // A GET has no body, so empty values fill those places of the call. They are named locals so
    // that they live until the operation returns.
    const Poco::Dynamic::Var noBody;
    const std::string noText;
    EndpointCall call{request, response, query, noBody, noText, *tracker, *this};
    (*operation)(call);
    return true;
}

// The name is looked up before the body is read, so a request for an unknown operation costs no
// body reading. The return value has the same meaning as in CallExtensionGet.
bool ZarnRequestHandler::CallExtensionPost(const std::string& name, Request& request,
                                           Response& response) {
    const ExtensionEndpoints::Operation* operation = ExtensionEndpoints::Instance().FindPost(name);
    if (!operation) {
        return false;
    }
    std::string text;
    Poco::Dynamic::Var body;
    // The operation gets the body twice, as parsed value and as raw text. {"a":1} arrives as an
    // object plus its seven characters; hello arrives as an empty value plus the text hello. When
    // ReadText reports false, the value stays empty and the operation runs all the same.
    if (RequestBody::ReadText(request, ExtensionEndpoints::kMaxBodyBytes, text)) {
        try {
            Poco::JSON::Parser parser;
            // The depth limit must be set before parse; it makes deeply nested input fail with an
            // exception, caught below, instead of using up the stack.
            parser.setDepth(RequestBody::kMaxDepth);
            body = parser.parse(text);
        } catch (const std::exception&) {
            // Not JSON (or nested too deep): a text body, or one the operation's checks reject.
            body.clear();
        }
    }
    // A POST can carry a query as well as a body, so the address is parsed here to pass it on.
    const Poco::URI uri(request.getURI());
    EndpointCall call{request, response, uri.getQuery(), body, text, *tracker, *this};
    (*operation)(call);
    return true;
}

// Answers a browser's preflight question. Neither the path nor the tracker's state is looked at,
// so the answer is the same for every address and also before the tracker is initialized.
void ZarnRequestHandler::HandleOptionsRequest(Request&, Response& response) {
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    AddCrossOriginHeaders(response);
    if (response.getKeepAlive()) {
        // A kept connection needs the explicit zero, or the client would go on waiting for a body.
        response.setContentLength(0);
    }
    response.send().flush();
}

// True leaves the response untouched; false means an error reply has been sent and the caller has
// only to return.
bool ZarnRequestHandler::ReplyUnlessInitialized(Response& response) {
    // The callers run this before their own try block, so everything the tracker throws has to be
    // caught here. The two texts let a client tell a tracker that is not ready from one that
    // cannot be asked.
    try {
        if (tracker->IsInitialized()) {
            return true;
        }
        SendJsonMessage(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                        "TrackerException: Server not initialized");
    } catch (...) {
        SendJsonMessage(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                        "TrackerException: Critical error. VLX Server not accessible");
    }
    return false;
}

// Finds the endpoint name for GET and POST alike. False means the 404 has been sent. True with an
// empty name means the root was there but no endpoint could be read from the path; the lookups
// then find nothing and the request ends as a wrong one.
bool ZarnRequestHandler::ReplyUnlessRooted(const Poco::URI& uri, Response& response, std::string& name) const {
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    // Compares whole segments, with case. If rootName is R, /R/GetExposure splits into R and
    // GetExposure; a trailing slash adds no segment, so it gives the same result.
    const auto root = std::find(segments.begin(), segments.end(), rootName);
    if (root == segments.end()) {
        SendJsonMessage(response, HTTPResponse::HTTP_NOT_FOUND, "HTTP_ERROR: Missing root endpoint.");
        return false;
    }
    // Removing the root leaves what may name the endpoint: /R/GetExposure leaves one segment and
    // yields GetExposure, /R leaves none, and /R/GetExposure/x leaves two, so both of the latter
    // yield an empty name.
    segments.erase(root);
    // Only a single segment after the root names an endpoint; anything else finds none.
    name = segments.size() == 1 ? segments.front() : std::string();
    return true;
}

// Runs the handler with the query text and turns whatever it throws into a JSON reply. For a
// stream this call lasts as long as the stream does.
void ZarnRequestHandler::HandleGetRequest(Request& request, Response& response) {
    if (!ReplyUnlessInitialized(response)) {
        return;
    }
    // The first matching catch wins, so the special types must stay ahead of std::exception, from
    // which the Poco exceptions derive, and catch (...) must stay last.
    try {
        const Poco::URI uri(request.getURI());
        std::string name;
        if (!ReplyUnlessRooted(uri, response, name)) {
            return;
        }
        const auto endpoint = getHandlers.find(name);
        // Built-in endpoints are tried first, so an extension that registers one of their names is
        // not reached through it.
        if (endpoint != getHandlers.end()) {
            (this->*endpoint->second)(request, response, uri.getQuery());
            return;
        }
        if (CallExtensionGet(name, request, response, uri.getQuery())) {
            return;
        }
        // An unknown name is answered with 400; the 404 is kept for a path without the root.
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST, "Wrong request");
    } catch (const Poco::BadCastException& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        std::string("JSON_ERROR: ") + e.what());
    } catch (const OutOfRangeException& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        std::string("TrackerException:MSG_OUT_OF_RANGE ") + e.MessageText());
    } catch (const NotSupportedException& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        std::string("TrackerException:MSG_NOT_SUPPORTED ") + e.MessageText());
    } catch (const NotFoundException& e) {
        // A missing model is also a 400, so a client has to tell these cases apart by the start of
        // the message and not by the status.
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        std::string("TrackerException:MSG_MODEL_NOT_FOUND: ") + e.MessageText());
    } catch (const TrackerException& e) {
        // Other tracker errors count as the server's trouble and give 500, such as the one
        // ServeLatestEvents throws when old streams do not end in time.
        SendJsonMessage(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                        std::string("TrackerException: ") + e.MessageText());
    } catch (const Poco::Net::HTTPException& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST, "HTTP_ERROR: " + e.displayText());
    } catch (const std::exception& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        std::string("UNHANDLE_ERROR: ") + e.what());
    } catch (...) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        "UNKNOWN_ERROR: POST request body couldn't be extracted");
    }
}

// Follows the same path as HandleGetRequest, but the handler gets a parsed body. Reading the body
// happens inside the try block, so an exception from it is answered like one from the handler.
void ZarnRequestHandler::HandlePostRequest(Request& request, Response& response) {
    if (!ReplyUnlessInitialized(response)) {
        return;
    }
    try {
        const Poco::URI uri(request.getURI());
        std::string name;
        if (!ReplyUnlessRooted(uri, response, name)) {
            return;
        }
        // The body is read only after a name has matched. It can be taken from the request once,
        // and CallExtensionPost reads it itself with a different size limit, so it must not be
        // read ahead of this choice.
        const auto endpoint = postHandlers.find(name);
        if (endpoint != postHandlers.end()) {
            // An empty value when there is no usable body: endpoints that need one reject it.
            const Poco::Dynamic::Var body = RequestBody::ReadJson(request, RequestBody::kCatalogueBytes);
            (this->*endpoint->second)(request, response, body);
            return;
        }
        if (CallExtensionPost(name, request, response)) {
            return;
        }
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST, "Wrong request");
    } catch (const Poco::BadCastException& e) {
        // Reached for instance when the body is valid JSON but an array, and a handler extracts an
        // object from it.
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST, "JSON ERROR: " + e.displayText());
    } catch (const Poco::Net::HTTPException& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST, "HTTP_ERROR: " + e.displayText());
    } catch (const JSONException& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        std::string("JSON_ERROR: ") + e.MessageText());
    } catch (const OutOfRangeException& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        std::string("TrackerException:MSG_OUT_OF_RANGE ") + e.MessageText());
    } catch (const NotSupportedException& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        std::string("TrackerException:MSG_NOT_SUPPORTED ") + e.MessageText());
    } catch (const NotFoundException& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        std::string("TrackerException:MSG_MODEL_NOT_FOUND: ") + e.MessageText());
    } catch (const TrackerException& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                        std::string("TrackerException: ") + e.MessageText());
    } catch (const std::exception& e) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        std::string("UNHANDLE_ERROR: ") + e.what());
    } catch (...) {
        SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST,
                        "UNKNOWN_ERROR: POST request body couldn't be extracted");
    }
}

// ---- GET endpoints ----

void ZarnRequestHandler::HandleGetExposure(Request&, Response& response, const std::string&) {
    Poco::JSON::Object object;
    object.set("Exposure", tracker->GetExposure());
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetExposureRange(Request&, Response& response, const std::string&) {
    // Both limits come from one copy of the settings, so they belong together even if the settings
    // change meanwhile.
    const CameraSettings settings = tracker->GetCameraSettings();
    // The reference-counted pointer owns the inner object and shares it with the outer one, so
    // nothing has to be deleted here.
    Poco::JSON::Object::Ptr range = new Poco::JSON::Object;
    range->set("max", settings.maxExposure);
    range->set("min", settings.minExposure);
    Poco::JSON::Object object;
    object.set("ExposureRange", range);
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetFramerate(Request&, Response& response, const std::string&) {
    Poco::JSON::Object object;
    object.set("Framerate", tracker->GetFramerate());
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetPositionFilter(Request&, Response& response, const std::string&) {
    Poco::JSON::Object object;
    object.set("PositionFilter", tracker->GetPositionFilter());
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetOrientationFilter(Request&, Response& response,
                                                    const std::string&) {
    Poco::JSON::Object object;
    object.set("OrientationFilter", tracker->GetOrientationFilter());
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleSystemCheck(Request&, Response& response, const std::string&) {
    Poco::JSON::Object object;
    // The request succeeds with 200 even if the tracker reports trouble: status 30 arrives as
    // ERR_NOCAMS_FOUND in the body, so clients must read the text.
    object.set("StatusMessage", std::string(StatusMessage(tracker->GetStatus())));
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetTargetStatus(Request&, Response& response,
                                               const std::string& query) {
    Poco::JSON::Object object;
    // The entire query text is the model's key, with no name=value form: for GetTargetStatus?abc
    // the tracker is asked about abc. Any status but 0 is reported as true.
    object.set("TargetStatus", tracker->GetModelStatus(query) != 0);
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetTargetList(Request&, Response& response, const std::string&) {
    // The built object is a temporary that lives until this whole statement ends, so the reference
    // passed on stays valid while the reply is written.
    SendJsonObject(response, HTTPResponse::HTTP_OK,
                   *JsonBuilders::BuildModelList(tracker->GetModelList()));
}

void ZarnRequestHandler::HandleGetTargetListExtended(Request&, Response& response,
                                                     const std::string&) {
    SendJsonObject(response, HTTPResponse::HTTP_OK,
                   *JsonBuilders::BuildExtendedModelList(tracker->GetExtendedModelList()));
}

void ZarnRequestHandler::HandleGetSupportedFramerates(Request&, Response& response,
                                                      const std::string&) {
    const CameraSettings settings = tracker->GetCameraSettings();
    Poco::JSON::Object object;
    object.set("SupportedFramerates", JsonBuilders::BuildFloatList(settings.supportedFramerates));
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetTargetMarkers(Request&, Response& response,
                                                const std::string& query) {
    // The query text selects the model, as in GetTargetStatus.
    const ModelData model = tracker->GetModelData(query);
    Poco::JSON::Array::Ptr markers = new Poco::JSON::Array;
    // Markers keep the order of the model's points, so a client can refer to them by index. A
    // model without points gives an empty array.
    for (const auto& point : model.points) {
        markers->add(JsonBuilders::BuildPosition(point[0], point[1], point[2]));
    }
    Poco::JSON::Object object;
    object.set("TargetMarkers", markers);
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetSingleMeasurement(Request&, Response& response,
                                                    const std::string&) {
    // Takes one record directly from the tracker and uses no stream slot, so it still answers when
    // the limit of open streams is reached.
    SendJsonObject(response, HTTPResponse::HTTP_OK,
                   *JsonBuilders::BuildTrackerData(tracker->GetTrackerData()));
}

void ZarnRequestHandler::HandleGetVersionInfo(Request&, Response& response, const std::string&) {
    Poco::JSON::Object object;
    object.set("version", tracker->GetVersion());
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetTargetInfo(Request&, Response& response,
                                             const std::string& query) {
    const ModelData model = tracker->GetModelData(query);
    Poco::JSON::Object::Ptr target = new Poco::JSON::Object;
    target->set("id", model.id);
    target->set("name", model.name);
    target->set("uuid", model.uuid);
    Poco::JSON::Object object;
    object.set("Target", target);
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleSendModelID(Request&, Response& response, const std::string& query) {
    Poco::JSON::Object object;
    // The query text goes to the tracker as it is, and only the resulting id is returned.
    object.set("id", tracker->GetModelID(query));
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetMeasuredFramerate(Request&, Response& response,
                                                    const std::string&) {
    Poco::JSON::Object object;
    object.set("MeasuredFramerate", tracker->GetMeasuredFramerate());
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

void ZarnRequestHandler::HandleGetReference(Request&, Response& response, const std::string&) {
    SendReference(response);
}

void ZarnRequestHandler::HandleGetUncalibratedCameraUrls(Request&, Response& response,
                                                         const std::string&) {
    std::vector<int> cameras;
    tracker->GetUncalibratedCameras(cameras);
    Poco::JSON::Array::Ptr urls = new Poco::JSON::Array;
    for (const int camera : cameras) {
        // The tracker lists cameras by number, while the download address is made from the
        // camera's name, hence the extra lookup. With no camera in the list the reply holds an
        // empty array.
        urls->add(CalibrationDownloadAddress(tracker->GetCameraName(camera)));
    }
    Poco::JSON::Object object;
    object.set("UncalibratedCameraUrls", urls);
    SendJsonObject(response, HTTPResponse::HTTP_OK, object);
}

// ---- Event streams ----

void ZarnRequestHandler::HandleStartTrackerDataStream(Request&, Response& response,
                                                      const std::string&) {
    // The last argument allows repeats: once the client has had an event, a pass that brings the
    // same one again writes it again, so the stream keeps its pace between new records.
    ServeLatestEvents(response, dataStreamsOpen, dataStreamCount,
                      "Kestrix::ZarnRequestHandler::HandleStartTrackerDataStream", EventKind::TrackerData,
                      true);
}

// Each kind has its own flag and counter, so closing one kind leaves the others running, though
// all of them are held to the common limit of open streams.
void ZarnRequestHandler::ServeExtensionStream(Response& response, ExtensionStream kind) {
    // The enum value is the index into the slots, so a new kind needs a slot as well; at() throws
    // for an index outside the array instead of reading past it.
    StreamSlot& slot = factory.extensionStreams.at(static_cast<std::size_t>(kind));
    // Only Training is tested for; every other kind is served the camera points, so a new kind
    // also needs a choice here.
    const EventKind events = kind == ExtensionStream::Training ? EventKind::Training : EventKind::CameraPoints;
    // Each record once: a training record can be large, and a repeat tells a client nothing.
    ServeLatestEvents(response, slot.open, slot.count, "Kestrix::ZarnRequestHandler::ServeExtensionStream",
                      events, false);
}

void ZarnRequestHandler::CloseExtensionStreams(ExtensionStream kind) {
    // Only lowers the flag. Running streams leave at their next pass, after this has returned; the
    // next stream of that kind does the waiting for them.
    factory.extensionStreams.at(static_cast<std::size_t>(kind)).open.exchange(false);
}

// Extension names come first, then the built-in ones in the map's sorted order. The list as a
// whole is neither sorted nor freed of duplicates.
std::vector<std::string> ZarnRequestHandler::GetEndpointNames() const {
    std::vector<std::string> names = ExtensionEndpoints::Instance().GetNames();
    for (const auto& entry : getHandlers) {
        names.push_back(entry.first);
    }
    return names;
}

// Ordered like the GET list: extensions first, then the built-in names.
std::vector<std::string> ZarnRequestHandler::PostEndpointNames() const {
    std::vector<std::string> names = ExtensionEndpoints::Instance().PostNames();
    for (const auto& entry : postHandlers) {
        names.push_back(entry.first);
    }
    return names;
}

// Runs one stream from admission to its end on the calling worker. Refusals come before the head
// is sent, as a 429 or an exception; after that the only way to end is to leave the loop.
// streamsOpen and streamCount must be the pair for this kind of stream, since the closing protocol
// below uses them together.
void ZarnRequestHandler::ServeLatestEvents(Response& response, std::atomic<bool>& streamsOpen,
                                           std::atomic<int>& streamCount, const char* where,
                                           EventKind kind, bool repeat) {
    // The limit counts the factory's streams together, not just this kind. It is tested before the
    // wait below, so a refused client gets its answer at once.
    if (factory.OpenStreamCount() >= maxStreams) {
        SendTooManyRequests(response, "TOO_MANY_STREAM_ALREADY_OPENED");
        return;
    }
    // A lowered flag means a close was requested, and some streams may not have seen it yet. They
    // must be gone before the flag is raised again, or they would find it raised at their next
    // check and carry on.
    if (!streamsOpen.load()) {
        // Looks every 10 ms for 5000 / 10 = 500 rounds, so for about five seconds. With no old
        // stream left it does not sleep at all.
        for (int waitedMs = 0; streamCount.load() != 0 && waitedMs < 5000; waitedMs += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (streamCount.load() != 0) {
            // The flag is still down here, so the old streams keep leaving and a later attempt can
            // succeed. No head has been sent yet, so this becomes a 500 reply.
            throw TrackerException(where, 396, "Streams are still closing, unable to open a new stream.");
        }
    }
    // Raised only after the wait, for the reason given above, and before the loop, which would
    // otherwise end at its first test.
    streamsOpen.exchange(true);
    // Made before the other holds and therefore destroyed last: when the count reaches zero, this
    // stream has already given up its reader and its time slice.
    const StreamCountHold hold(streamCount);
    StreamEventHub& events = factory.streamEvents;
    // Marks this stream as a reader of its kind for as long as the function runs, and must be in
    // place before the loop waits for events.
    const StreamReaderHold reader(events, kind);
    const TimeSliceHold slice;
    // Events from before the stream started are not this client's.
    std::uint64_t written = events.LatestNumber(kind);
    // Blocks repeats until something new has been written. Without it a repeating stream could
    // begin with the last event from before its start.
    bool wroteAny = false;
    StreamEventHub::Event event;  // its text buffer is reused pass after pass

    // Applies to every later send on this socket, so one to a client that has stopped reading
    // gives up after 3 seconds and the loop can end.
    if (connection) {
        connection->setSendTimeout(kStreamSendTimeout);
    }
    // From here on the reply is an event stream, and an error can no longer be reported as JSON.
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType("text/event-stream");
    response.set("Access-Control-Allow-Origin", "*");
    // The flush sends the head at once. The client sees the stream open before the first event,
    // and WriteEvent may then write straight to the socket.
    std::ostream& out = response.send();
    out.flush();

    // The flag is read again on every pass, so a close request takes effect after the current wait
    // or write.
    for (bool writing = out.good(); writing && streamsOpen.load();) {
        // A pass ends after 1 ms or as soon as a new event is there; a stream that fell behind
        // gets the events it missed one after another. The text is copied out of the hub, so a
        // slow client never holds up the tracking thread.
        const bool any =
            events.WaitNewer(kind, written, std::chrono::steady_clock::now() + std::chrono::milliseconds(1), event);
        // While there is nothing new to write (the tracker paused), a client that left would
        // otherwise go unnoticed and keep its slot.
        if (connection && RequestGate::PeerHasLeft(*connection)) {
            break;
        }
        // Going round again is not a busy loop, as WaitNewer does the waiting.
        if (!any) {
            continue;
        }
        // Example: the stream starts with written at 7. Event 7 is not new and wroteAny is false,
        // so it is skipped. Event 8 is written and written becomes 8. If the next pass brings 8
        // again, a repeating stream writes it once more and the others skip it.
        const bool isNew = event.number > written;
        if (!isNew && !(repeat && wroteAny)) {
            continue;
        }
        // Takes the number of this event and not the hub's latest, so events that came in between
        // are still fetched on the following passes.
        written = event.number;
        wroteAny = true;
        // A failed send ends the loop here, and the holds then free the slot.
        writing = WriteEvent(out, connection, event.text);
    }
}

void ZarnRequestHandler::HandleStartRawImageDataStream(Request&, Response& response,
                                                       const std::string&) {
    // Image streams have a limit of their own besides the common one: with one running another is
    // admitted, with two running the next gets the 429.
    if (imageStreamCount.load() > 1 || factory.OpenStreamCount() >= maxStreams) {
        SendTooManyRequests(response, "TOO_MANY_IMAGES_STREAM_ALREADY_OPENED");
        return;
    }
    // The same rule as for the data streams: the flag may go up again only when the streams told
    // to close have left, or they would keep running.
    if (!imageStreamsOpen.load()) {
        while (imageStreamCount.load() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Pictures are sent under the same 3 second limit as the other streams' events.
    if (connection) {
        connection->setSendTimeout(kStreamSendTimeout);
    }
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType("text/event-stream");
    response.set("Access-Control-Allow-Origin", "*");
    // The head has to be out before the first picture, as WriteEvent bypasses this stream when
    // there is a socket.
    std::ostream& out = response.send();
    out.flush();

    imageStreamsOpen.exchange(true);
    const StreamCountHold hold(imageStreamCount);
    // Every stream writes the pictures the first one to ask fetched and encoded; each waits for
    // newer pictures (about 50 ms at most) without holding a lock.
    SharedImageEvents::Event event;
    // Zero stands for no picture written yet, which the test for a gap below depends on.
    std::uint64_t written = 0;
    for (bool writing = out.good(); writing && imageStreamsOpen.load();) {
        // Nothing is written while no pictures come: look for a client that left.
        if (connection && RequestGate::PeerHasLeft(*connection)) {
            break;
        }
        // Passing the last number written lets each stream keep its own place among the shared
        // pictures.
        const SharedImageEvents::Outcome outcome = factory.imageEvents.Next(written, event);
        if (outcome == SharedImageEvents::Outcome::NewEvent) {
            written = event.number;
            // The event holds a pointer to its text, so streams can send one encoded picture
            // without each making a copy.
            writing = WriteEvent(out, connection, *event.text);
            continue;
        }
        // A gap ends a stream that has had pictures; one that never had any waits for them.
        if (outcome == SharedImageEvents::Outcome::Gap && written > 0) {
            // With written at 12 a gap ends the stream; with written at 0 it falls through to the
            // sleep and tries again.
            break;
        }
        // Reached when there was no new picture but the stream goes on. The pause keeps the loop
        // from spinning when Next returns at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- POST endpoints ----

void ZarnRequestHandler::HandleStart(Request&, Response& response, const Poco::Dynamic::Var&) {
    // Like the other POST handlers, this sends its success text only after the tracker call has
    // returned; if the call throws, HandlePostRequest writes the error reply instead.
    tracker->Start(&runClientKey);
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Server Started");
}

void ZarnRequestHandler::HandlePause(Request&, Response& response, const Poco::Dynamic::Var&) {
    // Passes the same key member as HandleStart; the two calls have to stay in step.
    tracker->Pause(&runClientKey);
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Server on Pause");
}

// Switches the camera sets one after another. If the tracker throws partway, the sets before that
// one stay switched and the request gets an error reply. Without any sets nothing is done and the
// request still succeeds.
void ZarnRequestHandler::SetImageTransferAll(int on) {
    std::vector<CameraSet> sets;
    tracker->GetCameraSets(sets);
    for (std::size_t i = 0; i < sets.size(); ++i) {
        // The tracker addresses a set by its position in the list just fetched, so the index
        // itself is passed.
        tracker->SetImageTransfer(ImageTransfer{static_cast<int>(i), on});
    }
}

void ZarnRequestHandler::HandleDisableImageTransfer(Request&, Response& response,
                                                    const Poco::Dynamic::Var&) {
    SetImageTransferAll(0);
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Image transfer disabled successfully");
}

void ZarnRequestHandler::HandleEnableImageTransfer(Request&, Response& response,
                                                   const Poco::Dynamic::Var&) {
    SetImageTransferAll(1);
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Image transfer enabled successfully");
}

void ZarnRequestHandler::HandleDisableTremorFilter(Request&, Response& response,
                                                   const Poco::Dynamic::Var&) {
    tracker->DisableTremorFilter();
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Tremor Filter disabled successfully");
}

void ZarnRequestHandler::HandleEnableTremorFilter(Request&, Response& response,
                                                  const Poco::Dynamic::Var&) {
    tracker->EnableTremorFilter();
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Tremor Filter enabled successfully");
}

void ZarnRequestHandler::HandleSetFramerate(Request&, Response& response,
                                            const Poco::Dynamic::Var& body) {
    // The value is read before the tracker is called, so if the reading throws, the old frame rate
    // stays. The other setters with a value work the same way.
    tracker->SetFramerate(JSONDeserialization::ReadDouble(body, "Framerate"));
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Frame rate set successfully");
}

void ZarnRequestHandler::HandleSetExposure(Request&, Response& response,
                                           const Poco::Dynamic::Var& body) {
    // Read as a float, unlike the frame rate and the filters, and handed to the tracker's shutter
    // setting.
    tracker->SetShutter(JSONDeserialization::ReadFloat(body, "Exposure"));
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Exposure time set successfully");
}

void ZarnRequestHandler::HandleSetPositionFilter(Request&, Response& response,
                                                 const Poco::Dynamic::Var& body) {
    tracker->SetPositionFilter(JSONDeserialization::ReadDouble(body, "PositionFilter"));
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Position Filter set successfully");
}

void ZarnRequestHandler::HandleSetOrientationFilter(Request&, Response& response,
                                                    const Poco::Dynamic::Var& body) {
    tracker->SetOrientationFilter(JSONDeserialization::ReadDouble(body, "OrientationFilter"));
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Orientation Filter set successfully");
}

void ZarnRequestHandler::HandleEnableFiltering(Request&, Response& response,
                                               const Poco::Dynamic::Var&) {
    tracker->EnableFiltering();
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Filtering Enabled");
}

void ZarnRequestHandler::HandleDisableFiltering(Request&, Response& response,
                                                const Poco::Dynamic::Var&) {
    tracker->DisableFiltering();
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Filtering Disabled");
}

void ZarnRequestHandler::HandleSetTargetStatus(Request&, Response& response,
                                               const Poco::Dynamic::Var& body) {
    // Must come before the extraction, so that an unusable body is turned down by this check and
    // not by the library's own error.
    JSONDeserialization::CheckValidVar(body);
    const ModelValue value =
        JSONDeserialization::ReadTargetStatus(body.extract<Poco::JSON::Object::Ptr>());
    // The tracker takes a list, so the single value is wrapped in one. The cast passes the address
    // of the ZarnSignal base, which need not be the address of the handler itself.
    tracker->SetModelStatus(std::vector<ModelValue>{value}, static_cast<ZarnSignal*>(this));
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Model Status correctly set");
}

void ZarnRequestHandler::HandleCloseImageStream(Request&, Response& response,
                                                const Poco::Dynamic::Var&) {
    // The reply does not wait for the streams to end; they leave when they next test the flag.
    // Closing with none open is harmless and gives the same reply.
    imageStreamsOpen.exchange(false);
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Image streams successfully closed");
}

void ZarnRequestHandler::HandleCloseDataStream(Request&, Response& response,
                                               const Poco::Dynamic::Var&) {
    // Affects the tracker data streams only; extension streams have their own flags.
    dataStreamsOpen.exchange(false);
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Data streams successfully closed");
}

void ZarnRequestHandler::HandleCloseStreams(Request&, Response& response,
                                            const Poco::Dynamic::Var&) {
    // Covers the two built-in kinds. Extension streams stay open and are closed through
    // CloseExtensionStreams.
    imageStreamsOpen.exchange(false);
    dataStreamsOpen.exchange(false);
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Image and Data streams successfully closed");
}

void ZarnRequestHandler::HandleSetTargetId(Request&, Response& response,
                                           const Poco::Dynamic::Var& body) {
    // No body check here: an empty body fails in the extraction below (the library's error).
    const ModelValue value =
        JSONDeserialization::ReadTargetId(body.extract<Poco::JSON::Object::Ptr>());
    // Reached only if the body was an object that could be read; an exception before this leaves
    // the model's id as it was.
    tracker->SetModelID(value, static_cast<ZarnSignal*>(this));
    SendJsonMessage(response, HTTPResponse::HTTP_OK, "Target ID correctly set");
}

void ZarnRequestHandler::HandleSetRelativeReference(Request&, Response& response,
                                                    const Poco::Dynamic::Var& body) {
    // All 16 values are read before the tracker is touched, so a matrix that fails to read cannot
    // leave a half-changed reference.
    const std::array<float, 16> matrix =
        JSONDeserialization::ReadMatrix(body, "TransformationMatrix");
    tracker->SetRelativeReference(matrix);
    // Answers with the reference the tracker now holds and not with the matrix sent in, so the
    // client sees the result of the relative change.
    SendReference(response);
}

void ZarnRequestHandler::HandleSetReference(Request&, Response& response,
                                            const Poco::Dynamic::Var& body) {
    const std::array<float, 16> matrix = JSONDeserialization::ReadMatrix(body, "ReferenceMatrix");
    // The given matrix becomes the reference itself, where SetRelativeReference leaves it to the
    // tracker to apply it as a relative one.
    tracker->SetReference(matrix);
    SendReference(response);
}

void ZarnRequestHandler::HandleSetDefaultReference(Request&, Response& response,
                                                   const Poco::Dynamic::Var&) {
    // Needs no body; the reply shows the client which reference is now in force.
    tracker->SetDefaultReference();
    SendReference(response);
}

// Shared by GetReference and the three setters, so all four give the same reply form. The value is
// read from the tracker afresh, so a change made by another request in between shows up in it.
void ZarnRequestHandler::SendReference(Response& response) {
    // Starts as zeros, so the matrix has defined contents before the tracker fills it in.
    Matrix4x4f reference{};
    tracker->GetReference(reference);
    SendJsonObject(response, HTTPResponse::HTTP_OK,
                   *JsonBuilders::BuildNamedMatrix("ReferenceMatrix", reference));
}

} // namespace Kestrix
