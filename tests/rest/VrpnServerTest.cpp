// The VRPN tracker server on loopback, against the fact-sheet client of the test support:
// both connection paths, several clients, killed, stalled and misbehaving clients, a restart,
// and connection requests that must be refused.

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rest/OutputFrame.h"
#include "rest/VrpnProtocol.h"
#include "rest/VrpnServer.h"
#include "tests/support/VrpnTestClient.h"

using namespace Kestrix;
using namespace std::chrono_literals;
using vlxtest::VrpnReport;
using vlxtest::VrpnTestClient;

namespace {

// Frame k: `targets` bodies "Body0".. at distinct, exactly representable positions.
OutputFrame Frame(int k, int targets, int firstTarget = 0)
{
    OutputFrame frame;
    frame.frameNumber = static_cast<std::uint64_t>(k);
    // Frames are 8 ms apart, so frame 1 is stamped 1700000000 seconds and 8000 microseconds.
    frame.wallSeconds = 1700000000.0 + k * 0.008;
    // The count is kept apart from the vector's size: a test can lower it to hide the last bodies
    // without touching the entries.
    frame.targetCount = static_cast<std::size_t>(targets);
    frame.targets.resize(frame.targetCount);
    for (int i = 0; i < targets; ++i) {
        OutputTarget& t = frame.targets[static_cast<std::size_t>(i)];
        t.outputName = "Body" + std::to_string(firstTarget + i);
        t.position = {k * 0.25, -0.5 * (firstTarget + i), 1.0 + k / 1024.0};
        // Sine and cosine of the same angle keep the quaternion at unit length. It turns about y
        // by twice this angle, 0.002 rad more with each frame, so neighbouring frames can be told
        // apart.
        const double half = 0.001 * k;
        t.quaternion = {0.0, std::sin(half), 0.0, std::cos(half)};
    }
    return frame;
}

// The names follow the same "Body" plus index pattern as Frame, so a client asking for Bodies(n)
// asks for the first n bodies a frame carries.
std::vector<std::string> Bodies(int n)
{
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("Body" + std::to_string(i));
    return names;
}

// The reports of one device, in arrival order.
std::vector<VrpnReport> Of(const std::vector<VrpnReport>& reports, const std::string& device)
{
    std::vector<VrpnReport> out;
    for (const VrpnReport& r : reports) {
        if (r.device == device)
            out.push_back(r);
    }
    return out;
}

// Every frame in [first, last] reached the client exactly once per target, with its values.
void ExpectFrames(const VrpnTestClient& client, int first, int last, int targets, int session = 1)
{
    // One copy is taken up front, so all bodies are checked against the same set of reports.
    const std::vector<VrpnReport> all = client.Reports();
    for (int i = 0; i < targets; ++i) {
        const std::string device = "Body" + std::to_string(i);
        SCOPED_TRACE(device);
        std::vector<VrpnReport> got;
        // A client that connected twice still holds the reports of its first session; they would
        // spoil the count and the frame order of the second.
        for (const VrpnReport& r : Of(all, device)) {
            if (r.session == session)
                got.push_back(r);
        }
        // The exact count rules out both losses and duplicates, and it keeps the index k - first
        // below in range. A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(got.size(), static_cast<std::size_t>(last - first + 1));
        for (int k = first; k <= last; ++k) {
            const VrpnReport& r = got[static_cast<std::size_t>(k - first)];
            // The frame is built again from k instead of being stored. Exact comparison is right
            // because the doubles travel as their full eight bytes.
            const OutputTarget expected = Frame(k, targets).targets[static_cast<std::size_t>(i)];
            const Vrpn::Timestamp t = Vrpn::ToTimestamp(Frame(k, targets).wallSeconds);
            ASSERT_EQ(r.seconds, t.seconds) << "frame " << k;
            ASSERT_EQ(r.microseconds, t.microseconds) << "frame " << k;
            // Each body is a device of its own, told apart by name, so its sensor number stays 0.
            ASSERT_EQ(r.sensor, 0);
            for (int j = 0; j < 3; ++j)
                ASSERT_EQ(r.position[j], expected.position[static_cast<std::size_t>(j)]) << "frame " << k;
            for (int j = 0; j < 4; ++j)
                ASSERT_EQ(r.quaternion[j], expected.quaternion[static_cast<std::size_t>(j)]) << "frame " << k;
        }
    }
    // The streamed text is evaluated on failure alone, so front() is not called on an empty list.
    EXPECT_TRUE(client.Faults().empty()) << client.Faults().front();
}

// Counts reports of all devices and all sessions together, so callers pass targets times frames,
// plus whatever an earlier session brought. The number is captured by value because the lambda
// outlives this call.
auto HasReports(std::size_t n)
{
    return [n](const std::vector<VrpnReport>& r) { return r.size() >= n; };
}

// Gives each test its own running server on loopback. Clients are locals of the test bodies, so
// they are destroyed before the server member is.
class VrpnServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VrpnServer::Options options;
        options.address = 0x7f000001;
        // Port 0 lets the system pick a free one, so tests running side by side do not collide.
        // The real number has to be read back with Port() after Start.
        options.port = 0;
        options.maxClients = 8;
        std::string error;
        ASSERT_TRUE(server.Start(options, error)) << error;
        port = server.Port();
        ASSERT_NE(port, 0);
    }

    // Waits until the server counts `n` streaming clients.
    bool WaitForClients(std::size_t n, std::chrono::milliseconds deadline = 10s)
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            // The match is exact, so a count still above n, such as one that includes a killed
            // client, keeps the wait going.
            if (server.GetCounts().clients == n)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    VrpnServer server;
    std::uint16_t port = 0;
};

// Raw loopback sockets for the misbehaving peers.
int TcpConnect(std::uint16_t port)
{
    // The caller owns the descriptor and has to close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    return fd;
}

void SendDatagram(std::uint16_t port, const std::string& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// Reads until the peer closes; the bytes read, or "<open>" when it stayed open past the deadline.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds deadline)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        // Polling in 50 ms slices lets the loop look at the deadline even when the peer stays
        // silent.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative result is an error such as a reset, which TCP
        // can send when a socket is closed with unread input. Both count as closed, and the bytes
        // read before are kept.
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return "<open>";
}

}  // namespace

TEST_F(VrpnServerTest, ServesEveryFrameOncePerTargetToThreeClientsOnBothPaths)
{
    VrpnTestClient request(port, VrpnTestClient::Path::UdpRequest, Bodies(3));
    VrpnTestClient direct(port, VrpnTestClient::Path::Tcp, Bodies(3));
    VrpnTestClient another(port, VrpnTestClient::Path::UdpRequest, {"Body0"});
    // Publishing starts once all three sessions stand, because the check below expects every
    // client to hold the frames from number 0 on.
    ASSERT_TRUE(request.WaitForSessions(1, 20s));
    ASSERT_TRUE(direct.WaitForSessions(1, 20s));
    ASSERT_TRUE(another.WaitForSessions(1, 20s));

    // Body2 appears from frame 50 on: it must be described before its first report.
    const int frames = 200;
    for (int k = 0; k < frames; ++k) {
        OutputFrame frame = Frame(k, 3);
        // The frame still carries three entries; lowering the count alone must keep Body2 off the
        // wire for frames 0 to 49.
        if (k < 50)
            frame.targetCount = 2;
        server.Publish(frame);
    }
    // That makes 550 reports. The third client is held to the same number although it names just
    // Body0, so the device list given to a client does not narrow what the server sends.
    const std::size_t total = 2 * 50 + 3 * 150;
    for (VrpnTestClient* client : {&request, &direct, &another}) {
        ASSERT_TRUE(client->WaitFor(HasReports(total), 20s)) << client->Reports().size();
        // Two bodies are checked over the whole range, since Body2 lacks the first 50 frames. It
        // is checked on its own: 150 reports, the first with x = 50 * 0.25 = 12.5.
        ExpectFrames(*client, 0, frames - 1, 2);
        const std::vector<VrpnReport> late = Of(client->Reports(), "Body2");
        ASSERT_EQ(late.size(), 150u);
        EXPECT_EQ(late.front().position[0], Frame(50, 3).targets[2].position[0]);
    }
    EXPECT_EQ(server.GetCounts().clients, 3u);
    EXPECT_EQ(server.GetCounts().framesSkipped, 0u);
}

TEST_F(VrpnServerTest, AnswersPingsOnlyForDevicesItServes)
{
    // "Nobody" pings first in every burst, so once Body0's pong is in, Nobody's ping was read.
    VrpnTestClient client(port, VrpnTestClient::Path::Tcp, {"Nobody", "Body0"});
    ASSERT_TRUE(client.WaitForSessions(1, 20s));
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Frames go on being published until the pong arrives, since a device is known to the server
    // by being in a frame. They hold Body0 alone, so "Nobody" is not served at any time.
    for (int k = 0; !client.Pongs()["Body0"] && std::chrono::steady_clock::now() < until; ++k) {
        server.Publish(Frame(k, 1));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(client.Pongs()["Body0"]);
    EXPECT_FALSE(client.Pongs()["Nobody"]);
    EXPECT_TRUE(client.Faults().empty());
}

TEST_F(VrpnServerTest, KeepsServingTheOthersWhenAClientIsKilledMidStream)
{
    auto victim = std::make_unique<VrpnTestClient>(port, VrpnTestClient::Path::UdpRequest, Bodies(2));
    VrpnTestClient survivor(port, VrpnTestClient::Path::Tcp, Bodies(2));
    ASSERT_TRUE(victim->WaitForSessions(1, 20s));
    ASSERT_TRUE(survivor.WaitForSessions(1, 20s));
    for (int k = 0; k < 50; ++k)
        server.Publish(Frame(k, 2));
    // Twenty reports are ten of the 50 frames, so the client may be killed with data still on its
    // way.
    ASSERT_TRUE(victim->WaitFor(HasReports(20), 20s));
    victim->Kill();
    for (int k = 50; k < 100; ++k)
        server.Publish(Frame(k, 2));
    // 100 frames of two bodies give 200 reports, half of them published after the kill.
    ASSERT_TRUE(survivor.WaitFor(HasReports(200), 20s));
    ExpectFrames(survivor, 0, 99, 2);
    // The count has to fall to the survivor alone, which shows that the server let go of the dead
    // connection.
    EXPECT_TRUE(WaitForClients(1));
    // A new client after the loss is served as usual.
    VrpnTestClient late(port, VrpnTestClient::Path::UdpRequest, Bodies(2));
    ASSERT_TRUE(late.WaitForSessions(1, 20s));
    for (int k = 100; k < 110; ++k)
        server.Publish(Frame(k, 2));
    ASSERT_TRUE(late.WaitFor(HasReports(20), 20s));
    // The exact count from frame 100 on also shows that earlier frames are not replayed to a
    // newcomer.
    ExpectFrames(late, 100, 109, 2);
}

TEST_F(VrpnServerTest, AStalledClientLosesReportsButNeverHoldsUpTheOthers)
{
    VrpnTestClient stalled(port, VrpnTestClient::Path::Tcp, Bodies(20));
    VrpnTestClient reader(port, VrpnTestClient::Path::Tcp, Bodies(20));
    ASSERT_TRUE(stalled.WaitForSessions(1, 20s));
    ASSERT_TRUE(reader.WaitForSessions(1, 20s));
    // The stall comes after the session is set up, so the server already counts this client as
    // streaming when it stops reading.
    stalled.Stall();
    // About 9 MB to the stalled client, more than the loopback socket buffers hold. The
    // reader is let to catch up after each batch, so only the stalled client falls behind.
    const int frames = 5000;
    for (int k = 0; k < frames; ++k) {
        server.Publish(Frame(k, 20));
        // The wait falls after frames 24, 49 and so on; at k = 24 the reader must hold 20 * 25 =
        // 500 reports. For the stalled client the total grows to 5000 * 20 * 88 bytes, or 8.8
        // million.
        if (k % 25 == 24) {
            ASSERT_TRUE(reader.WaitFor(HasReports(static_cast<std::size_t>(20 * (k + 1))), 20s));
        }
    }
    ExpectFrames(reader, 0, frames - 1, 20);
    // Skipped frames are the price of not blocking, and the reader's complete set above shows they
    // were not its own. The stalled client stays connected, hence two clients below.
    EXPECT_GT(server.GetCounts().framesSkipped, 0u);
    EXPECT_EQ(server.GetCounts().clients, 2u);
}

TEST_F(VrpnServerTest, ClientsConnectAgainAfterTheServerRestarts)
{
    VrpnTestClient request(port, VrpnTestClient::Path::UdpRequest, Bodies(1));
    VrpnTestClient direct(port, VrpnTestClient::Path::Tcp, Bodies(1));
    ASSERT_TRUE(request.WaitForSessions(1, 20s));
    ASSERT_TRUE(direct.WaitForSessions(1, 20s));
    server.Publish(Frame(0, 1));
    ASSERT_TRUE(request.WaitFor(HasReports(1), 20s));
    ASSERT_TRUE(direct.WaitFor(HasReports(1), 20s));

    server.Stop();
    VrpnServer::Options options;
    options.address = 0x7f000001;
    // The old port is asked for instead of 0, because both clients were built with that number and
    // call it again.
    options.port = port;
    std::string error;
    ASSERT_TRUE(server.Start(options, error)) << error;
    // The second session has to stand before publishing goes on, or frame 1 could pass before a
    // client is back.
    ASSERT_TRUE(request.WaitForSessions(2, 30s));
    ASSERT_TRUE(direct.WaitForSessions(2, 30s));
    for (int k = 1; k <= 10; ++k)
        server.Publish(Frame(k, 1));
    // Eleven is the one report of the first session plus ten of the second, as HasReports does not
    // tell sessions apart. The checks below pick out session 2, which starts at frame 1.
    ASSERT_TRUE(request.WaitFor(HasReports(11), 20s));
    ASSERT_TRUE(direct.WaitFor(HasReports(11), 20s));
    ExpectFrames(request, 1, 10, 1, 2);
    ExpectFrames(direct, 1, 10, 1, 2);
}

TEST_F(VrpnServerTest, RefusesMalformedRequestsAndRequestsNamingAnotherHost)
{
    // A listener on another loopback address stands for a third host we must not call.
    const int elsewhere = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes bind choose a free one, which getsockname then reads back for the
    // datagrams.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_EQ(::bind(elsewhere, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    // A listening socket completes connections without accept being called, so a call from the
    // server would show up as a readable socket in the poll below.
    ASSERT_EQ(::listen(elsewhere, 4), 0);
    socklen_t length = sizeof at;
    ::getsockname(elsewhere, reinterpret_cast<sockaddr*>(&at), &length);
    const std::string elsewherePort = std::to_string(ntohs(at.sin_port));

    const std::string longLabel(70, 'a');  // longer than a DNS label: never looked up
    // Every entry has to count as one refusal, the empty datagram included. The added '\0' ends a
    // request the way a well-formed one ends, so the first two are refused for the host they name
    // and not for their form.
    const std::string datagrams[] = {
        std::string("127.0.0.2 ") + elsewherePort + '\0',  // names another host
        longLabel + " " + elsewherePort + '\0',             // names a host by a name
        std::string(""),
        std::string("garbage"),
        std::string("127.0.0.1 80\0", 13),
        std::string(300, '7'),
        std::string("\x00\x01\x02\x03\xff", 5),
    };
    for (const std::string& d : datagrams)
        SendDatagram(port, d);

    // A good request after them: once it is served, all of the above were read before it.
    VrpnTestClient good(port, VrpnTestClient::Path::UdpRequest, Bodies(1));
    ASSERT_TRUE(good.WaitForSessions(1, 20s));
    // Equality also shows that the good request was not counted as refused.
    EXPECT_EQ(server.GetCounts().refusedRequests, std::size(datagrams));
    pollfd p{elsewhere, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the server called a host other than the request's sender";
    ::close(elsewhere);

    server.Publish(Frame(0, 1));
    ASSERT_TRUE(good.WaitFor(HasReports(1), 20s));
    ExpectFrames(good, 0, 0, 1);
}

TEST_F(VrpnServerTest, ClosesPeersThatDoNotSpeakVrpn)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The size is given to keep the NULs: 19 characters and five NULs make the 24 bytes of a
    // cookie.
    std::string hugeMessage = std::string("vrpn: ver. 07.38  0\0\0\0\0\0", 24);
    // A valid cookie is followed by a header whose length field says 0x7fffffff, or 2147483647
    // bytes. The 20 zeros complete the 24-byte header, so the server can judge the length without
    // waiting for a body that does not come.
    hugeMessage += std::string("\x7f\xff\xff\xff", 4) + std::string(20, '\0');
    // Each text is at least 24 bytes long, so the server has a full cookie to judge; the HTTP
    // request has 27.
    const Case cases[] = {
        {"another major version", std::string("vrpn: ver. 08.00  0\0\0\0\0\0", 24)},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a message longer than any client takes", hugeMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = TcpConnect(port);
        // MSG_NOSIGNAL turns a send to an already closed connection into an error here instead of
        // a SIGPIPE that would end the test program.
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        const std::string got = ReadUntilClosed(fd, 10s);
        ::close(fd);
        ASSERT_NE(got, "<open>");
        // The server's own cookie goes out even to a peer it then drops. The 16 characters
        // compared end after the version number.
        EXPECT_EQ(got.substr(0, 16), "vrpn: ver. 07.38");
    }
    // And the server still serves.
    VrpnTestClient client(port, VrpnTestClient::Path::Tcp, Bodies(1));
    ASSERT_TRUE(client.WaitForSessions(1, 20s));
}

TEST_F(VrpnServerTest, TurnsAwayClientsBeyondTheLimit)
{
    // The limit is lowered from 8 while the server runs. The two clients come by different paths,
    // so both paths have to count against the same limit.
    server.SetMaxClients(2);
    VrpnTestClient first(port, VrpnTestClient::Path::Tcp, Bodies(1));
    VrpnTestClient second(port, VrpnTestClient::Path::UdpRequest, Bodies(1));
    ASSERT_TRUE(first.WaitForSessions(1, 20s));
    ASSERT_TRUE(second.WaitForSessions(1, 20s));
    const int fd = TcpConnect(port);
    // The TCP connection itself succeeds; the refusal shows as a close with no bytes, which
    // differs from "<open>" for a connection left standing.
    EXPECT_EQ(ReadUntilClosed(fd, 10s), "");  // closed without even a cookie
    ::close(fd);
    server.Publish(Frame(0, 1));
    ASSERT_TRUE(first.WaitFor(HasReports(1), 20s));
    ASSERT_TRUE(second.WaitFor(HasReports(1), 20s));
}
