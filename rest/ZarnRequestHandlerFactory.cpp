#include "rest/ZarnRequestHandlerFactory.h"

#include <algorithm>
#include <utility>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>

#include "rest/StaticFileHandler.h"
#include "rest/ZarnRequestHandler.h"

namespace Kestrix {

namespace {

// Hosts a server on a loopback address answers for: localhost and its subdomains, 127.0.0.0/8
// and ::1, each with or without a port. A missing Host (HTTP/1.0) comes from no browser.
bool IsLoopbackHost(const std::string& host) {
    if (host.empty()) {
        return true;
    }
    std::string name = host;
    const auto isPort = [](const std::string& text) {
        return !text.empty() && text.size() <= 5 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string::npos) {
            return false;
        }
        const std::string rest = name.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) {
            return false;
        }
        Poco::Net::IPAddress address;
        return Poco::Net::IPAddress::tryParse(name.substr(1, close - 1), address) &&
               address.family() == Poco::Net::IPAddress::IPv6 && address.isLoopback();
    }
    const std::size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
        if (!isPort(name.substr(colon + 1))) {
            return false;
        }
        name.erase(colon);
    }
    name = Poco::toLower(name);
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    const std::string suffix = ".localhost";
    if (name == "localhost" ||
        (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)) {
        return true;
    }
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(name, address) &&
           address.family() == Poco::Net::IPAddress::IPv4 && address.isLoopback();
}

}  // namespace

ZarnRequestHandlerFactory::ZarnRequestHandlerFactory(std::shared_ptr<TrackerInterface> tracker,
                                                     std::string rootName)
    : tracker(std::move(tracker)), rootName(std::move(rootName)), streamEvents(*this->tracker),
      imageEvents(*this->tracker) {}

ZarnRequestHandlerFactory::~ZarnRequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* ZarnRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    // The request gate has already sent "100 Continue" where the client waited for it; a status
    // other than 200 here keeps the library from sending a second one. Every reply sets its own.
    if (request.getExpectContinue()) {
        request.response().setStatus(Poco::Net::HTTPResponse::HTTP_CONTINUE);
    }
    // Ownership passes to the HTTP server, which deletes the handler after the request.
    // A request for a host this server does not serve goes to the request handler's 403.
    if (!webFolder.empty() && ServesHost(request.get("Host", "")) &&
        StaticFileHandler::IsWebRequest(request.getMethod(), request.getURI(), rootName)) {
        return std::make_unique<StaticFileHandler>(webFolder).release();
    }
    return std::make_unique<ZarnRequestHandler>(*this).release();
}

bool ZarnRequestHandlerFactory::ServesHost(const std::string& host) const {
    return !loopbackOnly || IsLoopbackHost(host);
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
