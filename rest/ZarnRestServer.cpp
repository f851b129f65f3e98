#include "rest/ZarnRestServer.h"

#include <chrono>
#include <thread>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include "rest/ConnectionDispatcher.h"
#include "rest/GatedHttpConnection.h"
#include "rest/RequestGate.h"
#include "rest/ZarnRequestHandlerFactory.h"
#include "service/VLXException.h"

namespace Kestrix {

namespace {

constexpr const char* kConstructorName = "Kestrix::ZarnRestServer::ZarnRestServer";
constexpr int kListenBacklog = 64;
// The HTTP library's default pool: 16 workers, of which streams may take all but two.
constexpr int kMinWorkers = 2;
constexpr int kMaxWorkers = 16;
// Streams see their cleared flag within a pass of about 1 ms; an image pass may wait
// about 50 ms for pictures. This bounds how long stopping waits for them.
constexpr auto kStreamLeaveDeadline = std::chrono::milliseconds(3000);
// Connections waiting for a worker beyond these are closed (the library's default).
constexpr std::size_t kMaxQueued = 64;
// A worker waits this long for the next connection before it goes back to the pool.
constexpr auto kWorkerIdleTime = std::chrono::milliseconds(1000);
// A worker leaves the stopped dispatcher at once, or when its connection ends.
constexpr auto kWorkersLeaveDeadline = std::chrono::milliseconds(5000);

} // namespace

ZarnRestServer::ZarnRestServer(const std::string& address, const std::string& port,
                               const std::string& rootName,
                               std::shared_ptr<TrackerInterface> tracker,
                               const std::string& webFolder)
    : factory(new ZarnRequestHandlerFactory(std::move(tracker), rootName)) {
    factory->webFolder = webFolder;
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    // The gate has the whole request in the socket buffer before a worker reads it; this only
    // bounds a single read or write of a worker that is kept waiting anyway.
    params->setTimeout(Poco::Timespan(kRequestDeadline.count() * 1000));
    try {
        const Poco::Net::SocketAddress socketAddress(address, port);
        // Address reuse lets a restart bind past TIME_WAIT; port sharing stays off so a second
        // server on a port in use fails here instead of splitting the connections.
        socket.bind(socketAddress, true, false);
        socket.listen(kListenBacklog);
        factory->loopbackOnly = socketAddress.host().isLoopback();
    } catch (const Poco::Net::HostNotFoundException&) {
        throw HttpException(kConstructorName, 977, "Host not found.");
    } catch (const Poco::Exception&) {
        throw HttpException(kConstructorName, 982, "Invalid address configuration.");
    } catch (const std::exception&) {
        throw HttpException(kConstructorName, 982, "Invalid address configuration.");
    }
    workers = std::make_unique<Poco::ThreadPool>(kMinWorkers, kMaxWorkers);
    // A connection kept open goes back to the gate; one that ends its request after the gate
    // is gone (the server stops) is closed.
    const auto gateSlot = std::make_shared<std::weak_ptr<RequestGate>>();
    const GatedHttpConnection::Readmit readmit = [gateSlot](const Poco::Net::StreamSocket& connection) {
        if (const std::shared_ptr<RequestGate> running = gateSlot->lock()) {
            running->Readmit(connection);
            return;
        }
        Poco::Net::StreamSocket closing = connection;
        closing.close();
    };
    dispatcher = std::make_shared<ConnectionDispatcher>(
        new GatedHttpConnectionFactory(params, Poco::Net::HTTPRequestHandlerFactory::Ptr(factory), factory->StopEvent(),
                                       readmit),
        *workers, kMaxWorkers, kMaxQueued, kWorkerIdleTime);
    ConnectionDispatcher* queue = dispatcher.get();
    gate = std::make_shared<RequestGate>(
        socket, [queue](const Poco::Net::StreamSocket& connection) { queue->Enqueue(connection); },
        kRequestDeadline);
    *gateSlot = gate;
    factory->maxStreams = dispatcher->MaxThreads() - 2;
}

ZarnRestServer::~ZarnRestServer() {
    try {
        StopListening();
        gate.reset();
        // A worker handed a connection just before the stop may not have begun to run yet;
        // wait until every started worker has left the dispatcher before the pool goes.
        const auto deadline = std::chrono::steady_clock::now() + kWorkersLeaveDeadline;
        while (dispatcher->CurrentThreads() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        dispatcher.reset();
        // Waits for the workers still serving (their connections are shut down by now).
        workers.reset();
        socket.close();
    } catch (...) {
        // Destructors never throw; the sockets close with their objects.
    }
}

void ZarnRestServer::StartListening() {
    gate->Start();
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
    for (StreamSlot& slot : factory->extensionStreams) {
        slot.open.exchange(false);
    }
    gate->Stop();
    dispatcher->Stop();
    factory->AbortConnections();
    const auto deadline = std::chrono::steady_clock::now() + kStreamLeaveDeadline;
    while (factory->OpenStreamCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

unsigned short ZarnRestServer::Port() const {
    return socket.address().port();
}

int ZarnRestServer::MaxStreams() const {
    return factory->maxStreams;
}

int ZarnRestServer::OpenStreamCount() const {
    return factory->OpenStreamCount();
}

} // namespace Kestrix
