#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include "rest/SharedImageEvents.h"
#include "rest/StreamEventHub.h"
#include "service/TrackerListener.h"

namespace Kestrix {

class TrackerInterface;

// The stream kinds beyond the data and image streams; each has its own open flag,
// count and close endpoint, and all count against the same limit.
enum class ExtensionStream : int { None = 0, Training = 1, CameraPoints = 2 };
constexpr int kExtensionStreamKinds = 3;

// Open flag and count of one extension stream kind.
struct StreamSlot {
    std::atomic<int> count{0};
    std::atomic<bool> open{false};
};

// Creates one ZarnRequestHandler per request and holds the stream state that all
// handlers of one server share. Thread-safe: the stream counters and flags are atomics
// changed only by exchange, add and subtract; the other fields are fixed once the server runs.
class ZarnRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    ZarnRequestHandlerFactory(std::shared_ptr<TrackerInterface> tracker, std::string rootName);
    ~ZarnRequestHandlerFactory() override;

    ZarnRequestHandlerFactory(const ZarnRequestHandlerFactory&) = delete;
    ZarnRequestHandlerFactory& operator=(const ZarnRequestHandlerFactory&) = delete;

    // Called by a worker thread of the HTTP server; the server deletes the handler.
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override;

    // Shuts down the socket of every connection being served (the server is stopping).
    void AbortConnections();
    // The event AbortConnections raises; every connection being served subscribes to it.
    Poco::BasicEvent<const bool>& StopEvent() { return serverStopped; }
    // False when the server listens on a loopback address and the Host header names another
    // host (a page whose name was rebound to 127.0.0.1); such requests get 403.
    bool ServesHost(const std::string& host) const;

    std::shared_ptr<TrackerInterface> tracker;
    int maxStreams = 0;                       // open streams of both kinds together; set by the server
    std::atomic<int> dataStreamCount{0};      // tracker-data streams now open
    std::atomic<int> imageStreamCount{0};     // raw-image streams now open
    std::atomic<bool> dataStreamsOpen{false}; // cleared by the close endpoints
    std::atomic<bool> imageStreamsOpen{false};
    std::string rootName;
    // Set by the server when it listens on a loopback address: then only requests that name a
    // loopback host are served (a page whose name was rebound to 127.0.0.1 gets 403).
    bool loopbackOnly = false;
    // Indexed by ExtensionStream (None unused).
    std::array<StreamSlot, kExtensionStreamKinds> extensionStreams;
    // Streams of every kind now open.
    int OpenStreamCount() const;
    // The run-request key of Start and Pause for every HTTP client: each request has a handler
    // of its own, so a per-handler key would leave a Start's request behind for ever and
    // Pause would never pause. Over HTTP all clients act as one client of the tracker.
    TrackerListener runClientKey;
    // The web application's folder; empty: every request goes to the API handler.
    std::string webFolder;
    // The newest event of each listener-fed stream kind, shared by all streams of that kind.
    StreamEventHub streamEvents;
    // The raw-image streams' pictures, fetched and encoded once for all of them.
    SharedImageEvents imageEvents;
};

} // namespace Kestrix
