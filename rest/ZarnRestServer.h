#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <Poco/Net/ServerSocket.h>
#include <Poco/SharedPtr.h>

namespace Poco {
class ThreadPool;
} // namespace Poco

namespace Kestrix {

class ConnectionDispatcher;
class RequestGate;
class TrackerInterface;
class ZarnRequestHandlerFactory;

// The HTTP server of the REST interface: owns the listening socket, the request gate that
// holds connections until their request has arrived, the worker pool that serves complete
// requests with the Poco HTTP machinery, and the handler factory. Created, started, stopped
// and released by start-up on one thread.
class ZarnRestServer {
public:
    // From accept to a complete request head and body; a slower client gets 408.
    static constexpr std::chrono::milliseconds kRequestDeadline{5000};

    // Binds and listens (backlog 64) at address:port; address may be a host name or a numeric
    // address, port a number or a service name. Throws HttpException "Host not found." or
    // "Invalid address configuration." when the socket cannot be set up. webFolder, when not
    // empty, holds the web application served at "/" and below "/app/".
    ZarnRestServer(const std::string& address, const std::string& port, const std::string& rootName,
                   std::shared_ptr<TrackerInterface> tracker, const std::string& webFolder = {});
    ~ZarnRestServer();

    ZarnRestServer(const ZarnRestServer&) = delete;
    ZarnRestServer& operator=(const ZarnRestServer&) = delete;

    void StartListening();
    // Stops accepting, ends the event streams and aborts the connections in progress;
    // returns when the streams have left (bounded wait).
    void StopListening();

    // The port actually bound (useful when port "0" asked for any free port).
    unsigned short Port() const;
    int MaxStreams() const;
    // Streams of every kind now open.
    int OpenStreamCount() const;

private:
    Poco::SharedPtr<ZarnRequestHandlerFactory> factory;
    Poco::Net::ServerSocket socket;
    std::unique_ptr<Poco::ThreadPool> workers;
    // Shared with its running workers, which keep it alive to the end of their connection.
    std::shared_ptr<ConnectionDispatcher> dispatcher;
    // Shared with the connections, which hand a connection kept open back to it: a late one
    // finds it gone and closes its connection instead.
    std::shared_ptr<RequestGate> gate;
    bool listening = false;
};

} // namespace Kestrix
