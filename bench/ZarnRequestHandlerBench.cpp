// Cost of one frame's fan-out to the event streams on the tracking thread:
// - the event text of one frame, written directly, against the JSON object tree that every
//   live handler used to build and stringify for itself;
// - the whole delivery of one frame (text, publication, waking the streams) with 14 data
//   streams open on the real HTTP server and read by loopback clients, frames at 120 fps;
//   median and 99th percentile as a share of the 120 fps frame period, the 99th percentile of
//   the delivering thread's own processor time, and how many frames it blocked or was
//   preempted in (the difference between wall and processor time is waiting or preemption);
//   the 99th percentile over the frames in which it was never switched out, which leaves the
//   scheduler out and keeps what the virtual machine's host took; hostStealPercent is the
//   processor time the host gave to others meanwhile (bench/HostSteal.h).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/HostSteal.h"
#include "core/Thread.h"
#include "rest/JsonBuilders.h"
#include "rest/ZarnRestServer.h"
// The test double is compiled in here: benchmarks link only the library.
#include "tests/support/FakeTrackerInterface.cpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFramePeriodSeconds = 1.0 / 120.0;

// A frame like the simulated rig's: `targets` targets of 5 matched points, plus 6 loose points.
Kestrix::TrackerData MakeFrame(int targets) {
    Kestrix::TrackerData frame;
    frame.timestamp = 1234.567891;
    frame.seqnumber = 17;
    for (int t = 0; t < targets; ++t) {
        Kestrix::TargetPose pose;
        pose.name = "Target" + std::to_string(t);
        pose.uuid = "0f8fad5b-d9cb-469f-a165-70867728950" + std::to_string(t % 10);
        pose.id = t + 1;
        pose.transformationMatrix = {0.36f, 0.48f, -0.8f, 0.1234f, -0.8f, 0.6f, 0.0f, -0.5678f,
                                     0.48f, 0.64f, 0.6f, 1.9012f, 0.0f, 0.0f, 0.0f, 1.0f};
        for (int p = 0; p < 5; ++p) {
            Kestrix::DataPoint point;
            point.id = p;
            point.position = {0.01f * p + 0.1234567f, -0.02f * p + 0.7654321f, 1.5f + 0.001f * t, 1.0f};
            pose.points[p] = point;
        }
        frame.targetPoses.push_back(pose);
    }
    for (int p = 0; p < 6; ++p) {
        Kestrix::DataPoint point;
        point.id = 100 + p;
        point.position = {0.3f * p - 0.4321f, 0.2f * p + 0.1111f, 2.0f - 0.01f * p, 1.0f};
        frame.points.push_back(point);
    }
    return frame;
}

// Wall time per iteration as a share of the 120 fps frame period (1.0 = the whole period).
void ReportFrameShare(benchmark::State& state, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (state.iterations() > 0) {
        state.counters["share_of_120fps_frame"] =
            seconds / static_cast<double>(state.iterations()) / kFramePeriodSeconds;
    }
}

void BM_TrackerDataText(benchmark::State& state) {
    const Kestrix::TrackerData frame = MakeFrame(static_cast<int>(state.range(0)));
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kestrix::JsonBuilders::TrackerDataText(frame));
    }
    ReportFrameShare(state, start);
}
BENCHMARK(BM_TrackerDataText)->Arg(0)->Arg(3)->Arg(10)->Arg(20)->UseRealTime();

// What each live handler did with every frame before the text was shared.
void BM_ObjectTreeText(benchmark::State& state) {
    const Kestrix::TrackerData frame = MakeFrame(static_cast<int>(state.range(0)));
    const auto start = Clock::now();
    for (auto _ : state) {
        std::ostringstream text;
        Kestrix::JsonBuilders::BuildTrackerData(frame)->stringify(text, 0);
        benchmark::DoNotOptimize(text.str());
    }
    ReportFrameShare(state, start);
}
BENCHMARK(BM_ObjectTreeText)->Arg(0)->Arg(3)->Arg(10)->Arg(20)->UseRealTime();

// Reads one data stream on loopback until destroyed, as a client would.
class StreamReader {
public:
    explicit StreamReader(unsigned short port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            const std::string get = "GET /VLXapi/StartTrackerDataStream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        }
        thread = std::thread([this] {
            char buffer[65536];
            while (!stop.load() && fd >= 0) {
                pollfd entry{fd, POLLIN, 0};
                if (poll(&entry, 1, 20) > 0) {
                    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        break;
                    }
                    bytes += n;
                }
            }
        });
    }
    ~StreamReader() {
        stop = true;
        thread.join();
        if (fd >= 0) {
            close(fd);
        }
    }
    long long Bytes() const { return bytes.load(); }

private:
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<long long> bytes{0};
    std::thread thread;
};

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// The tracking thread's whole delivery of one frame with 14 data streams open: the text,
// its publication and the wake-up of every stream. The streams write on their own threads.
void BM_FanOutTo14Streams(benchmark::State& state) {
    auto fake = std::make_shared<FakeTrackerInterface>();
    Kestrix::ZarnRestServer server("127.0.0.1", "0", "VLXapi", fake);
    server.StartListening();
    std::vector<std::unique_ptr<StreamReader>> readers;
    for (int i = 0; i < 14; ++i) {
        readers.push_back(std::make_unique<StreamReader>(server.Port()));
    }
    const auto ready = Clock::now() + std::chrono::seconds(5);
    while (server.OpenStreamCount() < 14 && Clock::now() < ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (server.OpenStreamCount() < 14) {
        state.SkipWithError("the 14 streams did not open");
        return;
    }
    Kestrix::TrackerData frame = MakeFrame(static_cast<int>(state.range(0)));
    std::vector<double> shares;
    std::vector<double> cpuShares;
    std::vector<double> unswitchedShares;
    // Frames in which the delivering thread blocked (it waited for something) or was preempted.
    int blockedFrames = 0;
    int preemptedFrames = 0;
    std::vector<double> blockedShares;
    std::vector<double> preemptedShares;
    // This thread stands for the tracking loop, which runs in short time slices: a woken
    // stream preempts it no sooner than it would preempt the loop.
    const bool shortSlices = Mox::SetTimeSlice(100000);
    const bench::HostSteal steal;
    auto next = Clock::now();
    for (auto _ : state) {
        next += std::chrono::microseconds(8333);
        std::this_thread::sleep_until(next);
        frame.seqnumber = (frame.seqnumber + 1) % 32;
        frame.timestamp += kFramePeriodSeconds;
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        timespec cpuStart{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
        const auto start = Clock::now();
        fake->DeliverFrame(frame);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        timespec cpuEnd{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        state.SetIterationTime(seconds);
        shares.push_back(seconds / kFramePeriodSeconds);
        cpuShares.push_back((static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) +
                             1e-9 * static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec)) /
                            kFramePeriodSeconds);
        if (after.ru_nvcsw == before.ru_nvcsw && after.ru_nivcsw == before.ru_nivcsw) {
            unswitchedShares.push_back(seconds / kFramePeriodSeconds);
        }
        if (after.ru_nvcsw != before.ru_nvcsw) {
            ++blockedFrames;
            blockedShares.push_back(seconds / kFramePeriodSeconds);
        }
        if (after.ru_nivcsw != before.ru_nivcsw) {
            ++preemptedFrames;
            preemptedShares.push_back(seconds / kFramePeriodSeconds);
        }
        fake->ClearCalls();
    }
    long long bytes = 0;
    for (const auto& reader : readers) {
        bytes += reader->Bytes();
    }
    if (shortSlices) {
        Mox::SetTimeSlice(0);
    }
    readers.clear();
    server.StopListening();
    state.counters["streams"] = 14;
    state.counters["median_share_of_120fps_frame"] = Percentile(shares, 0.5);
    state.counters["p99_share_of_120fps_frame"] = Percentile(shares, 0.99);
    state.counters["p99_cpu_share_of_120fps_frame"] = Percentile(cpuShares, 0.99);
    state.counters["frames_blocked"] = blockedFrames;
    state.counters["frames_preempted"] = preemptedFrames;
    state.counters["median_share_blocked"] = Percentile(blockedShares, 0.5);
    state.counters["median_share_preempted"] = Percentile(preemptedShares, 0.5);
    state.counters["frames_unswitched"] = static_cast<double>(unswitchedShares.size());
    state.counters["p99_share_unswitched"] = Percentile(unswitchedShares, 0.99);
    state.counters["hostStealPercent"] = steal.PercentSince();
    state.counters["MB_read_by_clients"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_FanOutTo14Streams)->Arg(3)->Arg(10)->Arg(20)->Iterations(600)->UseManualTime();

} // namespace
