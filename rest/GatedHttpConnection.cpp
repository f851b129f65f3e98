#include "rest/GatedHttpConnection.h"

#include <chrono>
#include <memory>
#include <utility>

#include <Poco/Delegate.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timestamp.h>

#include "rest/RequestGate.h"

namespace Kestrix {

namespace {

// The session, with the count of bytes it has read from the socket and not used yet.
class Session : public Poco::Net::HTTPServerSession {
public:
    Session(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params)
        : HTTPServerSession(socket, std::move(params)) {}
    using HTTPServerSession::buffered;
};

// A connection kept open must not take the rest of a request body for its next request. What
// the handler left of a body with a length (the gate waited for up to 16 KiB of it) is read
// and dropped; true when the body is used up. Without a length a request has no body, but the
// library reads a POST's body up to the end of the connection, so such a connection ends.
bool BodyRead(Poco::Net::HTTPServerRequest& request) {
    constexpr std::streamsize kMostLeft = 16 * 1024;
    if (request.hasContentLength() || request.getChunkedTransferEncoding()) {
        std::istream& body = request.stream();
        body.ignore(kMostLeft);
        return body.eof();
    }
    const std::string& method = request.getMethod();
    return method == Poco::Net::HTTPRequest::HTTP_GET || method == Poco::Net::HTTPRequest::HTTP_HEAD ||
           method == Poco::Net::HTTPRequest::HTTP_DELETE || method == Poco::Net::HTTPRequest::HTTP_OPTIONS;
}

// How long a worker waits for the next request of a connection kept open before it hands the
// connection back to the gate: long enough for a client that sends its requests one after
// another (the round trip of loopback or a LAN), too short to let an idle client hold a worker.
constexpr std::chrono::microseconds kLinger(2000);

} // namespace

GatedHttpConnection::GatedHttpConnection(const Poco::Net::StreamSocket& socket,
                                         Poco::Net::HTTPServerParams::Ptr params,
                                         Poco::Net::HTTPRequestHandlerFactory::Ptr factory, StopEvent& stopEvent,
                                         Readmit readmit)
    : TCPServerConnection(socket),
      params(std::move(params)),
      factory(std::move(factory)),
      stopEvent(stopEvent),
      readmit(std::move(readmit)) {
    stopEvent += Poco::delegate(this, &GatedHttpConnection::OnServerStopped);
}

GatedHttpConnection::~GatedHttpConnection() {
    try {
        stopEvent -= Poco::delegate(this, &GatedHttpConnection::OnServerStopped);
    } catch (...) {
    }
}

bool GatedHttpConnection::AsksToKeepAlive(const Poco::Net::HTTPRequest& request) {
    const Poco::StringTokenizer options(request.get("Connection", ""), ",",
                                        Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& option : options) {
        if (Poco::icompare(option, "keep-alive") == 0) {
            return true;
        }
    }
    return false;
}

void GatedHttpConnection::run() {
    Session session(socket(), params);
    const std::string server = params->getSoftwareVersion();
    // The gate handed the connection on with its request there whole; later requests are
    // served here only when they are there too (no wait for them while holding the worker,
    // and none of the library's per-request polls).
    for (bool first = true; !stopped; first = false) {
        if (!first && session.buffered() == 0 && !RequestGate::NextRequestArrives(socket(), kLinger)) {
            readmit(session.detachSocket());
            return;
        }
        bool keepOpen = false;
        try {
            Poco::FastMutex::ScopedLock lock(mutex);
            if (stopped) {
                break;
            }
            Poco::Net::HTTPServerResponseImpl response(session);
            Poco::Net::HTTPServerRequestImpl request(response, session, params);
            response.setDate(Poco::Timestamp());
            response.setVersion(request.getVersion());
            response.setKeepAlive(params->getKeepAlive() && request.getKeepAlive() && AsksToKeepAlive(request));
            if (!server.empty()) {
                response.set("Server", server);
            }
            try {
                std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(factory->createRequestHandler(request));
                if (handler) {
                    if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK) {
                        response.sendContinue();
                    }
                    handler->handleRequest(request, response);
                    session.setKeepAlive(params->getKeepAlive() && response.getKeepAlive());
                    keepOpen = session.getKeepAlive() && response.sent() && BodyRead(request);
                } else {
                    SendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
                }
            } catch (Poco::Exception&) {
                if (!response.sent()) {
                    try {
                        SendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                    } catch (...) {
                    }
                }
                throw;
            }
        } catch (Poco::Net::NoMessageException&) {
            break;
        } catch (Poco::Net::MessageException&) {
            SendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            break;
        } catch (Poco::Exception&) {
            if (session.networkException()) {
                session.networkException()->rethrow();
            }
            throw;
        }
        // Bytes of a next request already read stay with this session, and a client that sends
        // its next request at once is served here too; the gate waits for the others.
        if (!keepOpen) {
            break;
        }
    }
}

void GatedHttpConnection::OnServerStopped(const bool& abortCurrent) {
    stopped = true;
    if (abortCurrent) {
        try {
            socket().shutdown();
        } catch (...) {
        }
    } else {
        Poco::FastMutex::ScopedLock lock(mutex);
        try {
            socket().shutdown();
        } catch (...) {
        }
    }
}

void GatedHttpConnection::SendErrorResponse(Poco::Net::HTTPServerSession& session,
                                            Poco::Net::HTTPResponse::HTTPStatus status) {
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
    session.setKeepAlive(false);
}

GatedHttpConnectionFactory::GatedHttpConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                                                       Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                                                       GatedHttpConnection::StopEvent& stopEvent,
                                                       GatedHttpConnection::Readmit readmit)
    : params(std::move(params)), factory(std::move(factory)), stopEvent(stopEvent), readmit(std::move(readmit)) {}

Poco::Net::TCPServerConnection* GatedHttpConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket) {
    // Ownership passes to the dispatcher, which deletes the connection after its run.
    return new GatedHttpConnection(socket, params, factory, stopEvent, readmit);
}

} // namespace Kestrix
