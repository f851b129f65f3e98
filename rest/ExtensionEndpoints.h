#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <Poco/Dynamic/Var.h>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace Kestrix {

class TrackerInterface;
class ZarnRequestHandler;

// One request to an extension endpoint, as the request handler hands it over. Everything is
// borrowed for the call.
struct EndpointCall {
    Poco::Net::HTTPServerRequest& request;
    Poco::Net::HTTPServerResponse& response;
    const std::string& query;        // the decoded query text, whole (a name, a camera index)
    const Poco::Dynamic::Var& body;  // POST: the body as JSON; empty when none or not JSON
    const std::string& bodyText;     // POST: the body as sent (text bodies)
    TrackerInterface& tracker;
    ZarnRequestHandler& handler;     // streams, reply helpers, listener identity
};

// The endpoints beyond the standard ones, below the same root. The request handler consults
// this table after its own two, so a standard name always wins. Each area registers its endpoints
// from its own class (RigEndpoints::Register and the like), called from the constructor.
// Built once on first use and read-only afterwards: thread-safe.
class ExtensionEndpoints {
public:
    // Replies through the handler's helpers; errors are thrown (the VLXException family, the
    // body checks, the JSON library's own), and the handler maps them as for its own endpoints.
    using Operation = std::function<void(EndpointCall&)>;

    // Extension bodies carry model JSON and calibration files, larger than any standard body.
    static constexpr std::size_t kMaxBodyBytes = 1 << 20;

    static const ExtensionEndpoints& Instance();

    void AddGet(const std::string& name, Operation operation);
    void AddPost(const std::string& name, Operation operation);

    // Null when there is no such endpoint.
    const Operation* FindGet(const std::string& name) const;
    const Operation* FindPost(const std::string& name) const;
    std::vector<std::string> GetNames() const;
    std::vector<std::string> PostNames() const;

private:
    ExtensionEndpoints();

    std::map<std::string, Operation> getOperations;
    std::map<std::string, Operation> postOperations;
};

} // namespace Kestrix
