#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include "rest/ZarnRequestHandlerFactory.h"
#include "service/TrackerInterface.h"
#include "service/TrackerListener.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
class StreamSocket;
} // namespace Poco::Net

namespace Kestrix {

// Serves one HTTP request: dispatches it to an endpoint operation and maps every error to a
// JSON reply. Built per request by ZarnRequestHandlerFactory; runs on one HTTP worker thread.
// The handler is not registered as tracker listener: its streams read the events that the
// factory's StreamEventHub makes once per record for all of them. As a TrackerListener it is
// the client key of its raw-image fetches.
class ZarnRequestHandler : public Poco::Net::HTTPRequestHandler,
                           public TrackerListener,
                           public ZarnSignal {
public:
    using Request = Poco::Net::HTTPServerRequest;
    using Response = Poco::Net::HTTPServerResponse;
    using GetOperation = void (ZarnRequestHandler::*)(Request&, Response&, const std::string&);
    using PostOperation = void (ZarnRequestHandler::*)(Request&, Response&,
                                                       const Poco::Dynamic::Var&);

    // Borrows the factory's stream state: the factory outlives every handler it creates.
    explicit ZarnRequestHandler(ZarnRequestHandlerFactory& factory);
    ~ZarnRequestHandler() override;

    ZarnRequestHandler(const ZarnRequestHandler&) = delete;
    ZarnRequestHandler& operator=(const ZarnRequestHandler&) = delete;

    void handleRequest(Request& request, Response& response) override;

    // Serves an extension stream of the given kind (its events come from the tracker's
    // listener calls through the StreamEventHub) until the client leaves or the kind is
    // closed; the same loop and limits as the tracker-data stream.
    void ServeExtensionStream(Response& response, ExtensionStream kind);
    // Ends every stream of that kind at its next pass, as CloseDataStream does for data streams.
    void CloseExtensionStreams(ExtensionStream kind);

    // Every endpoint name this handler dispatches, standard and extension, for each method.
    std::vector<std::string> GetEndpointNames() const;
    std::vector<std::string> PostEndpointNames() const;

    // Reply helpers; each does nothing when the response has already been sent.
    static void SendJsonMessage(Response& response, Poco::Net::HTTPResponse::HTTPStatus status,
                                const std::string& text);
    static void SendJsonObject(Response& response, Poco::Net::HTTPResponse::HTTPStatus status,
                               const Poco::JSON::Object& object);
    static void SendTooManyRequests(Response& response, const std::string& text);
    // The "StatusMessage" text of SystemCheck for a TrackerStatus code.
    static const char* StatusMessageText(int status);
    // A body that already is JSON text, with the headers of SendJsonObject.
    static void SendJsonText(Response& response, Poco::Net::HTTPResponse::HTTPStatus status,
                             const std::string& json);
    // A body of bytes as they are (a picture), with the cross-origin headers.
    static void SendBinary(Response& response, Poco::Net::HTTPResponse::HTTPStatus status,
                           const std::string& contentType, const std::string& bytes);

private:
    static const std::map<std::string, GetOperation>& GetTable();
    static const std::map<std::string, PostOperation>& PostTable();
    void HandleOptionsRequest(Request& request, Response& response);
    // Both answer the reply themselves and return false when the request ends there: a tracker
    // that is not initialised (or cannot be asked), or a path without the root segment. name is
    // empty unless exactly one segment follows the root.
    bool ReplyUnlessInitialized(Response& response);
    bool ReplyUnlessRooted(const Poco::URI& uri, Response& response, std::string& name) const;
    void HandleGetRequest(Request& request, Response& response);
    void HandlePostRequest(Request& request, Response& response);

    // GET endpoints: (request, response, decoded query text).
    void HandleGetExposure(Request&, Response&, const std::string&);
    void HandleGetExposureRange(Request&, Response&, const std::string&);
    void HandleGetFramerate(Request&, Response&, const std::string&);
    void HandleGetPositionFilter(Request&, Response&, const std::string&);
    void HandleGetOrientationFilter(Request&, Response&, const std::string&);
    void HandleSystemCheck(Request&, Response&, const std::string&);
    void HandleGetTargetStatus(Request&, Response&, const std::string&);
    void HandleGetTargetList(Request&, Response&, const std::string&);
    void HandleGetTargetListExtended(Request&, Response&, const std::string&);
    void HandleGetSupportedFramerates(Request&, Response&, const std::string&);
    void HandleGetTargetMarkers(Request&, Response&, const std::string&);
    void HandleStartTrackerDataStream(Request&, Response&, const std::string&);
    void HandleGetSingleMeasurement(Request&, Response&, const std::string&);
    void HandleStartRawImageDataStream(Request&, Response&, const std::string&);
    void HandleGetVersionInfo(Request&, Response&, const std::string&);
    void HandleGetTargetInfo(Request&, Response&, const std::string&);
    void HandleSendModelID(Request&, Response&, const std::string&);
    void HandleGetMeasuredFramerate(Request&, Response&, const std::string&);
    void HandleGetReference(Request&, Response&, const std::string&);
    void HandleGetUncalibratedCameraUrls(Request&, Response&, const std::string&);

    // POST endpoints: (request, response, parsed body; empty when there was no usable body).
    void HandleStart(Request&, Response&, const Poco::Dynamic::Var&);
    void HandlePause(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleDisableImageTransfer(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleEnableImageTransfer(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleDisableTremorFilter(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleEnableTremorFilter(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleSetFramerate(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleSetExposure(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleSetPositionFilter(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleSetOrientationFilter(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleEnableFiltering(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleDisableFiltering(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleSetTargetStatus(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleCloseImageStream(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleCloseDataStream(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleCloseStreams(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleSetTargetId(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleSetRelativeReference(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleSetReference(Request&, Response&, const Poco::Dynamic::Var&);
    void HandleSetDefaultReference(Request&, Response&, const Poco::Dynamic::Var&);

    void SetImageTransferAll(int on);
    void SendReference(Response& response);
    // The loop of every stream that writes the hub's events of one kind: limit check, wait for
    // closing streams of its kind (throws after 5 s, `where` naming the endpoint), count held
    // while it runs. A new event is written as soon as it is there (every one, unless the
    // stream falls more than the hub keeps behind); with `repeat` the newest one is also written
    // again at every pass of 1 ms (the tracker-data stream), without it each event once. Only
    // events made after the stream started are written.
    void ServeLatestEvents(Response& response, std::atomic<bool>& streamsOpen,
                           std::atomic<int>& streamCount, const char* where, EventKind kind,
                           bool repeat);
    // Extension endpoints, consulted after the two tables above; false when `name` is none.
    bool CallExtensionGet(const std::string& name, Request& request, Response& response,
                          const std::string& query);
    bool CallExtensionPost(const std::string& name, Request& request, Response& response);

    // The endpoint tables, built once for all handlers (a handler is made for every request).
    const std::map<std::string, GetOperation>& getHandlers;
    const std::map<std::string, PostOperation>& postHandlers;
    std::string rootName;
    std::atomic<bool>& dataStreamsOpen;
    std::atomic<int>& dataStreamCount;
    std::atomic<bool>& imageStreamsOpen;
    std::atomic<int>& imageStreamCount;
    int maxStreams;
    std::shared_ptr<TrackerInterface> tracker;
    TrackerListener& runClientKey; // the factory's: the one Start/Pause key of all HTTP clients
    ZarnRequestHandlerFactory& factory;  // outlives the handler
    // The connection of the request being served (set by handleRequest; null when the request
    // did not come from the HTTP library's server): the stream loops watch it.
    Poco::Net::StreamSocket* connection = nullptr;
};

} // namespace Kestrix
