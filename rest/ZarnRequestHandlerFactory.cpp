#include "rest/ZarnRequestHandlerFactory.h"

#include <utility>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "rest/ZarnRequestHandler.h"

namespace Kestrix {

ZarnRequestHandlerFactory::ZarnRequestHandlerFactory(std::shared_ptr<TrackerInterface> tracker,
                                                     std::string rootName)
    : tracker(std::move(tracker)), rootName(std::move(rootName)) {}

ZarnRequestHandlerFactory::~ZarnRequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* ZarnRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    // The request gate has already sent "100 Continue" where the client waited for it; a status
    // other than 200 here keeps the library from sending a second one. Every reply sets its own.
    if (request.getExpectContinue()) {
        request.response().setStatus(Poco::Net::HTTPResponse::HTTP_CONTINUE);
    }
    // Ownership passes to the HTTP server, which deletes the handler after the request.
    return std::make_unique<ZarnRequestHandler>(*this).release();
}

void ZarnRequestHandlerFactory::AbortConnections() {
    serverStopped(this, true);
}

int ZarnRequestHandlerFactory::OpenStreamCount() const {
    int open = dataStreamCount.load() + imageStreamCount.load();
    for (const StreamSlot& slot : extensionStreams) {
        open += slot.count.load();
    }
    return open;
}

} // namespace Kestrix
