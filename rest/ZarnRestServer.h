#pragma once

#include <memory>
#include <string>

#include <Poco/SharedPtr.h>

namespace Poco::Net {
class HTTPServer;
}

namespace Kestrix {

class TrackerInterface;
class ZarnRequestHandlerFactory;

// The HTTP server of the REST interface: owns the listening socket, the Poco HTTP server and
// the handler factory. Created, started, stopped and released by start-up on one thread.
class ZarnRestServer {
public:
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

private:
    Poco::SharedPtr<ZarnRequestHandlerFactory> factory;
    std::unique_ptr<Poco::Net::HTTPServer> httpServer;
    bool listening = false;
};

} // namespace Kestrix
