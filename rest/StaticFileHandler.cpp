#include "rest/StaticFileHandler.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>

#include "rest/ZarnRequestHandler.h"

namespace Kestrix {

namespace {

namespace fs = boost::filesystem;
using Poco::Net::HTTPResponse;

constexpr const char* kAppSegment = "app";
constexpr const char* kPageFile = "index.html";

// The types the page is made of; anything else is not served.
struct TypeEntry {
    const char* extension;
    const char* type;
};
constexpr TypeEntry kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
};

// A segment that could step out of the folder or name a hidden file.
bool IsUnsafeSegment(const std::string& segment) {
    return segment.empty() || segment.front() == '.' ||
           segment.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
}

bool IsInside(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (f == file.end() || *f != *d) {
            return false;
        }
    }
    return f != file.end();
}

// Validator of the file's version: its size and modification time in the file system's own
// resolution (nanoseconds here), so two saves within one second still give two tags.
std::string EntityTag(const fs::path& file) {
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(file.string(), error);
    const auto size = std::filesystem::file_size(file.string(), error);
    std::ostringstream tag;
    tag << '"' << std::hex << size << '-' << modified.time_since_epoch().count() << '"';
    return tag.str();
}

bool MatchesEntityTag(const std::string& header, const std::string& tag) {
    const Poco::StringTokenizer tags(header, ",",
                                     Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& candidate : tags) {
        // A weak comparison: "W/" tags match too (RFC 7232 3.2).
        const std::string bare = candidate.rfind("W/", 0) == 0 ? candidate.substr(2) : candidate;
        if (bare == "*" || bare == tag) {
            return true;
        }
    }
    return false;
}

// RFC 7232 6: If-None-Match decides when present; else If-Modified-Since at second resolution.
bool IsNotModified(const Poco::Net::HTTPServerRequest& request, const std::string& tag,
                   const Poco::Timestamp& modified) {
    if (request.has("If-None-Match")) {
        return MatchesEntityTag(request.get("If-None-Match"), tag);
    }
    if (request.has("If-Modified-Since")) {
        Poco::DateTime since;
        int zone = 0;
        if (Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT,
                                           request.get("If-Modified-Since"), since, zone)) {
            since.makeUTC(zone);
            return modified.epochTime() <= since.timestamp().epochTime();
        }
    }
    return false;
}

} // namespace

StaticFileHandler::StaticFileHandler(std::string webFolder) : webFolder(std::move(webFolder)) {}

bool StaticFileHandler::IsWebRequest(const std::string& method, const std::string& uri,
                                     const std::string& rootName) {
    if (method != "GET" && method != "HEAD") {
        return false;
    }
    std::vector<std::string> segments;
    try {
        Poco::URI(uri).getPathSegments(segments);
    } catch (const Poco::Exception&) {
        return false;
    }
    if (std::find(segments.begin(), segments.end(), rootName) != segments.end()) {
        return false;
    }
    return segments.empty() || segments.front() == kAppSegment;
}

std::string StaticFileHandler::ContentType(const std::string& fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) {
        return {};
    }
    std::string extension = fileName.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const TypeEntry& entry : kTypes) {
        if (extension == entry.extension) {
            return entry.type;
        }
    }
    return {};
}

void StaticFileHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                      Poco::Net::HTTPServerResponse& response) {
    try {
        std::vector<std::string> segments;
        Poco::URI(request.getURI()).getPathSegments(segments);
        if (segments.empty()) {
            segments.emplace_back(kPageFile);
        }
        fs::path relative;
        for (const std::string& segment : segments) {
            if (IsUnsafeSegment(segment)) {
                ZarnRequestHandler::SendJsonMessage(response, HTTPResponse::HTTP_FORBIDDEN,
                                                    "Forbidden path");
                return;
            }
            relative /= segment;
        }

        boost::system::error_code error;
        const fs::path root = fs::canonical(webFolder, error);
        const fs::path file = error ? fs::path() : fs::canonical(root / relative, error);
        if (!error && !IsInside(file, root)) {
            // A link inside the folder that points out of it.
            ZarnRequestHandler::SendJsonMessage(response, HTTPResponse::HTTP_FORBIDDEN,
                                                "Forbidden path");
            return;
        }
        const std::string type = ContentType(relative.filename().string());
        if (error || type.empty() || !fs::is_regular_file(file, error) || error) {
            ZarnRequestHandler::SendJsonMessage(response, HTTPResponse::HTTP_NOT_FOUND,
                                                "File not found");
            return;
        }

        std::ifstream in(file.string(), std::ios::binary);
        if (!in) {
            ZarnRequestHandler::SendJsonMessage(response, HTTPResponse::HTTP_NOT_FOUND,
                                                "File not found");
            return;
        }
        const Poco::File info(file.string());
        const std::uintmax_t size = info.getSize();
        const Poco::Timestamp modified = info.getLastModified();
        const std::string tag = EntityTag(file);

        // The files carry no version in their names: browsers keep them but ask every time,
        // and an unchanged file costs a 304 without body.
        response.set("Cache-Control", "no-cache");
        response.set("ETag", tag);
        response.set("Last-Modified",
                     Poco::DateTimeFormatter::format(modified, Poco::DateTimeFormat::HTTP_FORMAT));
        response.set("X-Content-Type-Options", "nosniff");
        // Every connection ends after its reply, as the API's do: a kept-alive connection's
        // next request would reach a worker unchecked by the gate, so a client that fetched a
        // file could then hold that worker by sending the rest of its request slowly.
        response.setKeepAlive(false);
        if (IsNotModified(request, tag, modified)) {
            response.setStatusAndReason(HTTPResponse::HTTP_NOT_MODIFIED);
            response.send().flush();
            return;
        }
        response.setStatusAndReason(HTTPResponse::HTTP_OK);
        response.setContentType(type);
        response.setContentLength64(static_cast<Poco::Int64>(size));
        std::ostream& out = response.send();
        if (request.getMethod() != "HEAD") {
            Poco::StreamCopier::copyStream(in, out, 65536);
        }
        out.flush();
    } catch (const std::exception&) {
        // A client that left mid-file, or a URI that does not parse: nothing more to send.
        ZarnRequestHandler::SendJsonMessage(response, HTTPResponse::HTTP_BAD_REQUEST, "Bad request");
    }
}

} // namespace Kestrix
