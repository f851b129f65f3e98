#pragma once

#include <cstddef>
#include <string>

#include <Poco/Dynamic/Var.h>

namespace Poco::Net {
class HTTPServerRequest;
}

// Reading a request body as JSON within fixed bounds. Stateless and thread-safe.
namespace Kestrix {
namespace RequestBody {

// The largest body of the endpoints of the API's catalogue: a 16-number matrix or a target
// name with its id or status, a few hundred bytes; the rest is room for long names.
constexpr std::size_t kCatalogueBytes = 4096;
// Deeper nesting than any endpoint reads is refused before the parser builds it.
constexpr std::size_t kMaxDepth = 8;

// The body text; false (and an empty text) when there is none or it is longer than maxBytes.
// A refused body is read and dropped within a bound of time and bytes, so the client still
// sees the reply; the connection ends after it.
bool ReadText(Poco::Net::HTTPServerRequest& request, std::size_t maxBytes, std::string& text);

// The body as JSON; an empty value when there is none, it is not JSON, it nests deeper than
// kMaxDepth or it is longer than maxBytes (see ReadText).
Poco::Dynamic::Var ReadJson(Poco::Net::HTTPServerRequest& request, std::size_t maxBytes);

}  // namespace RequestBody
}  // namespace Kestrix
