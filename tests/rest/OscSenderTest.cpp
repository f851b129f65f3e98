// The OSC output against two independent peers: liblo's oscdump receives every frame's bundle,
// and the npm osc package decodes the very datagrams the sender sent to a second destination.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include "rest/OscSender.h"
#include "rest/OutputFrame.h"

using namespace Kestrix;
using namespace std::chrono_literals;

namespace {

// Far from frame 0, which the oscdump test sends while it waits for its peer, so the two never
// share a time tag.
constexpr int kFirstFrame = 1000;
constexpr int kFrames = 40;

// Frame k with three targets and two free markers, at a wall time in the past (a bundle for
// the future would be held back by the receiver until then).
OutputFrame Frame(int k)
{
    OutputFrame frame;
    frame.frameNumber = static_cast<std::uint64_t>(k);
    // Frames are 8 ms apart: frame 1000 lies at 1700000008.0 and frame 1001 at 1700000008.008. The
    // oscdump test groups messages by time tag, so each frame needs a time of its own.
    frame.wallSeconds = 1700000000.0 + k * 0.008;
    frame.targetCount = 3;
    frame.targets.resize(3);
    const char* names[3] = {"TargetA", "TargetB", "Tool_3"};
    for (int i = 0; i < 3; ++i) {
        OutputTarget& t = frame.targets[static_cast<std::size_t>(i)];
        t.outputName = names[i];
        // x follows the frame and y the target, so mixed-up frames or targets show. Frame 1000 has
        // x = 1.0, and y is -0.25, -0.5 and -0.75 for its three targets.
        t.position = {0.001 * k, -0.25 * (i + 1), 1.5};
        const double half = 0.01 * k + i;
        // sin² + cos² = 1 keeps this a unit quaternion for every frame and target; the second
        // target of frame 1000 has half = 10 + 1 = 11.
        t.quaternion = {std::sin(half), 0.0, 0.0, std::cos(half)};
    }
    frame.markerCount = 2;
    // The last coordinate carries the frame number and is what the tests look up. All six values
    // are exact as floats, so they can be compared without a tolerance.
    frame.markers = {{0.5f, 0.25f, 0.125f}, {-1.0f, 2.0f, static_cast<float>(k)}};
    return frame;
}

// The seven floats of a target message, as the sender rounds them.
std::vector<float> TargetValues(const OutputTarget& t)
{
    std::vector<float> v;
    // Position first, then quaternion: the tests compare these values with the message by index.
    for (double p : t.position)
        v.push_back(static_cast<float>(p));
    for (double q : t.quaternion)
        v.push_back(static_cast<float>(q));
    return v;
}

// The OSC time tag of a wall time: seconds since 1900 and the fraction in 1/2^32.
std::pair<std::uint32_t, std::uint32_t> Timetag(double unixSeconds)
{
    // For 1700000000 the sum is 3908988800, which still fits 32 bits. A double of this size
    // resolves only about half a microsecond, so the exact comparisons below need the sender to
    // round the time in the same way.
    const double ntp = unixSeconds + 2208988800.0;
    const double whole = std::floor(ntp);
    return {static_cast<std::uint32_t>(whole), static_cast<std::uint32_t>((ntp - whole) * 4294967296.0)};
}

std::uint16_t FreeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind; getsockname then reads
    // it back. The socket is closed before returning so that the peer can bind the port itself.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// oscdump on a port, its standard output collected line by line by a thread.
class OscDump {
public:
    // Both output streams go into one pipe, so error messages of oscdump show up in Lines() too.
    // With -L it writes line by line although its output is a pipe.
    explicit OscDump(std::uint16_t port)
        : handle(Poco::Process::launch("oscdump", {"-L", std::to_string(port)}, nullptr, &output, &output)),
          reader([this] {
              Poco::PipeInputStream in(output);
              std::string line;
              while (std::getline(in, line)) {
                  // Held only while a line is stored, not while getline blocks, so Lines() never
                  // has to wait for oscdump to print.
                  std::lock_guard<std::mutex> guard(lock);
                  lines.push_back(line);
              }
          })
    {
    }
    ~OscDump()
    {
        // The order matters: the reader's getline ends only when the pipe's writing end closes,
        // which the death of the process brings about. Joining before the kill would block
        // forever.
        Poco::Process::kill(handle);
        handle.wait();
        reader.join();
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy made under the lock, so callers can iterate over it while the reader goes
        // on appending.
        return lines;
    }

private:
    Poco::Pipe output;
    Poco::ProcessHandle handle;
    std::mutex lock;
    std::vector<std::string> lines;
    // Declared last because members are initialised in this order: the thread uses the pipe, the
    // lock and the lines as soon as it starts.
    std::thread reader;
};

// Words of a line of oscdump: time tag, path, type tags, values.
std::vector<std::string> Words(const std::string& line)
{
    // Runs of blanks count as one separator, and an empty line gives an empty vector.
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

std::string HexTimetag(double unixSeconds)
{
    const auto tag = Timetag(unixSeconds);
    char text[32];
    // Each half is padded to eight digits so that the text equals the first word oscdump prints.
    // Frame 1000 gives e8fe6f88.00000000.
    std::snprintf(text, sizeof text, "%08x.%08x", tag.first, tag.second);
    return text;
}

class OscSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A receiver inside the test process, bound before the test body runs. Datagrams queue in
        // the kernel until Captured reads them, so no start-up wait is needed as with oscdump.
        capture = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(capture, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        socklen_t length = sizeof a;
        ::getsockname(capture, reinterpret_cast<sockaddr*>(&a), &length);
        capturePort = ntohs(a.sin_port);
    }
    void TearDown() override { ::close(capture); }

    // The datagrams that reached the capture socket, up to `count`, within the deadline.
    std::vector<std::string> Captured(std::size_t count, std::chrono::milliseconds deadline)
    {
        std::vector<std::string> datagrams;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (datagrams.size() < count && std::chrono::steady_clock::now() < until) {
            pollfd p{capture, POLLIN, 0};
            // Waits in slices of 50 ms so that the deadline is checked again even if nothing
            // arrives. A timeout and an interrupted poll are treated alike.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            // Larger than the biggest UDP payload, so no datagram is cut off.
            char buffer[65536];
            const ssize_t n = ::recv(capture, buffer, sizeof buffer, 0);
            // The length is passed explicitly because OSC pads its strings with zero bytes, at
            // which a C string would end.
            if (n > 0)
                datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return datagrams;
    }

    int capture = -1;
    std::uint16_t capturePort = 0;
};

}  // namespace

TEST_F(OscSenderTest, OscdumpReceivesEveryFramesBundleWithItsPathsAndValues)
{
    const std::uint16_t dumpPort = FreeUdpPort();
    OscDump dump(dumpPort);
    OscSender sender;
    // The address is the value of INADDR_LOOPBACK, and `true` switches the markers on.
    sender.Configure({{0x7f000001, dumpPort}}, true);

    // oscdump binds its port some time after it starts: send until it shows something.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (dump.Lines().empty() && std::chrono::steady_clock::now() < until) {
        // UDP does not resend what went to an unbound port, hence the repetition. The copies all
        // carry the time tag of frame 0, which is not looked up below, so their number does not
        // matter.
        sender.Publish(Frame(0));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(dump.Lines().empty()) << "oscdump printed nothing";

    for (int k = kFirstFrame; k < kFirstFrame + kFrames; ++k) {
        sender.Publish(Frame(k));
        // UDP has no flow control; the pause gives oscdump time to empty its socket buffer, as a
        // dropped frame would fail the test.
        std::this_thread::sleep_for(1ms);
    }
    // Five messages per frame: the frame, three targets, the markers.
    const auto lastFrame = [&] {
        for (const std::string& line : dump.Lines()) {
            const auto w = Words(line);
            // The words are time tag, path, type tags, time and frame number, so the number is
            // w[4]; the size is checked first because other lines may be shorter.
            if (w.size() >= 5 && w[1] == "/vlx/frame" && w[4] == std::to_string(kFirstFrame + kFrames - 1))
                return true;
        }
        return false;
    };
    const auto waitUntil = std::chrono::steady_clock::now() + 20s;
    while (!lastFrame() && std::chrono::steady_clock::now() < waitUntil)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(lastFrame());

    // Every message of every frame, by time tag (one bundle per frame, tagged with its time).
    std::map<std::string, std::vector<std::vector<std::string>>> byTag;
    // Lines are appended in the order they were printed, so within a tag index 0 is the frame, 1
    // to 3 are the targets and 4 the markers.
    for (const std::string& line : dump.Lines())
        byTag[Words(line).at(0)].push_back(Words(line));
    for (int k = kFirstFrame; k < kFirstFrame + kFrames; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const OutputFrame frame = Frame(k);
        const auto found = byTag.find(HexTimetag(frame.wallSeconds));
        ASSERT_NE(found, byTag.end());
        const auto& messages = found->second;
        // Fewer than five means a lost message, more means a repeated one or two frames with the
        // same tag.
        ASSERT_EQ(messages.size(), 5u);
        EXPECT_EQ(messages[0][1], "/vlx/frame");
        EXPECT_EQ(messages[0][2], "di");
        EXPECT_NEAR(std::stod(messages[0][3]), frame.wallSeconds, 1e-6);
        EXPECT_EQ(messages[0][4], std::to_string(k));
        for (int i = 0; i < 3; ++i) {
            const auto& m = messages[static_cast<std::size_t>(1 + i)];
            EXPECT_EQ(m[1], "/vlx/target/" + frame.targets[static_cast<std::size_t>(i)].outputName);
            EXPECT_EQ(m[2], "fffffff");
            const std::vector<float> values = TargetValues(frame.targets[static_cast<std::size_t>(i)]);
            // Three leading words and seven values; this has to hold before m[3 + j] is read.
            ASSERT_EQ(m.size(), 10u);
            for (std::size_t j = 0; j < 7; ++j)
                EXPECT_NEAR(std::stod(m[3 + j]), values[j], 1e-6);  // oscdump prints 6 decimals
        }
        EXPECT_EQ(messages[4][1], "/vlx/markers");
        EXPECT_EQ(messages[4][2], "ffffff");
        // Six values follow the three leading words, so index 8 is the last coordinate of the
        // second marker, which Frame sets to k.
        EXPECT_NEAR(std::stod(messages[4][8]), k, 1e-6);
    }
}

TEST_F(OscSenderTest, TheNpmOscPackageDecodesTheSameBytes)
{
    OscSender sender;
    sender.Configure({{0x7f000001, capturePort}}, true);
    for (int k = kFirstFrame; k < kFirstFrame + kFrames; ++k)
        sender.Publish(Frame(k));
    const std::vector<std::string> datagrams = Captured(kFrames, 20s);
    ASSERT_EQ(datagrams.size(), static_cast<std::size_t>(kFrames));
    // The sender's own count has to agree with what arrived: one datagram per bundle.
    EXPECT_EQ(sender.GetCounts().bundles, static_cast<std::uint64_t>(kFrames));

    std::string input;
    for (const std::string& d : datagrams) {
        static const char* digits = "0123456789abcdef";
        // The unsigned type is needed for the shift: a byte such as 0xe8 in a signed char would be
        // negative and index before the digits. Here it becomes "e8".
        for (unsigned char c : d) {
            input.push_back(digits[c >> 4]);
            input.push_back(digits[c & 15]);
        }
        input.push_back('\n');
    }
    Poco::Pipe in;
    Poco::Pipe out;
    const std::string script = std::string(VLX_SOURCE_DIR) + "/tests/rest/osc-peer/decode.js";
    // Errors of the script share the pipe with its output, so they are in `decoded` and get
    // printed when the exit status is not 0.
    Poco::ProcessHandle node = Poco::Process::launch("node", {script}, &in, &out, &out);
    {
        Poco::PipeOutputStream writer(in);
        writer << input;
        // Closing the pipe ends node's standard input; a script that reads to the end would
        // otherwise never finish.
        writer.close();
    }
    std::string decoded;
    Poco::PipeInputStream reader(out);
    // Reads until node closes its output, and only then is the exit status awaited. The other way
    // round, a full pipe could block node while the test waits for it.
    Poco::StreamCopier::copyToString(reader, decoded);
    ASSERT_EQ(node.wait(), 0) << decoded;

    std::istringstream lines(decoded);
    std::string line;
    int k = kFirstFrame;
    // k lives outside the loop so that the check after it notices missing lines; the ASSERT_LT
    // inside catches surplus ones.
    for (; std::getline(lines, line); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k) + ": " + line);
        ASSERT_LT(k, kFirstFrame + kFrames);
        const OutputFrame frame = Frame(k);
        const auto bundle = Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>();
        ASSERT_TRUE(bundle->has("timeTag")) << "not a bundle";
        const auto raw = bundle->getObject("timeTag")->getArray("raw");
        const auto tag = Timetag(frame.wallSeconds);
        // A double holds every 32-bit integer exactly, so both halves of the tag are compared
        // without a tolerance.
        EXPECT_EQ(raw->getElement<double>(0), tag.first);
        EXPECT_EQ(raw->getElement<double>(1), tag.second);
        const auto packets = bundle->getArray("packets");
        ASSERT_EQ(packets->size(), 5u);

        const auto header = packets->getObject(0);
        EXPECT_EQ(header->getValue<std::string>("address"), "/vlx/frame");
        const auto headerArgs = header->getArray("args");
        EXPECT_EQ(headerArgs->getObject(0)->getValue<std::string>("type"), "d");
        // Type "d" transfers all 64 bits, so equality is demanded here, unlike with the six
        // decimals oscdump prints.
        EXPECT_EQ(headerArgs->getObject(0)->getValue<double>("value"), frame.wallSeconds);
        EXPECT_EQ(headerArgs->getObject(1)->getValue<std::string>("type"), "i");
        EXPECT_EQ(headerArgs->getObject(1)->getValue<int>("value"), k);

        for (unsigned i = 0; i < 3; ++i) {
            const auto message = packets->getObject(1 + i);
            EXPECT_EQ(message->getValue<std::string>("address"), "/vlx/target/" + frame.targets[i].outputName);
            const auto args = message->getArray("args");
            const std::vector<float> values = TargetValues(frame.targets[i]);
            ASSERT_EQ(args->size(), 7u);
            for (unsigned j = 0; j < 7; ++j) {
                EXPECT_EQ(args->getObject(j)->getValue<std::string>("type"), "f");
                // The expected value is rounded to float first and then widened, as happens to the
                // number on the wire; comparing with the original double would fail for values
                // such as 1.001.
                EXPECT_EQ(args->getObject(j)->getValue<double>("value"), static_cast<double>(values[j]));
            }
        }
        const auto markers = packets->getObject(4);
        EXPECT_EQ(markers->getValue<std::string>("address"), "/vlx/markers");
        const auto markerArgs = markers->getArray("args");
        ASSERT_EQ(markerArgs->size(), 6u);
        EXPECT_EQ(markerArgs->getObject(0)->getValue<double>("value"), 0.5);
        EXPECT_EQ(markerArgs->getObject(5)->getValue<double>("value"), k);
    }
    EXPECT_EQ(k, kFirstFrame + kFrames);
}

TEST_F(OscSenderTest, SendsNothingWithoutDestinationsAndNoMarkersWhenOff)
{
    OscSender sender;
    // Nothing is configured yet, so this frame has no destination and must not be counted as a
    // bundle.
    sender.Publish(Frame(1));
    EXPECT_EQ(sender.GetCounts().bundles, 0u);
    sender.Configure({{0x7f000001, capturePort}}, false);
    EXPECT_FALSE(sender.WantsMarkers());
    sender.Publish(Frame(2));
    const std::vector<std::string> datagrams = Captured(1, 10s);
    ASSERT_EQ(datagrams.size(), 1u);
    // OSC addresses stand in the datagram as plain text, so a search of the raw bytes is enough.
    EXPECT_EQ(datagrams[0].find("/vlx/markers"), std::string::npos);
    // Shows that the datagram does hold the frame, so the absent markers are not just the result
    // of an empty bundle.
    EXPECT_NE(datagrams[0].find("/vlx/target/TargetA"), std::string::npos);
}
