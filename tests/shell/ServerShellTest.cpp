/*
 * Runs the vlx-rest binary as a child process and compares its output, exit code, log files and
 * file modes with fixed expectations; the calibration report is checked in-process against a stub
 * tracker. A binary test first builds a temporary data root and then a child on it, so that
 * destruction in reverse order ends the child before its folder is removed. The child writes into
 * capture files below that root, which the tests poll or read after the exit. Signals are sent
 * once the server has printed its last start-up line.
 */
#include "shell/ServerShell.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "service/ZarnTrackerInterface.h"
#include "shell/Version.h"
#include "tests/support/LoopbackOnly.h"

extern char** environ;

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

// Command line errors must print exactly this text on standard output, so the line break at the
// end counts.
const std::string kHint = "Use 'vlx-rest --help' to see the valid command line options.\n";

// A file that does not exist gives an empty string rather than an error. The polling below relies
// on that, since the child may not have created its output file yet.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A temporary application-data root; the data folder lies below it.
struct AppData {
    // Each % becomes a random hexadecimal digit, so test processes running side by side get
    // separate roots.
    fs::path root = fs::temp_directory_path() / fs::unique_path("vlx-shell-%%%%-%%%%");
    AppData() { fs::create_directories(root); }
    // The error code overload reports a failed removal without throwing, which a destructor must
    // not do.
    ~AppData() {
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Gives the path without creating the folder, so a test can tell whether the server made it.
    fs::path DataFolder() const { return root / "Kestrix" / "VLX Corvel"; }
};

// The real vlx-rest binary, run with VLX_APPDATA pointing at a temporary root and its output
// captured in files.
class VlxRest {
public:
    // runAs: a user id the child takes before it starts the server (-1: stay as we are).
    VlxRest(const AppData& appData, const std::vector<std::string>& arguments, int runAs = -1)
        : outPath(appData.root / fs::unique_path("out-%%%%%%")), errPath(appData.root / fs::unique_path("err-%%%%%%")) {
        // All strings and pointer arrays are built before fork: the child of a process with
        // threads must not allocate, because another thread may have held the heap lock at that
        // moment.
        const std::string binary = std::string(VLX_BIN_DIR) + "/vlx-rest";
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            // An inherited VLX_APPDATA is left out, so the child finds one entry and not two with
            // the same name. Here rfind with position 0 serves as a "starts with" test.
            if (std::string(*e).rfind("VLX_APPDATA=", 0) != 0) env.emplace_back(*e);
        }
        env.push_back("VLX_APPDATA=" + appData.root.string());
        std::vector<char*> argp, envp;
        // The pointers lead into the strings of argv and env. Both vectors must be complete by
        // now, as a later push_back could move the strings.
        for (std::string& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = outPath.string(), err = errPath.string();

        pid = fork();
        if (pid == 0) {  // only async-signal-safe calls from here on
            // The files are opened before the user change, so a child that gives up its rights can
            // still write through the open descriptors.
            const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The codes 126 and 127 differ from the 0, 1, 2 and 255 the tests expect, so a failed
            // setup cannot pass for an answer of the server.
            if (outFd < 0 || errFd < 0) _exit(127);
            dup2(outFd, 1);
            dup2(errFd, 2);
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups.
            if (runAs >= 0 && (setgroups(0, nullptr) != 0 || setgid(runAs) != 0 || setuid(runAs) != 0)) _exit(126);
            execve(binary.c_str(), argp.data(), envp.data());
            // Reached only when execve fails, since a successful call does not return.
            _exit(127);
        }
    }

    // A child that has been reaped is left alone, because the system may have given its process id
    // to another process. One that still runs is killed and then waited for, so that no zombie
    // remains.
    ~VlxRest() {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Polls the captured standard output until it holds the text; false at the deadline or
    // when the process ended first.
    bool WaitForOutput(const std::string& text, std::chrono::seconds deadline = 30s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (Out().find(text) != std::string::npos) return true;
            int status = 0;
            // With WNOHANG the call returns 0 while the child still runs.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The status can be collected only once, so it is kept here for a later Wait().
                exited = true;
                exitStatus = status;
                // Reads once more, because the child may have written the text and ended after the
                // check above.
                return Out().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Call this only while the child has not been reaped; afterwards the id may belong to another
    // process.
    void Signal(int signal) { kill(pid, signal); }

    // The exit code as the shell sees it, or -1 when the process had to be killed at the deadline.
    int Wait(std::chrono::seconds deadline = 30s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        // The loop is skipped when WaitForOutput() has already seen the child end.
        while (!exited && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                exitStatus = status;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        // The child still runs at this point; it is the destructor that kills it.
        if (!exited) return -1;
        // Follows the shell's rule: an exit with 2 gives 2, an end by SIGKILL (9) gives 128 + 9 =
        // 137.
        return WIFEXITED(exitStatus) ? WEXITSTATUS(exitStatus) : 128 + WTERMSIG(exitStatus);
    }

    std::string Out() const { return ReadFile(outPath); }
    std::string Err() const { return ReadFile(errPath); }

private:
    fs::path outPath, errPath;
    pid_t pid = -1;
    // Set once waitpid has delivered the status; from then on pid must not be waited for or
    // signalled.
    bool exited = false;
    // The raw status from waitpid, which has a meaning only when exited is true.
    int exitStatus = 0;
};

// Starts a server on a free port, waits until it serves, stops it with the signal. The
// captured standard output goes to *out when asked for.
void RunUntilSignal(const AppData& appData, int signal, std::string* out = nullptr) {
    VlxRest server(appData, {"-a", "127.0.0.1", "-p", "0", "-g", "sim"});
    // A signal sent before the server handles it would end the process by default action, and
    // Wait() would give 128 plus its number. A failed ASSERT leaves only this helper; the calling
    // test goes on.
    ASSERT_TRUE(server.WaitForOutput("Read the VLX Rest Server documentation to see the list of valid endpoints\n"))
        << server.Out() << server.Err();
    server.Signal(signal);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    EXPECT_NE(server.Out().find("\nStopping server...\n"), std::string::npos) << server.Out();
    // Copied after the exit, so the text is complete.
    if (out) *out = server.Out();
}

// The mask drops the file type bits: 0100666 becomes 0666. If stat fails, the zeroed struct gives
// 0, which no test expects.
mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

}  // namespace

TEST(VlxRestBinary, HelpPrintsUsageAndTouchesNothing) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        AppData appData;
        // The valid port option next to the help option must not lead to a server start.
        VlxRest help(appData, {option, "--port", "9"});
        EXPECT_EQ(help.Wait(), 1);
        const std::string out = help.Out();
        EXPECT_EQ(out.rfind("example usage: vlx-rest --address localhost --port 7278 --grabber_name default\n"
                            "VLX REST server command line options:\n",
                            0),
                  0u)
            << out;
        // Line length 80, description column at least 40: the library's layout, byte for byte.
        EXPECT_EQ(out,
                  "example usage: vlx-rest --address localhost --port 7278 --grabber_name default\n"
                  "VLX REST server command line options:\n"
                  "  -h [ --help ]                        Produce help message.\n"
                  "  -a [ --address ] arg (=localhost)    Set VLX REST server ip address.\n"
                  "  -p [ --port ] arg (=7278)            Set port number.\n"
                  "  -g [ --grabber_name ] arg (=default) Set grabber name.\n"
                  // The pose outputs' options.
                  "  --vrpn_enabled value                 Serve poses as a VRPN tracker server: 1 \n"
                  "                                       or 0 (default 0).\n"
                  "  --vrpn_address value                 IPv4 address the VRPN server listens on \n"
                  "                                       (default 0.0.0.0, every interface).\n"
                  "  --vrpn_port value                    VRPN TCP and UDP port (default 3883; 0 \n"
                  "                                       picks a free port).\n"
                  "  --vrpn_max_clients value             Most VRPN clients served at once, 1 to \n"
                  "                                       1024 (default 64).\n"
                  "  --osc_enabled value                  Send poses as OSC bundles over UDP: 1 or\n"
                  "                                       0 (default 0).\n"
                  "  --osc_destinations value             OSC destinations: host:port, several \n"
                  "                                       separated by spaces or commas.\n"
                  "  --osc_markers value                  Put the free markers into the OSC \n"
                  "                                       bundles: 1 or 0 (default 0).\n"
                  "\n"
                  "Exit codes: 0 stopped by a stop signal (Ctrl+C, SIGTERM, SIGHUP); 1 this help;\n"
                  "2 start-up failed (data folder, camera grabber, tracker or listening address);\n"
                  "255 the command line could not be read.\n");
        EXPECT_EQ(help.Err(), "");
        // A failed comparison above does not end the test, so this loop can still name the piece
        // that is missing.
        for (const char* line : {"Produce help message.", "Set VLX REST server ip address.", "Set port number.",
                                 "Set grabber name.", "(=localhost)", "(=7278)", "(=default)"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line;
        }
        EXPECT_FALSE(fs::exists(appData.root / "Kestrix"));
    }
}

// The library's text goes to standard error and the hint alone to standard output, and the command
// line is rejected before a data folder appears.
TEST(VlxRestBinary, CommandLineErrorsPrintTheLibraryTextAndTheHintAndExit255) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // Just the option's name, so that the test does not depend on the library's wording.
        const char* inError;
    };
    const Case cases[] = {
        {"unknown option", {"--bogus"}, "bogus"},
        {"missing value", {"--port"}, "port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppData appData;
        VlxRest run(appData, c.arguments);
        EXPECT_EQ(run.Wait(), 255);
        EXPECT_EQ(run.Out(), kHint);
        EXPECT_NE(run.Err().find(c.inError), std::string::npos) << run.Err();
        EXPECT_FALSE(fs::exists(appData.root / "Kestrix"));
    }
}

TEST(VlxRestBinary, RunCreatesTheDataFolderLogsTheVersionAndStopsOnEachStopSignal) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        // Each signal gets a fresh root, so the folder and log checked below come from that run.
        AppData appData;
        RunUntilSignal(appData, signal);
        ASSERT_TRUE(fs::is_directory(appData.DataFolder()));
        const std::string log = ReadFile(appData.DataFolder() / "vlxrack.log");
        // 15-character timestamp, a blank, then the line.
        ASSERT_GT(log.size(), 16u);
        // Compares the 34 characters from offset 15, which is the literal's full length with its
        // leading blank. What follows the dash is left open.
        EXPECT_EQ(log.compare(15, 34, " Init: VLX Server Version 6.0.0.0-"), 0) << log;
        // Under the common umask 022 a file created with 0666 ends up as 0644, so this holds there
        // only if the server sees to the mode itself.
        EXPECT_EQ(ModeOf(appData.DataFolder() / "vlxrack.log"), 0666u);
    }
}

TEST(VlxRestBinary, RunPrintsTheVersionThenTheCalibrationReportThenWhereItListens) {
    AppData appData;
    std::string out;
    RunUntilSignal(appData, SIGINT, &out);
    EXPECT_EQ(out.rfind(std::string("VLX Server Version ") + Mox::kVersionText + "\n", 0), 0u) << out;
    // The fresh data folder holds no calibration files for the simulated cameras.
    const std::string::size_type report =
        out.find("\nCalibration information could not be found for the following cameras:\n");
    const std::string::size_type advice = out.find("Please download these files, copy them to your config directory at \"" +
                                                   appData.DataFolder().string() + "/\" and restart this server.\n");
    // The match refers into out, so out must stay unchanged while it is used.
    std::smatch listening;
    // The port pattern does not accept a leading zero: the line must name the port actually
    // chosen, not the 0 that was asked for.
    ASSERT_TRUE(std::regex_search(out, listening,
                                  std::regex("\nVLX Rest server is listening on the root address "
                                             "http://127\\.0\\.0\\.1:[1-9][0-9]*/VLXapi/\n"
                                             "Read the VLX Rest Server documentation to see the list of valid endpoints\n")))
        << out;
    ASSERT_NE(report, std::string::npos) << out;
    ASSERT_NE(advice, std::string::npos) << out;
    EXPECT_LT(report, advice);
    // position(0) is the offset of the whole match. It is signed, hence the cast.
    EXPECT_LT(advice, static_cast<std::string::size_type>(listening.position(0)));
}

TEST(VlxRestBinary, TwoRunsLeaveExactlyOneBackupLogHoldingTheFirstRun) {
    AppData appData;
    RunUntilSignal(appData, SIGINT);
    // Read between the two runs, because the second one starts a new log under this name.
    const std::string firstLog = ReadFile(appData.DataFolder() / "vlxrack.log");
    RunUntilSignal(appData, SIGINT);

    std::set<std::string> logs;
    for (const fs::directory_entry& entry : fs::directory_iterator(appData.DataFolder())) {
        const std::string name = entry.path().filename().string();
        // Collects every name with this prefix, so a second backup under another suffix would make
        // the comparison fail.
        if (name.rfind("vlxrack.log", 0) == 0) logs.insert(name);
    }
    EXPECT_EQ(logs, (std::set<std::string>{"vlxrack.log", "vlxrack.log-"}));
    EXPECT_EQ(ReadFile(appData.DataFolder() / "vlxrack.log-"), firstLog);
    EXPECT_EQ(ModeOf(appData.DataFolder() / "vlxrack.log-"), 0666u);
}

TEST(VlxRestBinary, AStartFailureReportsItsKindWithTheHintStopsLogsAndExits2) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* prefix;
        const char* message;
    };
    // Another program already listens on this port.
    const Poco::Net::ServerSocket occupant(Poco::Net::SocketAddress("127.0.0.1", 0));
    // The occupant was bound to port 0, so the number the system picked is read back here. The
    // socket lives until the test ends and keeps the port busy for the first case.
    const std::string busyPort = std::to_string(occupant.address().port());
    const Case cases[] = {
        {"address in use", {"-g", "sim", "-a", "127.0.0.1", "-p", busyPort}, "HttpException: ",
         "Invalid address configuration."},
        {"port neither number nor service", {"-g", "sim", "-a", "127.0.0.1", "-p", "notaport"}, "HttpException: ",
         "Invalid address configuration."},
        {"address that does not resolve", {"-g", "sim", "-a", vlxtest::UnresolvableHost(), "-p", "0"}, "HttpException: ",
         "Host not found."},
        {"grabber configuration that does not exist", {"-g", "no-such-grabber", "-p", "0"}, "TrackerException: ",
         "Kestrix::ZarnServer::Init(1536): Could not start grabbing subsystem (no-such-grabber)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppData appData;
        VlxRest run(appData, c.arguments);
        // Non-zero, so that a service manager or a script sees the failure.
        EXPECT_EQ(run.Wait(), 2);
        // The kind, then the full description: location, ": ", message.
        const std::string err = run.Err();
        // The search for the message starts at this position, so the message must come after its
        // prefix.
        const std::string::size_type kind = err.find(c.prefix);
        ASSERT_NE(kind, std::string::npos) << err;
        EXPECT_NE(err.find(c.message, kind), std::string::npos) << err;
        EXPECT_NE(run.Out().find(kHint), std::string::npos) << run.Out();
        EXPECT_EQ(run.Out().find("listening"), std::string::npos);
        // The stop sequence still ran: the log was written and closed, and says what happened.
        const std::string log = ReadFile(appData.DataFolder() / "vlxrack.log");
        EXPECT_NE(log.find("Init: VLX Server Version"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string(" Start-up failed: ") + c.prefix), std::string::npos) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find(" Stop: the server stopped after a failed start-up\n"), std::string::npos) << log;
    }
}

TEST(VlxRestBinary, ADataFolderThatCannotBeCreatedEndsStartUpWithAnError) {
    AppData appData;
    // A plain file under this name blocks the creation of the folder even for root, whom
    // permission bits would not stop. The temporary stream is closed at the end of the statement,
    // before the child starts.
    std::ofstream(appData.root.string() + "/Kestrix") << "a file where the maker folder belongs";
    VlxRest run(appData, {"-p", "0"});
    EXPECT_EQ(run.Wait(), 2);
    EXPECT_NE(run.Err().find("start-up failed"), std::string::npos) << run.Err();
}

TEST(VlxRestBinary, ADataFolderThatCannotBeWrittenEndsStartUpWithAnError) {
    AppData appData;
    fs::create_directories(appData.DataFolder());
    // Root writes anywhere: the server then runs as an unprivileged user.
    chmod(appData.root.c_str(), 0755);
    // A different user needs search permission on each folder along the path; otherwise the run
    // would fail before it reaches the data folder.
    chmod((appData.root / "Kestrix").c_str(), 0755);
    chmod(appData.DataFolder().c_str(), 0555);
    // Only root can and must change the user id; for a normal user the permission bits already
    // apply.
    VlxRest run(appData, {"-a", "127.0.0.1", "-p", "0", "-g", "sim"}, geteuid() == 0 ? 65534 : -1);
    EXPECT_EQ(run.Wait(), 2) << run.Out();
    EXPECT_NE(run.Err().find("start-up failed: the data folder " + appData.DataFolder().string() + "/ is not writable"),
              std::string::npos)
        << run.Err();
    EXPECT_EQ(run.Out().find("listening"), std::string::npos) << run.Out();
    // Gives the write permission back before AppData removes the tree. The EXPECT checks above do
    // not return early, so this line is reached when they fail too.
    chmod(appData.DataFolder().c_str(), 0755);
}

namespace {

// What the factory lends an interface; a base so that it is built before the interface.
struct LentPieces {
    std::timed_mutex lentLock;
    Kestrix::ZarnSignal lentSignal;
    int lentCount = 0;
};

// Answers the three queries of the calibration report.
class CalibrationQueries : private LentPieces, public Kestrix::ZarnTrackerInterface {
public:
    // Bases are built in the order of the class's base list, so LentPieces must stay first there.
    // In the initializers missing and folder mean the parameters, not the members.
    CalibrationQueries(std::vector<int> missing, std::string folder)
        : ZarnTrackerInterface("/unused/", "sim", lentLock, lentSignal, lentCount), missing(std::move(missing)),
          folder(std::move(folder)) {}
    void GetUncalibratedCameras(std::vector<int>& cameras) override { cameras = missing; }
    std::string GetCameraName(int camera) override { return "cam" + std::to_string(camera); }
    std::string GetDataFolder() override { return folder; }

private:
    std::vector<int> missing;
    std::string folder;
};

}  // namespace

TEST(ServerShell, ReportsEveryUncalibratedCameraWithItsDownloadAddressAndTheQuotedFolder) {
    // The gap between 0 and 2 shows that names follow the reported indices and not a running
    // count.
    CalibrationQueries tracker({0, 2}, "/data/A \"B\" & C/");
    std::ostringstream out;
    Kestrix::ServerShell::ReportUncalibratedCameras(tracker, out);
    // The folder is expected as Boost.Filesystem streams a path: in quotes, with & as the escape
    // character, so an inner quote becomes &" and & becomes &&.
    EXPECT_EQ(out.str(),
              "\nCalibration information could not be found for the following cameras:\n"
              "cam0: download location: " + Kestrix::CalibrationDownloadAddress("cam0") + "\n"
              "cam2: download location: " + Kestrix::CalibrationDownloadAddress("cam2") + "\n"
              "Please download these files, copy them to your config directory at "
              "\"/data/A &\"B&\" && C/\" and restart this server.\n");
    EXPECT_NE(Kestrix::CalibrationDownloadAddress("cam0").find("/corvel_cam0.cam"), std::string::npos);
}

// With an empty list the heading and the advice must be missing too.
TEST(ServerShell, ReportsNothingWhenEveryCameraIsCalibrated) {
    CalibrationQueries tracker({}, "/data/");
    std::ostringstream out;
    Kestrix::ServerShell::ReportUncalibratedCameras(tracker, out);
    EXPECT_EQ(out.str(), "");
}
