/*
 * Runs the vlx-rest server as a child process with a temporary folder as its data root, and talks
 * to it over HTTP on the loopback address. The constructor lays out the folder and the grabber
 * configuration; Start then forks the server and polls it until it answers. Get, Post and
 * ReadEvents use the port stored by the latest start attempt. The child's pid is the shared state:
 * it is positive while a child has yet to be collected and goes back to -1 afterwards, which
 * Signal, Kill, WaitForExit and Stop check before acting.
 */
#include "tests/support/VlxRestProcess.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>

extern char** environ;

namespace fs = boost::filesystem;

namespace vlxtest {

namespace {

// Binding to port 0 lets the kernel pick an unused port. Nothing reserves it once the socket
// closes.
unsigned short FreePort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const unsigned short port = socket.address().port();
    socket.close();
    return port;
}

// Runs a program to its end; true when it exited 0.
bool RunProgram(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // argv points into these strings, so the copy must be complete before the pointers are taken
    // and stay unchanged until execv.
    std::vector<std::string> copy = arguments;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0)
            dup2(devNull, 1);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers the
        // child inherited from the test process.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string VlxRestProcess::ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

VlxRestProcess::VlxRestProcess(const std::string& grabberXml, const std::map<std::string, std::string>& replacements,
                               bool prepareDataFolder)
{
    root = (fs::temp_directory_path() / fs::unique_path("vlx-e2e-%%%%-%%%%")).string();
    dataFolder = root + "/Kestrix/VLX Corvel";
    fs::create_directories(dataFolder);
    outPath = root + "/stdout.txt";
    errPath = root + "/stderr.txt";

    // The plug-in is found through "$XML_PATH", so the copied configuration names the build's
    // plug-in by its absolute path instead.
    std::string xml = ReadFile(std::string(VLX_BIN_DIR) + "/" + grabberXml);
    const std::string token = "$XML_PATH";
    for (size_t at = xml.find(token); at != std::string::npos; at = xml.find(token, at))
        xml.replace(at, token.size(), VLX_BIN_DIR);
    // Replacements run in key order, so a later one also sees text inserted by an earlier one. The
    // search resumes behind the inserted text, so replacing "a" with "aa" ends instead of matching
    // its own result again.
    for (const auto& replacement : replacements) {
        for (size_t at = xml.find(replacement.first); at != std::string::npos;
             at = xml.find(replacement.first, at + replacement.second.size()))
            xml.replace(at, replacement.first.size(), replacement.second);
    }
    const std::string stem = fs::path(grabberXml).stem().string();
    // Kept without the extension: the server's -g option gets this form, while the file itself and
    // vlx-simrig use it with ".xml" added.
    grabberPath = root + "/grabbers/" + stem;
    fs::create_directories(root + "/grabbers");
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before vlx-simrig reads it.
    std::ofstream(grabberPath + ".xml", std::ios::binary) << xml;

    if (prepareDataFolder)
        RunProgram({std::string(VLX_BIN_DIR) + "/vlx-simrig", grabberPath + ".xml", dataFolder});
}

VlxRestProcess::~VlxRestProcess()
{
    // The server has to be gone before its folder is removed. The error_code overload then keeps a
    // failed removal from throwing out of the destructor.
    Stop(std::chrono::milliseconds(10000));
    boost::system::error_code ignored;
    if (ownsRoot)
        fs::remove_all(root, ignored);
}

// The second process uses the first one's folder without owning it, so the owning object must
// outlive it. Its output files get unique names, so neither server truncates the other's. Extra
// arguments are not carried over.
std::unique_ptr<VlxRestProcess> VlxRestProcess::SameFolderAs(const VlxRestProcess& other)
{
    std::unique_ptr<VlxRestProcess> second(new VlxRestProcess(Bare{}));
    second->root = other.root;
    second->dataFolder = other.dataFolder;
    second->grabberPath = other.grabberPath;
    second->outPath = other.root + "/" + fs::unique_path("stdout-%%%%%%.txt").string();
    second->errPath = other.root + "/" + fs::unique_path("stderr-%%%%%%.txt").string();
    second->ownsRoot = false;
    return second;
}

void VlxRestProcess::Signal(int signal) const
{
    // Without this check a pid of -1 would make kill signal every process the user may reach.
    if (pid > 0)
        kill(pid, signal);
}

void VlxRestProcess::Reap(int status)
{
    // Once a child is collected the kernel may reuse its number, so the pid must not be signalled
    // again. Death by a signal is stored as 128 plus its number, as shells do: SIGKILL, 9, gives
    // 137.
    pid = -1;
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
}

void VlxRestProcess::Kill()
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    Reap(status);
}

// Returns -1 when the child is still running at the deadline, and leaves it running. For a child
// collected earlier it returns the stored exit code at once.
int VlxRestProcess::WaitForExit(std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (pid > 0 && std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            Reap(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid > 0 ? -1 : exitCode;
}

void VlxRestProcess::AddArguments(const std::vector<std::string>& arguments)
{
    extraArguments.insert(extraArguments.end(), arguments.begin(), arguments.end());
}

bool VlxRestProcess::Start(std::chrono::milliseconds deadline)
{
    // The free port found may be taken by another test's socket before the server binds it: a
    // start that failed for that reason tries again on another port.
    for (int attempt = 1;; ++attempt) {
        const bool started = StartOnPort(FreePort(), deadline);
        // A child still running after the deadline is not retried, since its pid is still
        // positive. At most three ports are tried.
        if (started || pid > 0 || attempt == 3 || ExitCode() != 2 ||
            Errors().find("Invalid address configuration") == std::string::npos)
            return started;
    }
}

bool VlxRestProcess::StartOnPort(unsigned short freePort, std::chrono::milliseconds deadline)
{
    port = freePort;
    std::vector<std::string> arguments = commandPrefix;  // absolute paths: execve does not search
    const std::vector<std::string> own{std::string(VLX_BIN_DIR) + "/vlx-rest", "-a", "127.0.0.1", "-p",
                                       std::to_string(port), "-g", grabberPath};
    arguments.insert(arguments.end(), own.begin(), own.end());
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        // An inherited value is dropped so that the environment holds a single VLX_APPDATA entry.
        if (std::string(*e).rfind("VLX_APPDATA=", 0) != 0)
            environment.emplace_back(*e);
    }
    environment.push_back("VLX_APPDATA=" + root);
    std::vector<char*> argv, envp;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The argument and environment arrays are built before the fork, leaving the child only plain
    // system calls. That matters when the test process has several threads, as another one may
    // hold the allocator's lock at the fork.
    pid = fork();
    if (pid == 0) {
        // Truncating on each attempt means Errors shows only the latest start, which the retry
        // check in Start relies on.
        const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outFd < 0 || errFd < 0)
            _exit(127);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, so a server that exits early ends the wait
        // without using up the deadline.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            Reap(status);
            return false;
        }
        try {
            // Any HTTP status proves that the server is listening. A refused connection throws and
            // simply leads to the next poll.
            if (Get("GetVersionInfo").status != 0)
                return true;
        } catch (...) {
        }
        std::this_thread::sleep_for(startPoll);
    }
    return false;
}

// Asks with SIGINT first and uses SIGKILL only after the deadline. The result is the exit code if
// the server exited by itself, and -1 if there was no child, a signal ended it or it had to be
// killed.
int VlxRestProcess::Stop(std::chrono::milliseconds deadline)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGINT);
    const auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            Reap(status);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
}

static HttpResult Exchange(unsigned short port, const std::string& method, const std::string& endpoint,
                           const std::string* body)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(method, "/VLXapi/" + endpoint, Poco::Net::HTTPMessage::HTTP_1_1);
    // A null body means none is sent, while an empty string still sends a content length of 0. The
    // length must be set before sendRequest, which writes the headers.
    if (body) {
        request.setContentType("application/json");
        request.setContentLength(static_cast<std::streamsize>(body->size()));
    }
    std::ostream& out = session.sendRequest(request);
    if (body)
        out << *body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    HttpResult result;
    result.status = static_cast<int>(response.getStatus());
    Poco::StreamCopier::copyToString(in, result.body);
    for (const auto& header : response)
        result.headers[header.first] = header.second;
    return result;
}

HttpResult VlxRestProcess::Get(const std::string& endpoint) const
{
    return Exchange(port, Poco::Net::HTTPRequest::HTTP_GET, endpoint, nullptr);
}

HttpResult VlxRestProcess::Post(const std::string& endpoint, const std::string& body) const
{
    return Exchange(port, Poco::Net::HTTPRequest::HTTP_POST, endpoint, &body);
}

// Splits the stream at blank lines and joins an event's lines without a separator: "id: 1" and
// "data: x" become "id: 1data: x". An event without its closing blank line is dropped, so fewer
// than the requested number may come back.
std::vector<std::string> VlxRestProcess::ReadEvents(const std::string& endpoint, int events,
                                                    std::chrono::milliseconds deadline) const
{
    std::vector<std::string> result;
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    // The loop checks its deadline only between lines; this timeout ends a read on a silent
    // stream.
    session.setTimeout(Poco::Timespan(static_cast<long>(deadline.count() / 1000), 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/VLXapi/" + endpoint,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string line;
    std::string event;
    while (static_cast<int>(result.size()) < events && std::chrono::steady_clock::now() < until &&
           std::getline(in, line)) {
        if (line.empty()) {
            if (!event.empty())
                result.push_back(event);
            event.clear();
        } else {
            event += line;
        }
    }
    // An event stream may never end, so the connection is dropped rather than read to its end.
    session.abort();
    return result;
}

std::string VlxRestProcess::Output() const
{
    return ReadFile(outPath);
}

std::string VlxRestProcess::Errors() const
{
    return ReadFile(errPath);
}

}  // namespace vlxtest
