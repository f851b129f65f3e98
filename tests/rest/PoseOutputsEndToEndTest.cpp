// The real vlx-rest on the simulated rig with its pose outputs switched on by the command line
// or by server.cfg: VRPN clients on both paths, a killed client, a server restart, OSC bundles.

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/VlxRestProcess.h"
#include "tests/support/VrpnTestClient.h"

using namespace std::chrono_literals;
using vlxtest::VlxRestProcess;
using vlxtest::VrpnReport;
using vlxtest::VrpnTestClient;

namespace {

// Each test client asks for these three devices and EachTarget counts their reports. A name that
// the rig does not report would keep every such wait running until its deadline.
const std::vector<std::string> kTargets = {"TargetA", "TargetB", "TargetC"};

// Binds a socket to loopback and hands the descriptor to the caller, who has to close it. Port 0
// lets the kernel choose a free port, which LocalPort then reads back. A failed bind gives -1,
// with the descriptor already closed.
int BoundSocket(int type, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel for the port a socket is bound to, which is how a bind to port 0 becomes a
// usable number. The answer is in network byte order, hence ntohs.
std::uint16_t LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// A port free for both TCP and UDP on loopback.
std::uint16_t FreeVrpnPort()
{
    // The kernel picks a TCP port, and the same number is tried for UDP while the TCP socket still
    // holds it. If TCP gets 40001 and UDP 40001 is taken, the attempt is given up and the next one
    // draws another port. Both sockets are closed before the return so that the server can bind
    // the number itself. After 50 failed attempts the result is 0, which the tests assert against.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int tcp = BoundSocket(SOCK_STREAM, 0);
        const std::uint16_t port = LocalPort(tcp);
        const int udp = BoundSocket(SOCK_DGRAM, port);
        ::close(tcp);
        if (udp >= 0) {
            ::close(udp);
            return port;
        }
    }
    return 0;
}

// Reports of every target in the given session, at least n each.
auto EachTarget(std::size_t n, int session = 1)
{
    // n and session are captured by value because the predicate is used after this function has
    // returned.
    return [n, session](const std::vector<VrpnReport>& reports) {
        std::map<std::string, std::size_t> count;
        for (const VrpnReport& r : reports) {
            if (r.session == session)
                ++count[r.device];
        }
        // count[t] creates a zero for a target without reports, so a silent target fails the check
        // for any n above 0. With n = 30, counts of 45, 45 and 29 are still not enough.
        for (const std::string& t : kTargets) {
            if (count[t] < n)
                return false;
        }
        return true;
    };
}

// Looks for the text in both output streams of the server every 50 ms, because the callers wait
// for a notice as well as for a refusal. It gives false once the deadline has passed.
bool WaitForOutput(const VlxRestProcess& server, const std::string& text, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (server.Output().find(text) != std::string::npos || server.Errors().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

TEST(PoseOutputsEndToEnd, ServesVrpnOnBothPathsThroughAKilledClientAndARestartAndSendsOsc)
{
    const std::uint16_t vrpnPort = FreeVrpnPort();
    ASSERT_NE(vrpnPort, 0);
    const int osc = BoundSocket(SOCK_DGRAM, 0);
    // The OSC receiver is bound before the server starts: its port goes on the command line, and
    // early datagrams find an open socket.
    const std::uint16_t oscPort = LocalPort(osc);

    VlxRestProcess server;
    server.AddArguments({"--vrpn_enabled", "1", "--vrpn_address", "127.0.0.1", "--vrpn_port", std::to_string(vrpnPort),
                         "--osc_enabled", "on", "--osc_destinations", "127.0.0.1:" + std::to_string(oscPort)});
    ASSERT_TRUE(server.Start()) << server.Errors();
    // The output is searched once without waiting, so the listening line has to be there by the
    // time Start returns.
    EXPECT_NE(server.Output().find("VRPN: tracker server listening on 127.0.0.1:" + std::to_string(vrpnPort)),
              std::string::npos)
        << server.Output();
    ASSERT_EQ(server.Post("Start", "").status, 200);

    // Two clients are connected at once, one straight over TCP and one through a UDP request. The
    // first is killed below while the second must go on undisturbed.
    auto victim = std::make_unique<VrpnTestClient>(vrpnPort, VrpnTestClient::Path::Tcp, kTargets);
    VrpnTestClient request(vrpnPort, VrpnTestClient::Path::UdpRequest, kTargets);
    ASSERT_TRUE(request.WaitFor(EachTarget(30), 30s)) << server.Output();
    ASSERT_TRUE(victim->WaitFor(EachTarget(30), 30s));
    EXPECT_TRUE(request.WaitForPongs(20s));

    // A client killed mid-stream; the other keeps receiving.
    victim->Kill();
    // The count is taken after the kill, so the wait is satisfied by new reports alone. With 400
    // reports at this point it needs at least 491, about 30 more for each of the three targets.
    const std::size_t before = request.Reports().size();
    ASSERT_TRUE(request.WaitFor([&](const std::vector<VrpnReport>& r) { return r.size() > before + 90; }, 30s));

    // OSC: bundles with the targets' messages reach the destination.
    std::string datagram;
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Each datagram replaces the one before, so the checks after the loop all look at one and the
    // same datagram. The poll of 100 ms lets the loop notice its deadline even when nothing
    // arrives.
    while (datagram.find("/vlx/target/TargetC") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{osc, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[65536];
            const ssize_t n = ::recv(osc, buffer, sizeof buffer, 0);
            if (n > 0)
                datagram.assign(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(osc);
    // The length is given because the zero after "#bundle" belongs to the 8-byte OSC bundle header
    // and a plain C string would lose it. If nothing arrived, substr gives an empty text and the
    // check fails without throwing.
    EXPECT_EQ(datagram.substr(0, 8), std::string("#bundle\0", 8));
    EXPECT_NE(datagram.find("/vlx/frame"), std::string::npos);
    EXPECT_NE(datagram.find("/vlx/target/TargetC"), std::string::npos);

    // A restart of the server: the client connects again by itself.
    EXPECT_EQ(server.Stop(), 0);
    // The same object starts again with the same arguments, so the server returns on the same
    // port, where the client looks for it.
    ASSERT_TRUE(server.Start()) << server.Errors();
    ASSERT_EQ(server.Post("Start", "").status, 200);
    ASSERT_TRUE(request.WaitForSessions(2, 30s)) << server.Output();
    // Counting only session 2 keeps the many reports from before the restart from satisfying this
    // wait.
    ASSERT_TRUE(request.WaitFor(EachTarget(30, 2), 30s));
    EXPECT_TRUE(request.Faults().empty());
}

TEST(PoseOutputsEndToEnd, TakesTheOutputsFromServerCfgAndNamesARefusedValue)
{
    const std::uint16_t vrpnPort = FreeVrpnPort();
    ASSERT_NE(vrpnPort, 0);
    VlxRestProcess server;
    {
        // Appending keeps what server.cfg already holds. The enclosing block closes the stream, so
        // the text is on disk before the server starts and reads it.
        std::ofstream cfg(server.DataFolder() + "/server.cfg", std::ios::app);
        cfg << "\n[Outputs]\nVrpnEnabled = 1\nVrpnAddress = 127.0.0.1\nVrpnPort = " << vrpnPort
            << "\nVrpnMaxClients = lots\n";
    }
    ASSERT_TRUE(server.Start()) << server.Errors();
    EXPECT_TRUE(WaitForOutput(server, "server.cfg: [Outputs] VrpnMaxClients = \"lots\" is refused", 10s))
        << server.Errors();
    ASSERT_EQ(server.Post("Start", "").status, 200);
    VrpnTestClient client(vrpnPort, VrpnTestClient::Path::UdpRequest, kTargets);
    // Reports on the configured port show that the refused VrpnMaxClients did not take the valid
    // keys of the section down with it.
    ASSERT_TRUE(client.WaitFor(EachTarget(10), 30s)) << server.Output();
}

TEST(PoseOutputsEndToEnd, OutputsAreOffByDefaultAndABadOptionIsABadCommandLine)
{
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    EXPECT_EQ(server.Output().find("VRPN:"), std::string::npos);
    EXPECT_EQ(server.Output().find("OSC:"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);

    VlxRestProcess bad;
    // 99999 lies above 65535, the highest port number, so the start itself must fail and name the
    // option.
    bad.AddArguments({"--vrpn_port", "99999"});
    EXPECT_FALSE(bad.Start(10s));
    EXPECT_NE(bad.Errors().find("--vrpn_port \"99999\": not a port number"), std::string::npos) << bad.Errors();
}

TEST(PoseOutputsEndToEnd, TheRigApiReadsAndChangesTheOutputsAndServerCfgKeepsThem)
{
    const std::uint16_t vrpnPort = FreeVrpnPort();
    ASSERT_NE(vrpnPort, 0);
    VlxRestProcess server;
    ASSERT_TRUE(server.Start()) << server.Errors();
    const auto before = server.Get("GetOutputSettings");
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_NE(before.body.find("\"vrpnEnabled\": false"), std::string::npos) << before.body;
    EXPECT_NE(before.body.find("\"vrpnRunning\": false"), std::string::npos) << before.body;

    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* message;
    };
    // A port held by another socket: the change is refused and nothing else changes.
    const int taken = BoundSocket(SOCK_STREAM, 0);
    ::listen(taken, 1);
    // The first four bodies hold a key or value that cannot be taken and give 400. The last one is
    // well formed and fails when it is applied, which gives 500. The settings may stand at the top
    // level or inside an "OutputSettings" object, as in the second case.
    const Case refused[] = {
        {"unknown key", "{\"vrpnSpeed\": 1}", 400, "Key 'vrpnSpeed' is not an output setting"},
        {"bad port", "{\"OutputSettings\": {\"vrpnPort\": 70000}}", 400,
         "Value 70000 of 'vrpnPort' is refused: not a port number"},
        {"switch as text", "{\"oscEnabled\": \"maybe\"}", 400, "'oscEnabled' is refused: not a switch"},
        {"destinations not texts", "{\"oscDestinations\": [9000]}", 400, "Key 'oscDestinations' does not take"},
        {"port in use", "{\"vrpnEnabled\": true, \"vrpnAddress\": \"127.0.0.1\", \"vrpnPort\": " +
                            std::to_string(LocalPort(taken)) + "}",
         500, "The output settings could not be applied: the VRPN server cannot listen on 127.0.0.1:"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto reply = server.Post("SetOutputSettings", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    }
    ::close(taken);

    const auto changed = server.Post("SetOutputSettings", "{\"vrpnEnabled\": true, \"vrpnAddress\": \"127.0.0.1\", "
                                                          "\"vrpnPort\": " + std::to_string(vrpnPort) + "}");
    ASSERT_EQ(changed.status, 200) << changed.body;
    // The reply already carries the new state, so the server must be listening before it answers.
    EXPECT_NE(changed.body.find("\"vrpnRunning\": true"), std::string::npos) << changed.body;
    ASSERT_EQ(server.Post("Start", "").status, 200);
    {
        VrpnTestClient client(vrpnPort, VrpnTestClient::Path::UdpRequest, kTargets);
        ASSERT_TRUE(client.WaitFor(EachTarget(10), 30s)) << server.Output();
    }
    // The file is read while the server still runs, so the change itself must have written it, not
    // the shutdown.
    const std::string cfg = VlxRestProcess::ReadFile(server.DataFolder() + "/server.cfg");
    EXPECT_NE(cfg.find("[Outputs]"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("VrpnEnabled = 1"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("VrpnPort = " + std::to_string(vrpnPort)), std::string::npos) << cfg;

    // The next start takes them from server.cfg.
    EXPECT_EQ(server.Stop(), 0);
    // This server was given no output options on its command line, so the listening line below can
    // come only from the saved settings.
    ASSERT_TRUE(server.Start()) << server.Errors();
    EXPECT_TRUE(WaitForOutput(server, "VRPN: tracker server listening on 127.0.0.1:" + std::to_string(vrpnPort), 10s))
        << server.Output();
}
