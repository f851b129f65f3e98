// The HTTP server under hostile or heavy clients, on loopback, each run bounded in time:
// - probe GETs while 500 slowloris connections are held (one header line every 5 s, reopened
//   when the server closes them): the share answered within 2 s;
// - GET latency on the real server and simulated rig, without and with two raw-image streams;
// - frame -> bytes at the client on the real server, simulated rig at 120 fps, with 1 and 14
//   data streams: each frame's time is read from the rig's ground-truth file as the plug-in
//   writes it; median and 99th percentile, read by the client thread and as the kernel
//   stamped the bytes into its socket (socket_*: the client's own wake-up left out), the share
//   of frames each stream delivered, and the server's CPU paused, tracking, and tracking with
//   the streams;
// - the hard scene at 120 fps with 12 data streams and 2 raw-image streams (the 14 streams the
//   worker pool allows): frames delivered;
// - the CPU two raw-image streams cost the server, and the pictures they deliver per second;
// - start-up: launch to the first answer with four 1280 x 1024 cameras;
// - GET throughput while tracking (wrk, 16 connections) against nginx serving a file of the
//   reply's size on the same machine in the same run: with connections kept alive (both asked
//   with "Connection: keep-alive") and with a new connection for every request (wrk, and
//   clients that read each reply up to the server's close, see ClosingRequestsPerSecond).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <benchmark/benchmark.h>

#include "rest/ZarnRestServer.h"
// The test double and the server-process fixture are compiled in here: benchmarks link only
// the library.
#include "tests/support/FakeTrackerInterface.cpp"
#include "tests/support/VlxRestProcess.cpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int ConnectLoopback(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendText(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One GET on a new connection; the time until the server closed after its reply, or a
// negative value when no complete reply came within `limit`.
double TimedGet(unsigned short port, const std::string& target, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
        return -1.0;
    }
    std::string received;
    bool ok = SendText(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    while (ok) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            ok = false;
            break;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!ok || received.rfind("HTTP/1.1 200", 0) != 0) {
        return -1.0;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

// Holds `count` slowloris connections until `stop`: each sends its request line at once, then
// one header line every `interval`, and is reopened when the server closes it.
class Slowloris {
public:
    Slowloris(unsigned short port, int count, std::chrono::milliseconds interval)
        : port(port), interval(interval), connections(static_cast<std::size_t>(count)) {
        for (Connection& c : connections) {
            Open(c);
        }
        thread = std::thread([this] { Run(); });
    }
    ~Slowloris() {
        stop = true;
        thread.join();
        for (Connection& c : connections) {
            if (c.fd >= 0) {
                close(c.fd);
            }
        }
    }
    int Held() const { return held.load(); }
    int Reopened() const { return reopened.load(); }

private:
    struct Connection {
        int fd = -1;
        Clock::time_point nextLine;
        int lines = 0;
    };

    void Open(Connection& c) {
        if (c.fd >= 0) {
            close(c.fd);
        }
        c.fd = ConnectLoopback(port);
        c.lines = 0;
        c.nextLine = Clock::now() + interval;
        if (c.fd >= 0 && !SendText(c.fd, "GET /VLXapi/GetExposure HTTP/1.1\r\n")) {
            close(c.fd);
            c.fd = -1;
        }
    }

    void Run() {
        std::vector<pollfd> entries(connections.size());
        while (!stop.load()) {
            int open = 0;
            for (std::size_t i = 0; i < connections.size(); ++i) {
                entries[i] = {connections[i].fd, POLLIN, 0};
                open += connections[i].fd >= 0 ? 1 : 0;
            }
            held = open;
            poll(entries.data(), entries.size(), 50);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < connections.size(); ++i) {
                Connection& c = connections[i];
                bool reopen = c.fd < 0 || (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                if (!reopen && now >= c.nextLine) {
                    reopen = !SendText(c.fd, "X-Slow-" + std::to_string(c.lines++) + ": 1\r\n");
                    c.nextLine = now + interval;
                }
                if (reopen) {
                    Open(c);
                    ++reopened;
                }
            }
        }
    }

    unsigned short port;
    std::chrono::milliseconds interval;
    std::vector<Connection> connections;
    std::atomic<bool> stop{false};
    std::atomic<int> held{0};
    std::atomic<int> reopened{0};
    std::thread thread;
};

// 500 slowloris connections against the REST server over the tracker test double; a probe GET
// every 20 ms for 12 s, each given 2 s.
void BM_ProbeGetsUnderSlowloris(benchmark::State& state) {
    auto fake = std::make_shared<FakeTrackerInterface>();
    Kestrix::ZarnRestServer server("127.0.0.1", "0", "VLXapi", fake);
    server.StartListening();
    const int attackers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Slowloris slowloris(server.Port(), attackers, 5s);
        std::this_thread::sleep_for(500ms);  // all connections open and waiting
        std::vector<double> answered;
        int probes = 0;
        const auto end = Clock::now() + 12s;
        while (Clock::now() < end) {
            const double ms = TimedGet(server.Port(), "/VLXapi/GetExposure", 2000ms);
            ++probes;
            if (ms >= 0.0) {
                answered.push_back(ms);
            }
            std::this_thread::sleep_for(20ms);
        }
        state.counters["slowloris_held"] = slowloris.Held();
        state.counters["slowloris_reopened"] = slowloris.Reopened();
        state.counters["probes"] = probes;
        state.counters["share_answered_within_2s"] =
            probes > 0 ? static_cast<double>(answered.size()) / probes : 0.0;
        state.counters["median_ms"] = Percentile(answered, 0.5);
        state.counters["p99_ms"] = Percentile(answered, 0.99);
    }
    server.StopListening();
}
BENCHMARK(BM_ProbeGetsUnderSlowloris)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Reads an image stream until told to stop, so that the server keeps fetching pictures.
class ImageReader {
public:
    explicit ImageReader(unsigned short port) {
        fd = ConnectLoopback(port);
        if (fd >= 0) {
            SendText(fd, "GET /VLXapi/StartRawImageDataStream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        thread = std::thread([this] {
            char buffer[65536];
            while (!stop.load() && fd >= 0) {
                pollfd entry{fd, POLLIN, 0};
                if (poll(&entry, 1, 50) > 0) {
                    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        break;
                    }
                    bytes += n;
                    Count(buffer, n);
                }
            }
        });
    }
    ~ImageReader() {
        stop = true;
        thread.join();
        if (fd >= 0) {
            close(fd);
        }
    }
    long long Bytes() const { return bytes.load(); }
    // Complete events so far (each ends with an empty line).
    long long Events() const { return events.load(); }

private:
    void Count(const char* data, ssize_t n) {
        for (ssize_t i = 0; i < n; ++i) {
            if (data[i] == '\n' && previous == '\n') {
                ++events;
            }
            previous = data[i];
        }
    }

    int fd = -1;
    char previous = 0;
    std::atomic<bool> stop{false};
    std::atomic<long long> bytes{0};
    std::atomic<long long> events{0};
    std::thread thread;
};

std::vector<double> GetLatencies(unsigned short port, int count) {
    std::vector<double> latencies;
    for (int i = 0; i < count; ++i) {
        const double ms = TimedGet(port, "/VLXapi/GetExposure", 5000ms);
        if (ms >= 0.0) {
            latencies.push_back(ms);
        }
        std::this_thread::sleep_for(2ms);
    }
    return latencies;
}

// The real server on the simulated rig, tracking with image transfer on: 400 GETs, then 400
// more while two raw-image streams are read.
void BM_GetLatencyWithImageStreams(benchmark::State& state) {
    vlxtest::VlxRestProcess server;
    if (!server.Start()) {
        state.SkipWithError("vlx-rest did not start");
        return;
    }
    server.Post("Start", "");
    std::this_thread::sleep_for(1s);
    for (auto _ : state) {
        const std::vector<double> quiet = GetLatencies(server.Port(), 400);
        std::vector<double> busy;
        long long imageBytes = 0;
        double imageEventsPerSecond = 0.0;
        {
            // Switched on only now: the tracker switches picture transfer off again when no
            // one has fetched pictures for 4 s.
            server.Post("EnableImageTransfer", "");
            ImageReader first(server.Port());
            ImageReader second(server.Port());
            std::this_thread::sleep_for(1s);
            const long long eventsBefore = first.Events() + second.Events();
            const auto start = Clock::now();
            busy = GetLatencies(server.Port(), 400);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            imageEventsPerSecond = static_cast<double>(first.Events() + second.Events() - eventsBefore) / 2.0 / seconds;
            imageBytes = first.Bytes() + second.Bytes();
        }
        const double quietMedian = Percentile(quiet, 0.5);
        const double busyMedian = Percentile(busy, 0.5);
        state.counters["median_ms_without_streams"] = quietMedian;
        state.counters["p90_ms_without_streams"] = Percentile(quiet, 0.9);
        state.counters["median_ms_with_2_image_streams"] = busyMedian;
        state.counters["p90_ms_with_2_image_streams"] = Percentile(busy, 0.9);
        state.counters["median_ratio"] = quietMedian > 0.0 ? busyMedian / quietMedian : 0.0;
        state.counters["p90_ratio"] =
            Percentile(quiet, 0.9) > 0.0 ? Percentile(busy, 0.9) / Percentile(quiet, 0.9) : 0.0;
        state.counters["image_MB_read"] = static_cast<double>(imageBytes) / 1e6;
        state.counters["image_events_per_s_per_stream"] = imageEventsPerSecond;
    }
    server.Post("Pause", "");
    server.Stop();
}
BENCHMARK(BM_GetLatencyWithImageStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double SteadySeconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Frame timestamps are whole microseconds: the key of a frame in the truth file and the events.
long long FrameKey(double seconds) { return std::llround(seconds * 1e6); }

// CPU seconds (user and system) the process has used so far; 0 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0.0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    // After the command: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::atof(field.c_str());
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Follows the rig's ground-truth file as the plug-in writes it (one flush per frame, when the
// tracker fetches the frame): the moment each frame's first row appears, on this clock.
class TruthWatcher {
public:
    explicit TruthWatcher(const std::string& path) {
        notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (notify >= 0 && file >= 0) {
            inotify_add_watch(notify, path.c_str(), IN_MODIFY);
        }
        thread = std::thread([this] { Run(); });
    }
    ~TruthWatcher() {
        stop = true;
        thread.join();
        if (file >= 0) {
            close(file);
        }
        if (notify >= 0) {
            close(notify);
        }
    }
    bool Ok() const { return notify >= 0 && file >= 0; }
    std::map<long long, double> Frames() const {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

private:
    void Run() {
        std::string pending;
        long long last = -1;
        char buffer[65536];
        while (!stop.load() && Ok()) {
            pollfd entry{notify, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) {
                continue;
            }
            while (read(notify, buffer, sizeof buffer) > 0) {
            }
            for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;) {
                pending.append(buffer, static_cast<std::size_t>(n));
            }
            // Taken after the reads, so that no row is stamped before it was written: a row
            // appended between an earlier stamp and the read would lower the offset that
            // Compare takes as the smallest, and so raise every latency of the run by the gap.
            const double now = SteadySeconds();
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                const char first = pending[start];
                if (first >= '0' && first <= '9') {
                    const long long key = FrameKey(std::atof(pending.c_str() + start));
                    if (key != last) {
                        last = key;
                        std::lock_guard<std::mutex> lock(mutex);
                        frames.emplace(key, now);
                    }
                }
            }
            pending.erase(0, start);
        }
    }

    int notify = -1;
    int file = -1;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::map<long long, double> frames;  // frame key -> first seen
    std::thread thread;
};

// Reads a tracker-data stream and notes when each frame's event first arrived (the stream
// repeats the newest event at every pass; a repeat is not an arrival).
class DataStreamClient {
public:
    explicit DataStreamClient(unsigned short port) {
        fd = ConnectLoopback(port);
        if (fd >= 0) {
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            SendText(fd, "GET /VLXapi/StartTrackerDataStream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        thread = std::thread([this] { Run(); });
    }
    ~DataStreamClient() {
        stop = true;
        thread.join();
        if (fd >= 0) {
            close(fd);
        }
    }
    std::map<long long, double> Arrivals() const {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals;
    }
    // The same frames when the kernel received their bytes into this client's socket: the
    // client thread's own wake-up on a loaded machine left out.
    std::map<long long, double> KernelArrivals() const {
        std::lock_guard<std::mutex> lock(mutex);
        return kernelArrivals;
    }

private:
    // Receives into `buffer`; `kernelSeconds` is the kernel's receive time of the newest bytes
    // on this clock (the read time when the kernel gave none).
    ssize_t Receive(char* buffer, std::size_t size, double& kernelSeconds) {
        iovec part{buffer, size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &message, 0);
        const double now = SteadySeconds();
        kernelSeconds = now;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); n > 0 && c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec received{};
                std::memcpy(&received, CMSG_DATA(c), sizeof received);
                // The stamp is on the wall clock: placed on the steady clock by their offset now.
                timespec wall{};
                clock_gettime(CLOCK_REALTIME, &wall);
                const double wallNow = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) * 1e-9;
                const double stamp = static_cast<double>(received.tv_sec) + static_cast<double>(received.tv_nsec) * 1e-9;
                kernelSeconds = std::min(now, SteadySeconds() - (wallNow - stamp));
            }
        }
        return n;
    }

    void Run() {
        std::string pending;
        bool headSeen = false;
        long long last = -1;
        char buffer[65536];
        const std::string key = "\"timestamp\":";
        while (!stop.load() && fd >= 0) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) {
                continue;
            }
            double kernelNow = 0.0;
            const ssize_t n = Receive(buffer, sizeof buffer, kernelNow);
            if (n <= 0) {
                break;
            }
            const double now = SteadySeconds();
            pending.append(buffer, static_cast<std::size_t>(n));
            if (!headSeen) {
                const std::size_t head = pending.find("\r\n\r\n");
                if (head == std::string::npos) {
                    continue;
                }
                pending.erase(0, head + 4);
                headSeen = true;
            }
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find("\n\n", start)) != std::string::npos; start = end + 2) {
                const std::size_t at = pending.rfind(key, end);
                if (at != std::string::npos && at > start) {
                    const long long frame = FrameKey(std::atof(pending.c_str() + at + key.size()));
                    if (frame != last) {
                        last = frame;
                        std::lock_guard<std::mutex> lock(mutex);
                        arrivals.emplace(frame, now);
                        kernelArrivals.emplace(frame, kernelNow);
                    }
                }
            }
            pending.erase(0, start);
        }
    }

    int fd = -1;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::map<long long, double> arrivals;        // frame key -> arrival
    std::map<long long, double> kernelArrivals;  // frame key -> its bytes received
    std::thread thread;
};

// The real server on a copy of a shipped scene at 120 fps, writing its ground truth.
class RigServer {
public:
    explicit RigServer(const std::string& scene)
        : truthPath((boost::filesystem::temp_directory_path() /
                     boost::filesystem::unique_path("vlx-truth-%%%%-%%%%.csv")).string()),
          server(scene, {{"<noise>", "<truthFile>" + truthPath + "</truthFile><noise>"}}) {}
    ~RigServer() {
        server.Stop();
        boost::system::error_code ignored;
        boost::filesystem::remove(truthPath, ignored);
    }
    // Started, at 120 fps, tracking; false when the server or the rig did not come up.
    bool StartTracking() {
        if (!server.Start()) {
            return false;
        }
        server.Post("SetFramerate", R"({"Framerate": 120})");
        return server.Post("Start", "").status == 200;
    }
    double CpuSeconds() const { return ProcessCpuSeconds(server.Pid()); }

    std::string truthPath;
    vlxtest::VlxRestProcess server;
};

// Cores the server used over `window`.
double ServerCores(const RigServer& rig, std::chrono::milliseconds window) {
    const double cpu = rig.CpuSeconds();
    const double start = SteadySeconds();
    std::this_thread::sleep_for(window);
    return (rig.CpuSeconds() - cpu) / (SteadySeconds() - start);
}

struct Delivery {
    std::vector<double> latenciesMs;
    std::vector<double> fetchMs;       // frame available -> its truth rows written (the fetch)
    std::vector<double> afterFetchMs;  // truth rows written -> event at the client
    std::vector<double> kernelMs;      // frame available -> its bytes in the client's socket
    std::size_t frames = 0;        // frames the rig made inside the window
    double leastDelivered = 0.0;   // the smallest share of those frames one stream delivered
};

// Frames the rig made between start and end (its clock), against each stream's arrivals. The
// rig's clock is placed on ours by the earliest appearance of a frame in the truth file after
// the frame's time: that bounds the offset from above by the smallest delay between a frame
// set becoming available and the tracker fetching it (tens of microseconds).
Delivery Compare(const TruthWatcher& truth, const std::vector<std::unique_ptr<DataStreamClient>>& clients,
                 double start, double end) {
    const std::map<long long, double> frames = truth.Frames();
    double offset = 1e300;
    for (const auto& frame : frames) {
        offset = std::min(offset, frame.second - static_cast<double>(frame.first) * 1e-6);
    }
    Delivery delivery;
    std::vector<long long> window;
    for (const auto& frame : frames) {
        if (frame.second >= start && frame.second <= end) {
            window.push_back(frame.first);
            delivery.fetchMs.push_back((frame.second - (static_cast<double>(frame.first) * 1e-6 + offset)) * 1e3);
        }
    }
    delivery.frames = window.size();
    delivery.leastDelivered = window.empty() ? 0.0 : 1.0;
    for (const auto& client : clients) {
        const std::map<long long, double> arrivals = client->Arrivals();
        const std::map<long long, double> kernelArrivals = client->KernelArrivals();
        std::size_t delivered = 0;
        for (const long long key : window) {
            const auto arrival = arrivals.find(key);
            if (arrival != arrivals.end()) {
                ++delivered;
                delivery.latenciesMs.push_back((arrival->second - (static_cast<double>(key) * 1e-6 + offset)) * 1e3);
                delivery.afterFetchMs.push_back((arrival->second - frames.at(key)) * 1e3);
                delivery.kernelMs.push_back((kernelArrivals.at(key) - (static_cast<double>(key) * 1e-6 + offset)) * 1e3);
            }
        }
        if (!window.empty()) {
            delivery.leastDelivered =
                std::min(delivery.leastDelivered, static_cast<double>(delivered) / static_cast<double>(window.size()));
        }
    }
    return delivery;
}

// Frame -> event bytes at the client, default scene at 120 fps, state.range(0) data streams.
void BM_FrameToClientLatency(benchmark::State& state) {
    RigServer rig("sim.xml");
    if (!rig.server.Start()) {
        state.SkipWithError("vlx-rest did not start");
        return;
    }
    rig.server.Post("SetFramerate", R"({"Framerate": 120})");
    std::this_thread::sleep_for(1s);
    const double pausedCores = ServerCores(rig, 6s);
    rig.server.Post("Start", "");
    std::this_thread::sleep_for(1s);
    const double trackingCores = ServerCores(rig, 6s);
    TruthWatcher truth(rig.truthPath);
    if (!truth.Ok()) {
        state.SkipWithError("the truth file cannot be followed");
        return;
    }
    Delivery delivery;
    double streamingCores = 0.0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<DataStreamClient>> clients;
        for (int i = 0; i < state.range(0); ++i) {
            clients.push_back(std::make_unique<DataStreamClient>(rig.server.Port()));
        }
        std::this_thread::sleep_for(1s);
        const double start = SteadySeconds();
        streamingCores = ServerCores(rig, 10s);
        const double end = SteadySeconds();
        std::this_thread::sleep_for(200ms);
        delivery = Compare(truth, clients, start, end);
    }
    rig.server.Post("Pause", "");
    state.counters["frames"] = static_cast<double>(delivery.frames);
    state.counters["least_share_delivered"] = delivery.leastDelivered;
    state.counters["median_ms"] = Percentile(delivery.latenciesMs, 0.5);
    state.counters["p99_ms"] = Percentile(delivery.latenciesMs, 0.99);
    state.counters["socket_median_ms"] = Percentile(delivery.kernelMs, 0.5);
    state.counters["socket_p99_ms"] = Percentile(delivery.kernelMs, 0.99);
    state.counters["fetch_median_ms"] = Percentile(delivery.fetchMs, 0.5);
    state.counters["fetch_p99_ms"] = Percentile(delivery.fetchMs, 0.99);
    state.counters["after_fetch_median_ms"] = Percentile(delivery.afterFetchMs, 0.5);
    state.counters["after_fetch_p99_ms"] = Percentile(delivery.afterFetchMs, 0.99);
    state.counters["cores_paused"] = pausedCores;
    state.counters["cores_tracking"] = trackingCores;
    state.counters["cores_tracking_and_streams"] = streamingCores;
}
BENCHMARK(BM_FrameToClientLatency)->Arg(1)->Arg(14)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The hard scene at 120 fps with 14 data streams and 2 raw-image streams (image transfer on).
void BM_HardSceneDelivery(benchmark::State& state) {
    RigServer rig("sim-hard.xml");
    if (!rig.StartTracking()) {
        state.SkipWithError("vlx-rest did not start");
        return;
    }
    rig.server.Post("EnableImageTransfer", "");
    std::this_thread::sleep_for(1s);
    TruthWatcher truth(rig.truthPath);
    Delivery delivery;
    double cores = 0.0;
    double imageEventsPerSecond = 0.0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<DataStreamClient>> clients;
        for (int i = 0; i < 12; ++i) {
            clients.push_back(std::make_unique<DataStreamClient>(rig.server.Port()));
        }
        ImageReader first(rig.server.Port());
        ImageReader second(rig.server.Port());
        std::this_thread::sleep_for(1500ms);
        const long long events = first.Events() + second.Events();
        const double start = SteadySeconds();
        cores = ServerCores(rig, 10s);
        const double end = SteadySeconds();
        imageEventsPerSecond = static_cast<double>(first.Events() + second.Events() - events) / (end - start) / 2.0;
        std::this_thread::sleep_for(200ms);
        delivery = Compare(truth, clients, start, end);
    }
    rig.server.Post("Pause", "");
    state.counters["frames"] = static_cast<double>(delivery.frames);
    state.counters["least_share_delivered"] = delivery.leastDelivered;
    state.counters["median_ms"] = Percentile(delivery.latenciesMs, 0.5);
    state.counters["p99_ms"] = Percentile(delivery.latenciesMs, 0.99);
    state.counters["socket_median_ms"] = Percentile(delivery.kernelMs, 0.5);
    state.counters["socket_p99_ms"] = Percentile(delivery.kernelMs, 0.99);
    state.counters["image_events_per_s_per_stream"] = imageEventsPerSecond;
    state.counters["cores"] = cores;
}
BENCHMARK(BM_HardSceneDelivery)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What two raw-image streams cost the server, default scene at 120 fps: its CPU tracking with
// image transfer off and no image stream, against image transfer on and two streams read.
void BM_TwoImageStreamsCpu(benchmark::State& state) {
    RigServer rig("sim.xml");
    if (!rig.StartTracking()) {
        state.SkipWithError("vlx-rest did not start");
        return;
    }
    std::this_thread::sleep_for(1s);
    double without = 0.0;
    double with = 0.0;
    double eventsPerSecond = 0.0;
    for (auto _ : state) {
        without = ServerCores(rig, 5s);
        rig.server.Post("EnableImageTransfer", "");
        ImageReader first(rig.server.Port());
        ImageReader second(rig.server.Port());
        std::this_thread::sleep_for(1500ms);
        const long long events = first.Events() + second.Events();
        const double start = SteadySeconds();
        with = ServerCores(rig, 10s);
        eventsPerSecond = static_cast<double>(first.Events() + second.Events() - events) / (SteadySeconds() - start) / 2.0;
    }
    rig.server.Post("Pause", "");
    state.counters["cores_without_image_streams"] = without;
    state.counters["cores_with_2_image_streams"] = with;
    state.counters["cores_for_2_image_streams"] = with - without;
    state.counters["image_events_per_s_per_stream"] = eventsPerSecond;
}
BENCHMARK(BM_TwoImageStreamsCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Launch -> first answer (GetVersionInfo) of the real server on the simulated rig, four
// 1280 x 1024 cameras, each start on a data folder of its own as a first start is (the
// cameras' undistortion maps built at start-up); asked every 2 ms.
void BM_StartUpToFirstAnswer(benchmark::State& state) {
    std::vector<double> seconds;
    for (auto _ : state) {
        for (int run = 0; run < 5; ++run) {
            vlxtest::VlxRestProcess server("sim.xml");
            server.SetStartPoll(2ms);
            const auto start = Clock::now();
            if (!server.Start()) {
                state.SkipWithError("vlx-rest did not start");
                return;
            }
            seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            server.Stop();
        }
    }
    state.counters["starts"] = static_cast<double>(seconds.size());
    state.counters["median_s"] = Percentile(seconds, 0.5);
    state.counters["max_s"] = Percentile(seconds, 1.0);
}
BENCHMARK(BM_StartUpToFirstAnswer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Runs a program (searched on PATH) to its end; its standard output, empty when it could not run.
std::string RunCapture(std::vector<std::string> arguments) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return output;
}

std::string FindProgram(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// nginx on a free loopback port serving one file from a folder of its own, until destroyed.
class Nginx {
public:
    Nginx(const std::string& program, const std::string& body) {
        folder = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-nginx-%%%%-%%%%")).string();
        boost::filesystem::create_directories(folder + "/root");
        boost::filesystem::create_directories(folder + "/tmp");
        boost::filesystem::permissions(folder, boost::filesystem::perms(0755));
        std::ofstream(folder + "/root/reply.json", std::ios::binary) << body;
        {
            const int probe = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
            getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
            port = ntohs(address.sin_port);
            close(probe);
        }
        std::ofstream(folder + "/nginx.conf")
            << "daemon off;\nworker_processes auto;\npid " << folder << "/nginx.pid;\nerror_log " << folder
            << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << folder << "/tmp;\n  proxy_temp_path " << folder << "/tmp;\n"
            << "  fastcgi_temp_path " << folder << "/tmp;\n  uwsgi_temp_path " << folder << "/tmp;\n"
            << "  scgi_temp_path " << folder << "/tmp;\n  server {\n    listen 127.0.0.1:" << port << ";\n"
            << "    root " << folder << "/root;\n    location / { default_type application/json; }\n  }\n}\n";
        pid = fork();
        if (pid == 0) {
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execl(program.c_str(), program.c_str(), "-p", folder.c_str(), "-e", (folder + "/error.log").c_str(), "-c",
                  (folder + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto until = Clock::now() + 5s;
        while (Clock::now() < until && TimedGet(port, "/reply.json", 500ms) < 0.0) std::this_thread::sleep_for(20ms);
        ready = TimedGet(port, "/reply.json", 500ms) >= 0.0;
    }
    ~Nginx() {
        if (pid > 0) {
            kill(pid, SIGQUIT);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }
    bool ready = false;
    unsigned short port = 0;

private:
    std::string folder;
    pid_t pid = -1;
};

// Requests per second wrk measured, or 0 when it did not run.
double WrkRequestsPerSecond(const std::string& wrk, unsigned short port, const std::string& target, int connections,
                            const std::string& connection) {
    const std::string output = RunCapture({wrk, "-t", std::to_string(std::min(connections, 4)), "-c", std::to_string(connections),
                                           "-d", "3s", "-H", "Connection: " + connection,
                                           "http://127.0.0.1:" + std::to_string(port) + target});
    const std::size_t at = output.find("Requests/sec:");
    const bool errors = output.find("Non-2xx") != std::string::npos;
    return at == std::string::npos || errors ? 0.0 : std::atof(output.c_str() + at + 13);
}

// Requests per second of `connections` clients that each open a connection, send one GET with
// "Connection: close", read the reply up to the server's close and start over, for `window`;
// 0 when a reply was not 200. wrk takes a reply that ends with the close (no length) for a
// read error and opens a second connection for it, so each such request costs it, and the
// server, two connections; these clients treat every server alike.
double ClosingRequestsPerSecond(unsigned short port, const std::string& target, int connections,
                                std::chrono::milliseconds window) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::atomic<long long> answered{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    const auto until = start + window;
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&] {
            char buffer[4096];
            while (Clock::now() < until && !failed.load()) {
                const int fd = ConnectLoopback(port);
                if (fd < 0 || !SendText(fd, request)) {
                    failed = true;
                    if (fd >= 0) close(fd);
                    break;
                }
                std::string head;
                ssize_t n = 0;
                while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
                    if (head.size() < 12) head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 12)));
                }
                close(fd);
                if (n < 0 || head.compare(0, 12, "HTTP/1.1 200") != 0) {
                    failed = true;
                    break;
                }
                ++answered;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return failed.load() ? 0.0 : static_cast<double>(answered.load()) / seconds;
}

// GET /VLXapi/GetExposure on the server tracking the default scene at 120 fps, against nginx
// serving the same reply body as a file; wrk with state.range(0) connections.
void BM_GetAgainstNginx(benchmark::State& state) {
    const std::string wrk = FindProgram({"/usr/bin/wrk", "/usr/local/bin/wrk"});
    const std::string nginxProgram = FindProgram({"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"});
    if (wrk.empty() || nginxProgram.empty()) {
        state.SkipWithError("wrk or nginx is not installed (scripts/install-deps --test)");
        return;
    }
    RigServer rig("sim.xml");
    if (!rig.StartTracking()) {
        state.SkipWithError("vlx-rest did not start");
        return;
    }
    const std::string body = rig.server.Get("GetExposure").body;
    Nginx nginx(nginxProgram, body);
    if (!nginx.ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const int connections = static_cast<int>(state.range(0));
    // Three runs of 3 s each, the two servers taking turns, so that a change in the shared
    // machine's load falls on both; the medians are compared.
    std::vector<double> ours, theirs, oursClosing, theirsClosing, oursReadToClose, theirsReadToClose;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            ours.push_back(WrkRequestsPerSecond(wrk, rig.server.Port(), "/VLXapi/GetExposure", connections, "keep-alive"));
            theirs.push_back(WrkRequestsPerSecond(wrk, nginx.port, "/reply.json", connections, "keep-alive"));
            oursClosing.push_back(WrkRequestsPerSecond(wrk, rig.server.Port(), "/VLXapi/GetExposure", connections, "close"));
            theirsClosing.push_back(WrkRequestsPerSecond(wrk, nginx.port, "/reply.json", connections, "close"));
            oursReadToClose.push_back(ClosingRequestsPerSecond(rig.server.Port(), "/VLXapi/GetExposure", connections, 3s));
            theirsReadToClose.push_back(ClosingRequestsPerSecond(nginx.port, "/reply.json", connections, 3s));
        }
    }
    rig.server.Post("Pause", "");
    state.counters["connections"] = connections;
    state.counters["reply_body_bytes"] = static_cast<double>(body.size());
    const auto ratio = [](double a, double b) { return b > 0.0 ? a / b : 0.0; };
    state.counters["vlx_keepalive_rps"] = Percentile(ours, 0.5);
    state.counters["nginx_keepalive_rps"] = Percentile(theirs, 0.5);
    state.counters["ratio_keepalive"] = ratio(Percentile(ours, 0.5), Percentile(theirs, 0.5));
    state.counters["vlx_new_connection_rps"] = Percentile(oursClosing, 0.5);
    state.counters["nginx_new_connection_rps"] = Percentile(theirsClosing, 0.5);
    state.counters["ratio_new_connection"] = ratio(Percentile(oursClosing, 0.5), Percentile(theirsClosing, 0.5));
    state.counters["vlx_read_to_close_rps"] = Percentile(oursReadToClose, 0.5);
    state.counters["nginx_read_to_close_rps"] = Percentile(theirsReadToClose, 0.5);
    state.counters["ratio_read_to_close"] =
        ratio(Percentile(oursReadToClose, 0.5), Percentile(theirsReadToClose, 0.5));
}
BENCHMARK(BM_GetAgainstNginx)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
