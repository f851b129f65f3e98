#include "rest/RequestBody.h"

#include <chrono>
#include <istream>
#include <string>

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPServerRequest.h>

namespace Kestrix {
namespace RequestBody {

namespace {

// How much of a refused body is still read and dropped, and for how long.
constexpr std::streamsize kDrainBytes = 8 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);

void Drain(std::istream& in) {
    const auto until = std::chrono::steady_clock::now() + kDrainTime;
    char buffer[16384];
    std::streamsize drained = 0;
    while (drained < kDrainBytes && std::chrono::steady_clock::now() < until &&
           (in.read(buffer, sizeof buffer) || in.gcount() > 0)) {
        drained += in.gcount();
    }
}

}  // namespace

bool ReadText(Poco::Net::HTTPServerRequest& request, std::size_t maxBytes, std::string& text) {
    text.clear();
    // A request without length and without chunked framing has no body (RFC 7230 3.3.3);
    // reading it to the end of the connection would wait for the client to hang up.
    if (!request.hasContentLength() && !request.getChunkedTransferEncoding()) {
        return false;
    }
    std::istream& in = request.stream();
    if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(maxBytes)) {
        Drain(in);
        return false;
    }
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maxBytes) {
            text.clear();
            text.shrink_to_fit();
            Drain(in);
            return false;
        }
    }
    return true;
}

Poco::Dynamic::Var ReadJson(Poco::Net::HTTPServerRequest& request, std::size_t maxBytes) {
    std::string text;
    if (!ReadText(request, maxBytes, text)) {
        return {};
    }
    Poco::JSON::Parser parser;
    parser.setDepth(kMaxDepth);
    try {
        return parser.parse(text);
    } catch (const std::exception&) {
        // Not JSON: endpoints that need a body reject the empty value.
        return {};
    }
}

}  // namespace RequestBody
}  // namespace Kestrix
