// The HTTP server under hostile or heavy clients, on loopback, each run bounded in time:
// - probe GETs while 500 slowloris connections are held (one header line every 5 s, reopened
//   when the server closes them): the share answered within 2 s;
// - GET latency on the real server and simulated rig, without and with two raw-image streams.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    bool ok = SendText(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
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

private:
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<long long> bytes{0};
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
    server.Post("EnableImageTransfer", "");
    std::this_thread::sleep_for(1s);
    for (auto _ : state) {
        const std::vector<double> quiet = GetLatencies(server.Port(), 400);
        std::vector<double> busy;
        long long imageBytes = 0;
        {
            ImageReader first(server.Port());
            ImageReader second(server.Port());
            std::this_thread::sleep_for(1s);
            busy = GetLatencies(server.Port(), 400);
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
    }
    server.Post("Pause", "");
    server.Stop();
}
BENCHMARK(BM_GetLatencyWithImageStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
