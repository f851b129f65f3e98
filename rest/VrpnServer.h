#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rest/FrameSink.h"
#include "rest/NetSocket.h"
#include "rest/VrpnSession.h"

namespace Kestrix {

// A VRPN tracker server: one device per recognised target, named by its output name, sensor
// 0, "vrpn_Tracker Pos_Quat" reports stamped with the measurement's wall-clock time. Listens
// on TCP and UDP on one port: clients connect by TCP, or ask by a UDP datagram to be called
// back, which is done only to the address the datagram came from. Its own thread serves the
// sockets; Publish (from the relay thread) queues the reports and sends what the sockets take
// at once. Thread-safe. Lock order: the relay's sinkLock -> sessionLock.
class VrpnServer : public FrameSink {
public:
    struct Options {
        std::uint32_t address = 0;  // host byte order; 0 = every interface
        std::uint16_t port = 3883;  // 0 picks a free port (the same for TCP and UDP)
        int maxClients = 64;
    };

    VrpnServer() = default;
    ~VrpnServer() override;
    VrpnServer(const VrpnServer&) = delete;
    VrpnServer& operator=(const VrpnServer&) = delete;

    // Binds both sockets and starts serving; false with `error` set when a socket cannot be
    // bound (nothing is left running then).
    bool Start(const Options& options, std::string& error);
    // Closes every session and both sockets; returns when the thread has ended.
    void Stop();
    bool Running() const { return running.load(); }
    std::uint16_t Port() const { return boundPort.load(); }
    // Sets the client limit for new clients; clients beyond a lowered limit stay.
    void SetMaxClients(int limit) { maxClients.store(limit); }

    // FrameSink: the relay thread.
    void Publish(const OutputFrame& frame) override;

    struct Counts {
        std::size_t clients = 0;        // sessions streaming
        std::uint64_t framesSkipped = 0;  // frames lost to slow clients, summed over clients
        std::uint64_t refusedRequests = 0;
    };
    Counts GetCounts() const;

private:
    void Run();
    void AcceptClients(double now);
    void ReadRequests(double now);
    void Refuse(const Ipv4Endpoint& from, const std::string& why);
    std::size_t LiveSessions() const;
    void Wake();

    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<std::uint16_t> boundPort{0};
    std::atomic<int> maxClients{64};
    std::atomic<std::uint64_t> refused{0};

    NetSocket listener;    // network thread only, while running
    NetSocket requests;    // network thread only, while running
    NetSocket wakeReader;  // network thread only, while running
    NetSocket wakeWriter;  // written under sessionLock

    mutable std::mutex sessionLock;  // guards sessions, devices, reports, skippedByClosed
    // Only the network thread adds and removes sessions, so it may poll their sockets unlocked.
    std::vector<std::unique_ptr<VrpnSession>> sessions;
    VrpnDevices devices;
    std::string reports;  // the frame being published, encoded once for every session
    std::uint64_t skippedByClosed = 0;

    double lastRefusalLog = -1.0;  // network thread only
    std::uint64_t refusalsNotLogged = 0;
    std::thread worker;
};

}  // namespace Kestrix
