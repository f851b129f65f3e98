#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

// End-to-end fixture: the real vlx-rest binary on a free loopback port, with a temporary
// application-data root whose data folder vlx-simrig has prepared for a grabber configuration
// of build/bin. Stops the server (SIGINT, then SIGKILL after a deadline) on destruction.
namespace vlxtest {

struct HttpResult {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

class VlxRestProcess {
public:
    // grabberXml: a configuration file name inside VLX_BIN_DIR (e.g. "sim.xml"), copied into the
    // data folder with the given settings text replacements applied (from -> to), so a test can
    // change the scene without touching the shipped file.
    explicit VlxRestProcess(const std::string& grabberXml = "sim.xml",
                            const std::map<std::string, std::string>& replacements = {},
                            bool prepareDataFolder = true);
    ~VlxRestProcess();
    VlxRestProcess(const VlxRestProcess&) = delete;
    VlxRestProcess& operator=(const VlxRestProcess&) = delete;

    // Further command-line arguments for the next Start.
    void AddArguments(const std::vector<std::string>& arguments);

    // Starts the server; true when it answers HTTP within the deadline.
    bool Start(std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));
    // SIGINT and wait; returns the exit status (or -1 when it had to be killed).
    int Stop(std::chrono::milliseconds deadline = std::chrono::milliseconds(15000));

    HttpResult Get(const std::string& endpoint) const;
    HttpResult Post(const std::string& endpoint, const std::string& body) const;
    // Reads the first `events` events of an event stream (each "data: ...\n\n").
    std::vector<std::string> ReadEvents(const std::string& endpoint, int events,
                                        std::chrono::milliseconds deadline) const;

    const std::string& DataFolder() const { return dataFolder; }
    const std::string& AppDataRoot() const { return root; }
    unsigned short Port() const { return port; }
    std::string Output() const;  // standard output so far
    std::string Errors() const;  // standard error so far

    static std::string ReadFile(const std::string& path);

private:
    std::string root;
    std::string dataFolder;
    std::string grabberPath;  // without ".xml", as passed to -g
    std::string outPath;
    std::string errPath;
    unsigned short port = 0;
    pid_t pid = -1;
    std::vector<std::string> extraArguments;
};

}  // namespace vlxtest
