#pragma once

#include <string>

#include <Poco/Net/HTTPRequestHandler.h>

namespace Poco {
class URI;
}

namespace Kestrix {

// Serves the web application from one folder: the page at "/" and its files below "/app/".
// GET and HEAD only; regular files of known types only, never a listing; a path that would
// leave the folder (a ".." segment, a link pointing outside) is refused. Built per request by
// ZarnRequestHandlerFactory; one request on one HTTP worker thread.
class StaticFileHandler : public Poco::Net::HTTPRequestHandler {
public:
    // webFolder: an absolute folder holding "index.html" and "app/".
    explicit StaticFileHandler(std::string webFolder);

    // Whether a request belongs to the web application rather than the API: a GET or HEAD of
    // "/" or of a path below "app", where no segment is the API's root segment (those keep the
    // API's replies). False for a URI that does not parse.
    static bool IsWebRequest(const std::string& method, const std::string& uri,
                             const std::string& rootName);

    // The content type served for a file name, or empty for a type that is not served.
    static std::string ContentType(const std::string& fileName);

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    std::string webFolder;
};

} // namespace Kestrix
