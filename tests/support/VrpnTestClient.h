#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A VRPN 07.38 tracker client for the tests, written from the wire fact sheet alone (it shares
// no code with the server): it connects the way the standard client does — by a UDP request
// and the server's call-back, or by direct TCP — exchanges cookies and descriptions, pings each
// of its devices until that device answers, collects every Pos_Quat report and checks the
// framing of everything the server sends. After a lost connection it connects again by itself
// (unless told not to), like the standard client. Thread-safe; one thread of its own.
namespace vlxtest {

struct VrpnReport {
    std::string device;  // the server's sender name
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
    std::int32_t sensor = 0;
    double position[3] = {};
    double quaternion[4] = {};  // x, y, z, w
    int session = 0;            // 1 for the first connection, 2 after one reconnect, ...

    double Time() const { return seconds + microseconds * 1e-6; }
};

class VrpnTestClient {
public:
    enum class Path { UdpRequest, Tcp };

    // `devices`: the device names this client's trackers use, pinged as the standard client
    // does. The server is at 127.0.0.1:port.
    VrpnTestClient(std::uint16_t port, Path path, std::vector<std::string> devices, bool reconnect = true);
    ~VrpnTestClient();
    VrpnTestClient(const VrpnTestClient&) = delete;
    VrpnTestClient& operator=(const VrpnTestClient&) = delete;

    // Waits until `count` sessions have finished their handshake (cookie and the server's
    // type descriptions); false after the deadline.
    bool WaitForSessions(int count, std::chrono::milliseconds deadline);
    // Waits until pred(reports) holds; false after the deadline.
    bool WaitFor(const std::function<bool(const std::vector<VrpnReport>&)>& pred,
                 std::chrono::milliseconds deadline);
    // Waits until every device of the client got a pong in the current session.
    bool WaitForPongs(std::chrono::milliseconds deadline);

    std::vector<VrpnReport> Reports() const;
    // Per device of the client: whether it got a pong in the current session.
    std::map<std::string, bool> Pongs() const;
    // The sender names the server described in the current session.
    std::vector<std::string> ServerSenders() const;
    // Faults in what the server sent (framing, sizes, undescribed ids, ...); empty when none.
    std::vector<std::string> Faults() const;
    int Sessions() const;
    bool Connected() const;

    // Drops the connection at once, as a killed process does (a reset, no goodbye), and does
    // not connect again.
    void Kill();
    // Stops reading from the socket while staying connected (a stalled client).
    void Stall();

private:
    void Run();
    bool Connect(int& fd);
    bool Handshake(int fd);
    void Serve(int fd);
    bool HandleMessage(int fd, std::int32_t sender, std::int32_t type, const std::string& payload,
                       std::uint32_t seconds, std::uint32_t microseconds);
    void SendMessage(int fd, std::int32_t sender, std::int32_t type, const std::string& payload);
    void Fault(const std::string& what);

    const std::uint16_t port;
    const Path path;
    const std::vector<std::string> devices;
    const bool reconnect;

    std::atomic<bool> stopping{false};
    std::atomic<bool> stalled{false};
    std::atomic<int> killFd{-1};

    mutable std::mutex lock;  // guards everything below
    std::condition_variable changed;
    std::vector<VrpnReport> reports;
    std::vector<std::string> faults;
    std::map<std::int32_t, std::string> senders;  // the server's sender ids -> names
    std::map<std::int32_t, std::string> types;    // the server's type ids -> names
    std::map<std::string, bool> ponged;           // our device name -> pong seen this session
    int sessions = 0;
    bool connected = false;
    std::uint32_t sequence = 0;

    std::thread worker;
};

}  // namespace vlxtest
