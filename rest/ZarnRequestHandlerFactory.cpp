#include "rest/ZarnRequestHandlerFactory.h"

#include <utility>

#include <Poco/Net/HTTPServerRequest.h>

#include "rest/StaticFileHandler.h"
#include "rest/ZarnRequestHandler.h"

namespace Kestrix {

ZarnRequestHandlerFactory::ZarnRequestHandlerFactory(std::shared_ptr<TrackerInterface> tracker,
                                                     std::string rootName)
    : tracker(std::move(tracker)), rootName(std::move(rootName)) {}

ZarnRequestHandlerFactory::~ZarnRequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* ZarnRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    // Ownership passes to the HTTP server, which deletes the handler after the request.
    if (!webFolder.empty() &&
        StaticFileHandler::IsWebRequest(request.getMethod(), request.getURI(), rootName)) {
        return std::make_unique<StaticFileHandler>(webFolder).release();
    }
    return std::make_unique<ZarnRequestHandler>(*this).release();
}

int ZarnRequestHandlerFactory::OpenStreamCount() const {
    int open = dataStreamCount.load() + imageStreamCount.load();
    for (const StreamSlot& slot : extensionStreams) {
        open += slot.count.load();
    }
    return open;
}

} // namespace Kestrix
