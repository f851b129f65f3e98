#pragma once

#include <functional>

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

namespace Poco::Net {
class HTTPRequest;
class HTTPServerSession;
} // namespace Poco::Net

namespace Kestrix {

// Serves a connection the request gate handed on, with the HTTP library's request and response
// objects as the library's own connection does, but gives a connection that stays open back
// to the gate instead of waiting for its next request: an idle kept-alive connection holds no
// worker. A connection stays open only when its client asked for that with "Connection:
// keep-alive" (its replies then carry their length); every other client's reply ends the
// connection, as replies without a length always did. One worker thread per run.
class GatedHttpConnection : public Poco::Net::TCPServerConnection {
public:
    using Readmit = std::function<void(const Poco::Net::StreamSocket&)>;

    using StopEvent = Poco::BasicEvent<const bool>;

    // stopEvent (the handler factory's "server stopped" event, true: abort the connections in
    // progress) belongs to the factory, which outlives the connection.
    GatedHttpConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                        Poco::Net::HTTPRequestHandlerFactory::Ptr factory, StopEvent& stopEvent, Readmit readmit);
    ~GatedHttpConnection() override;

    void run() override;

    // True when the request's Connection header names keep-alive.
    static bool AsksToKeepAlive(const Poco::Net::HTTPRequest& request);

private:
    void OnServerStopped(const bool& abortCurrent);
    static void SendErrorResponse(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status);

    Poco::Net::HTTPServerParams::Ptr params;
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory;
    StopEvent& stopEvent;
    Readmit readmit;
    bool stopped = false;
    Poco::FastMutex mutex;  // held while a request is served; the stop waits for it
};

// Makes a GatedHttpConnection for every connection the dispatcher runs.
class GatedHttpConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    GatedHttpConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                               GatedHttpConnection::StopEvent& stopEvent, GatedHttpConnection::Readmit readmit);
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

private:
    Poco::Net::HTTPServerParams::Ptr params;
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory;
    GatedHttpConnection::StopEvent& stopEvent;
    GatedHttpConnection::Readmit readmit;
};

} // namespace Kestrix
