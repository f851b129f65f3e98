#pragma once

#include <chrono>
#include <map>
#include <memory>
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

    // A second server on the application-data root and grabber configuration of `other` (which
    // must outlive it); the root is left in place at destruction.
    static std::unique_ptr<VlxRestProcess> SameFolderAs(const VlxRestProcess& other);
    // How often Start asks whether the server answers yet (50 ms unless set); a start-up
    // benchmark asks often.
    void SetStartPoll(std::chrono::milliseconds interval) { startPoll = interval; }
    // Words run before the server's own command line (for example setpriv to another user).
    void SetCommandPrefix(const std::vector<std::string>& prefix) { commandPrefix = prefix; }
    void Signal(int signal) const;
    // SIGKILL and reap: the server gets no chance to save anything.
    void Kill();
    // Waits for the server to end by itself; its exit code, or -1 at the deadline.
    int WaitForExit(std::chrono::milliseconds deadline);
    // The exit code of a server that ended (also one that ended during Start); -1 otherwise.
    int ExitCode() const { return exitCode; }
    // The running server's process id; -1 when none runs.
    pid_t Pid() const { return pid; }

private:
    struct Bare {};
    explicit VlxRestProcess(Bare) {}
    void Reap(int status);
    bool StartOnPort(unsigned short freePort, std::chrono::milliseconds deadline);

    std::vector<std::string> commandPrefix;
    bool ownsRoot = true;
    int exitCode = -1;
    std::string root;
    std::string dataFolder;
    std::string grabberPath;  // without ".xml", as passed to -g
    std::string outPath;
    std::string errPath;
    unsigned short port = 0;
    pid_t pid = -1;
    std::vector<std::string> extraArguments;
    std::chrono::milliseconds startPoll{50};
};

}  // namespace vlxtest
