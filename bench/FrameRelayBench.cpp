// The pose outputs' share of a frame, with 20 targets and 8 VRPN clients (the argument) on loopback, frames
// paced at 120 fps:
// - TrackingThreadCost: the time OnTrackerData takes on the tracking thread (the frame's copy
//   into the relay's ring and the wake-up), as a share of the 120 fps frame period.
// - FrameToSocketLatency: from the start of OnTrackerData to the last byte of that frame's
//   reports read from each client's socket; median and 99th percentile over every client and
//   frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "rest/FrameRelay.h"
#include "rest/FrameSink.h"
#include "rest/OutputFrame.h"
#include "rest/VrpnServer.h"

using namespace Kestrix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTargets = 20;
constexpr int kFrames = 600;  // five seconds at 120 fps
constexpr double kPeriodSeconds = 1.0 / 120.0;

// Builds frame k: stamps lie 1/120 s apart, and each target turns about z by 0.01 rad per frame,
// offset by its index, so poses differ between targets and between frames.
Kestrix::TrackerData Frame(int k)
{
    Kestrix::TrackerData data;
    data.timestamp = 100.0 + k * kPeriodSeconds;
    for (int i = 0; i < kTargets; ++i) {
        Kestrix::TargetPose pose;
        pose.name = "Target" + std::to_string(i);
        pose.uuid = "0b6f1c3e-6a57-4a8e-9d3c-00000000000" + std::to_string(i % 10);
        pose.id = i;
        const float a = 0.01f * static_cast<float>(k + i);
        // Four rows of four: the rotation on the left, the translation (0.1 · i, 0.2, 1) in the
        // last column.
        pose.transformationMatrix = {std::cos(a), -std::sin(a), 0, 0.1f * i, std::sin(a), std::cos(a), 0, 0.2f,
                                     0, 0, 1, 1.0f, 0, 0, 0, 1};
        for (int p = 0; p < 5; ++p)
            pose.points[p].position = {0.01f * p, 0.02f, 0.03f, 1.0f};
        data.targetPoses.push_back(pose);
    }
    for (int p = 0; p < 5; ++p) {
        Kestrix::DataPoint loose;
        loose.position = {0.5f, 0.1f * p, 1.0f, 1.0f};
        data.points.push_back(loose);
    }
    return data;
}

// Reads a big-endian number, so the bytes 0, 0, 0, 88 give 88. The casts come before the shifts
// because a byte of 128 or more shifted by 24 would not fit a signed int.
std::uint32_t U32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A VRPN client on the direct TCP path that notes when each frame's last report arrived.
class TimingClient {
public:
    // The reader thread starts last, once the socket is connected and the cookie is sent. Arrivals
    // start as zero time points, which later mean "never arrived".
    explicit TimingClient(std::uint16_t port) : arrivals(kFrames + 1)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // VRPN's greeting has a fixed length of 24 bytes: 19 characters of text, then five zeros.
        // The server's own greeting is skipped by the same length in Read.
        const char cookie[24] = {'v', 'r', 'p', 'n', ':', ' ', 'v', 'e', 'r', '.', ' ', '0',
                                 '7', '.', '3', '8', ' ', ' ', '0', 0,   0,   0,   0,   0};
        ::send(fd, cookie, sizeof cookie, MSG_NOSIGNAL);
        reader = std::thread([this] { Read(); });
    }
    ~TimingClient()
    {
        // The order matters: the flag ends the loop within one poll timeout, join waits for that,
        // and only then is the descriptor closed. Closing it earlier would let the number be
        // reused while the thread still polls it.
        stopping = true;
        reader.join();
        ::close(fd);
    }
    bool Ready() const { return ready.load(); }
    // Arrival of frame k's last report, or a zero time point.
    Clock::time_point Arrival(int k) const { return arrivals[static_cast<std::size_t>(k)]; }

private:
    // TCP keeps no message borders, so received bytes collect in buffer, whole messages are cut
    // from its front and a partial one waits for the next read. Runs on the reader thread until
    // stopping is set or the connection ends.
    void Read()
    {
        std::vector<unsigned char> buffer;
        std::size_t cookieLeft = 24;
        int reportsOfFrame = 0;
        int frame = 0;
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms timeout lets the loop look at stopping even when no data comes.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            unsigned char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero means the server closed the connection, a negative value an error; frames not
            // seen by then keep their zero arrival and count as missing.
            if (n <= 0)
                return;
            // Taken once per read and before parsing, so the parser's own time stays out of the
            // latency, and messages that came in one chunk share a stamp.
            const Clock::time_point now = Clock::now();
            buffer.insert(buffer.end(), chunk, chunk + n);
            std::size_t at = 0;
            // The greeting may come in pieces: if 10 bytes arrive first, cookieLeft drops from 24
            // to 14 and the next read skips those 14 before messages are parsed.
            if (cookieLeft > 0) {
                const std::size_t take = std::min(cookieLeft, buffer.size());
                cookieLeft -= take;
                at = take;
            }
            while (buffer.size() - at >= 24) {
                const std::uint32_t length = U32(&buffer[at]);
                // The length field counts the 24 header bytes but not the padding to a multiple of
                // 8. A length of 88 gives payload 64 and 88 bytes in all; a length of 34 gives
                // payload 10, padded to 16, so 40 bytes.
                const std::size_t payload = length - 24;
                const std::size_t whole = 24 + (payload + 7) / 8 * 8;
                if (buffer.size() - at < whole)
                    break;
                // The type is signed: VRPN gives its system messages negative types, while those
                // of reports start at 0.
                const auto type = static_cast<std::int32_t>(U32(&buffer[at + 16]));
                if (type == -2)
                    ready = true;  // the server's type descriptions: streaming from here
                else if (type >= 0 && payload == 64 && ++reportsOfFrame == kTargets) {
                    // Twenty reports with a 64-byte payload complete a frame, one per target. The
                    // frame index is counted here, not read from the messages, so it equals the
                    // sent index only while the client gets every frame from the first on.
                    reportsOfFrame = 0;
                    // arrivals has kFrames + 1 slots, so index kFrames still fits; later frames
                    // are counted but not stored.
                    if (frame <= kFrames)
                        arrivals[static_cast<std::size_t>(frame)] = now;
                    ++frame;
                }
                at += whole;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }

    int fd = -1;
    // Set by the owning thread and read by the reader; ready goes the other way. Both are atomic
    // for that reason.
    std::atomic<bool> stopping{false};
    std::atomic<bool> ready{false};
    std::vector<Clock::time_point> arrivals;
    std::thread reader;
};

// Notes when the relay thread reaches it for each frame (added before and after the server).
class StampSink : public FrameSink {
public:
    StampSink() : stamps(kFrames) {}
    void Publish(const OutputFrame& frame) override
    {
        // The relay's frame number is the index; numbers past the end are ignored, and a frame
        // that never comes keeps a zero stamp.
        if (frame.frameNumber < stamps.size())
            stamps[frame.frameNumber] = Clock::now();
    }
    std::vector<Clock::time_point> stamps;
};

// Takes a copy because it sorts. The rank is cut down to a whole index without interpolation: of
// 600 values, p = 0.99 gives 593.01 and picks index 593, the median picks 299. Empty input, as
// with no clients, gives 0.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The relay feeding a VRPN server with kClients clients; frames delivered at 120 fps.
struct Rig {
    explicit Rig(int clientCount)
    {
        VrpnServer::Options options;
        options.address = 0x7f000001;
        // Port 0 lets the system pick a free port; the clients then ask server.Port() for it, so
        // the server must be started before they are created.
        options.port = 0;
        std::string error;
        server.Start(options, error);
        // The order is part of the measurement: the server stands between the two stamps, so
        // published minus woken is the time the relay thread spends in it.
        relay.AddSink(&woken);
        relay.AddSink(&server);
        relay.AddSink(&published);
        for (int c = 0; c < clientCount; ++c)
            clients.push_back(std::make_unique<TimingClient>(server.Port()));
        // Waits until each client has seen the type descriptions, so that frame 0 does not go out
        // during a handshake. With no clients the condition holds at once; after ten seconds the
        // run goes on regardless.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until &&
               !std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->Ready(); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Rig()
    {
        // Sinks leave the relay while they are all still alive. The members then go in reverse
        // order: clients, relay, server, stamps.
        relay.RemoveSink(&woken);
        relay.RemoveSink(&server);
        relay.RemoveSink(&published);
    }

    StampSink woken;
    StampSink published;
    VrpnServer server;
    FrameRelay relay;
    std::vector<std::unique_ptr<TimingClient>> clients;
};

void BM_TrackingThreadCostAndFrameToSocketLatency(benchmark::State& state)
{
    // Built ahead of the loop, so making the frames costs nothing in the timed calls.
    std::vector<Kestrix::TrackerData> frames;
    for (int k = 0; k < kFrames; ++k)
        frames.push_back(Frame(k));
    for (auto _ : state) {
        Rig rig(static_cast<int>(state.range(0)));
        std::vector<double> callMicroseconds;
        std::vector<Clock::time_point> starts(kFrames);
        auto next = Clock::now();
        for (int k = 0; k < kFrames; ++k) {
            // Deadlines advance by a fixed step from the first one, so a late wake-up does not
            // shift the frames after it.
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPeriodSeconds));
            // The tracking thread is busy with the frame right before it delivers it: sleep
            // most of the period, then spin, so the call is not timed on a cold, idle core.
            std::this_thread::sleep_until(next - std::chrono::microseconds(300));
            while (Clock::now() < next) {
            }
            // Serves twice: as the start of the call's own cost and as the zero point of all
            // latencies of this frame.
            starts[static_cast<std::size_t>(k)] = Clock::now();
            rig.relay.OnTrackerData(frames[static_cast<std::size_t>(k)]);
            callMicroseconds.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - starts[static_cast<std::size_t>(k)]).count());
        }
        rig.relay.WaitUntilIdle(std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last bytes on their way

        std::vector<double> latencies;
        int missing = 0;
        for (const auto& client : rig.clients) {
            for (int k = 0; k < kFrames; ++k) {
                const Clock::time_point arrival = client->Arrival(k);
                // A frame that never arrived is counted, not timed; a zero time point in the list
                // would ruin the percentiles.
                if (arrival == Clock::time_point()) {
                    ++missing;
                    continue;
                }
                latencies.push_back(
                    std::chrono::duration<double, std::micro>(arrival - starts[static_cast<std::size_t>(k)]).count());
            }
        }
        std::vector<double> wake;
        std::vector<double> publish;
        for (int k = 0; k < kFrames; ++k) {
            const auto start = starts[static_cast<std::size_t>(k)];
            wake.push_back(std::chrono::duration<double, std::micro>(rig.woken.stamps[static_cast<std::size_t>(k)] - start).count());
            publish.push_back(
                std::chrono::duration<double, std::micro>(rig.published.stamps[static_cast<std::size_t>(k)] - start).count());
        }
        state.counters["relayWokenMedianMicroseconds"] = Percentile(wake, 0.5);
        state.counters["sentMedianMicroseconds"] = Percentile(publish, 0.5);
        state.counters["sentP99Microseconds"] = Percentile(publish, 0.99);
        const double medianCall = Percentile(callMicroseconds, 0.5);
        state.counters["callMedianMicroseconds"] = medianCall;
        state.counters["callP99Microseconds"] = Percentile(callMicroseconds, 0.99);
        // Microseconds to seconds, then over the period: a median call of 10 µs gives 0.0012.
        state.counters["callShareOfPeriod"] = medianCall * 1e-6 / kPeriodSeconds;
        state.counters["latencyMedianMicroseconds"] = Percentile(latencies, 0.5);
        state.counters["latencyP99Microseconds"] = Percentile(latencies, 0.99);
        state.counters["framesMissing"] = missing;
        state.counters["framesDropped"] = static_cast<double>(rig.relay.GetCounts().dropped);
    }
}
// The argument is the number of clients; with 0 the latency counters read 0 for lack of samples.
// One iteration already plays all 600 frames, and a further one would overwrite the counters.
BENCHMARK(BM_TrackingThreadCostAndFrameToSocketLatency)->Arg(8)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
