#include "rest/ZarnRestServer.h"

#include <chrono>
#include <thread>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "rest/ZarnRequestHandlerFactory.h"
#include "service/VLXException.h"

namespace Kestrix {

namespace {

constexpr const char* kConstructorName = "Kestrix::ZarnRestServer::ZarnRestServer";
constexpr int kListenBacklog = 64;
// Streams see their cleared flag within a pass of about 1 ms; an image pass may wait
// about 50 ms for pictures. This bounds how long stopping waits for them.
constexpr auto kStreamLeaveDeadline = std::chrono::milliseconds(3000);

} // namespace

ZarnRestServer::ZarnRestServer(const std::string& address, const std::string& port,
                               const std::string& rootName,
                               std::shared_ptr<TrackerInterface> tracker,
                               const std::string& webFolder)
    : factory(new ZarnRequestHandlerFactory(std::move(tracker), rootName)) {
    factory->webFolder = webFolder;
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    try {
        const Poco::Net::SocketAddress socketAddress(address, port);
        // Address reuse lets a restart bind past TIME_WAIT; port sharing stays off so a second
        // server on a port in use fails here instead of splitting the connections.
        Poco::Net::ServerSocket socket;
        socket.bind(socketAddress, true, false);
        socket.listen(kListenBacklog);
        httpServer = std::make_unique<Poco::Net::HTTPServer>(
            Poco::Net::HTTPRequestHandlerFactory::Ptr(factory), socket, params);
    } catch (const Poco::Net::HostNotFoundException&) {
        throw HttpException(kConstructorName, 977, "Host not found.");
    } catch (const Poco::Exception&) {
        throw HttpException(kConstructorName, 982, "Invalid address configuration.");
    } catch (const std::exception&) {
        throw HttpException(kConstructorName, 982, "Invalid address configuration.");
    }
    factory->maxStreams = httpServer->maxThreads() - 2;
}

ZarnRestServer::~ZarnRestServer() {
    try {
        StopListening();
    } catch (...) {
        // Destructors never throw; the sockets close with the server object.
    }
}

void ZarnRestServer::StartListening() {
    httpServer->start();
    listening = true;
}

void ZarnRestServer::StopListening() {
    if (!listening) {
        return;
    }
    listening = false;
    // A stream that has not written yet (no frame, no picture) would never notice the aborted
    // socket, so the flags end every stream loop at its next pass.
    factory->imageStreamsOpen.exchange(false);
    factory->dataStreamsOpen.exchange(false);
    httpServer->stopAll(true);
    const auto deadline = std::chrono::steady_clock::now() + kStreamLeaveDeadline;
    while ((factory->dataStreamCount.load() > 0 || factory->imageStreamCount.load() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

unsigned short ZarnRestServer::Port() const {
    return httpServer->port();
}

int ZarnRestServer::MaxStreams() const {
    return factory->maxStreams;
}

} // namespace Kestrix
