/*
 * Serves tracker reports to network clients from two threads that meet under sessionLock. Start
 * binds the sockets and launches Run, which polls them, lets the sessions read, write and time
 * out, sweeps out the closed ones, then takes in new clients by TCP accept or UDP request.
 * Publish, on its caller's thread, encodes a frame once, hands it to the sessions and sends what
 * it can; Wake pulls Run out of its wait to deal with the rest. Stop ends the thread before
 * clearing the sessions and sockets.
 */
#include "rest/VrpnServer.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

#include "rest/OutputFrame.h"
#include "rest/VrpnProtocol.h"

namespace Kestrix {

namespace {

double MonotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

VrpnServer::~VrpnServer()
{
    Stop();
}

// Builds the sockets as locals and moves them into the members once all of them are ready, so a
// failed bind leaves the server stopped, as the first Stop made it.
bool VrpnServer::Start(const Options& options, std::string& error)
{
    Stop();
    NetSocket tcp;
    NetSocket udp;
    // With port 0 the free TCP port found may be taken for UDP: try a few.
    for (int attempt = 0; attempt < 20 && !udp.Valid(); ++attempt) {
        tcp = NetSocket::ListenTcp({options.address, options.port}, 64, error);
        if (!tcp.Valid())
            return false;
        udp = NetSocket::BindUdp({options.address, tcp.LocalEndpoint().port}, error);
        // A fixed port would be the same on the next attempt, so its failure is final; with port 0
        // the next round asks for another free port.
        if (!udp.Valid() && options.port != 0)
            return false;
    }
    if (!udp.Valid())
        return false;
    NetSocket reader;
    NetSocket writer;
    if (!NetSocket::WakePair(reader, writer)) {
        error = "no wake-up socket pair";
        return false;
    }
    error.clear();
    {
        std::lock_guard<std::mutex> guard(sessionLock);
        boundPort.store(tcp.LocalEndpoint().port);
        listener = std::move(tcp);
        requests = std::move(udp);
        wakeReader = std::move(reader);
        wakeWriter = std::move(writer);
        maxClients.store(options.maxClients);
        // Set before the thread exists: Run would leave at once if it found stopping still true
        // from the last Stop.
        stopping.store(false);
        running.store(true);
    }
    worker = std::thread([this] { Run(); });
    return true;
}

// Does nothing unless a thread was started and not yet joined. devices is kept, so a name has the
// same id after a restart.
void VrpnServer::Stop()
{
    if (!worker.joinable())
        return;
    {
        // The lock covers wakeWriter, which Publish also uses, and must be released before the
        // join: Run takes it on each pass, so joining while holding it could deadlock.
        std::lock_guard<std::mutex> guard(sessionLock);
        stopping.store(true);
        Wake();
    }
    worker.join();
    std::lock_guard<std::mutex> guard(sessionLock);
    for (auto& session : sessions)
        session->Close("the server stopped");
    sessions.clear();
    listener.Close();
    requests.Close();
    wakeReader.Close();
    wakeWriter.Close();
    running.store(false);
    boundPort.store(0);
}

void VrpnServer::Wake()
{
    const char byte = 1;
    wakeWriter.Send(&byte, 1);
}

// The caller holds sessionLock. Closed sessions stay in the list until Run sweeps them, so they
// are left out here and do not use up a client's place.
std::size_t VrpnServer::LiveSessions() const
{
    return static_cast<std::size_t>(std::count_if(sessions.begin(), sessions.end(), [](const auto& s) {
        return s->GetState() != VrpnSession::State::Closed;
    }));
}

void VrpnServer::Publish(const OutputFrame& frame)
{
    std::lock_guard<std::mutex> guard(sessionLock);
    if (!running.load() || stopping.load())
        return;
    reports.clear();
    std::size_t count = 0;
    const Vrpn::Timestamp time = Vrpn::ToTimestamp(frame.wallSeconds);
    for (std::size_t i = 0; i < frame.targetCount; ++i) {
        const OutputTarget& target = frame.targets[i];
        // Ids follow the order of first appearance and equal the index in devices.names: with two
        // names known, a new one gets id 2. An id is not given back when its target disappears
        // from later frames.
        auto found = devices.ids.find(target.outputName);
        if (found == devices.ids.end()) {
            if (devices.names.size() > static_cast<std::size_t>(Vrpn::kMaxId))
                continue;  // VRPN ids end at 1999; further targets are not served
            const auto id = static_cast<std::int32_t>(devices.names.size());
            devices.names.push_back(target.outputName);
            found = devices.ids.emplace(target.outputName, id).first;
            // Described before its first report, which the same queue carries after this.
            for (auto& session : sessions)
                session->Describe(id, target.outputName);
        }
        // Sequence numbers are set per session.
        Vrpn::AppendPosQuat(reports, time, found->second, VrpnSession::kPosQuatId, 0, 0, target.position.data(),
                            target.quaternion.data());
        ++count;
    }
    bool wake = false;
    for (auto& session : sessions) {
        session->QueueReports(reports, count);
        session->Flush();
        // The network thread then watches the socket for room, or drops a closed session.
        wake = wake || session->Pending() > 0 || session->GetState() == VrpnSession::State::Closed;
    }
    if (wake)
        Wake();
}

// A skipped frame is counted once: through its session while that is in the list, and through
// skippedByClosed after Run erases it under the same lock. With 5 there and listed sessions at 2
// and 0, the sum is 7.
VrpnServer::Counts VrpnServer::GetCounts() const
{
    std::lock_guard<std::mutex> guard(sessionLock);
    Counts counts;
    counts.framesSkipped = skippedByClosed;
    for (const auto& session : sessions) {
        if (session->GetState() == VrpnSession::State::Streaming)
            ++counts.clients;
        counts.framesSkipped += session->SkippedFrames();
    }
    counts.refusedRequests = refused.load();
    return counts;
}

void VrpnServer::Run()
{
    std::vector<NetSocket::PollItem> items;
    while (!stopping.load()) {
        std::size_t polled = 0;
        {
            std::lock_guard<std::mutex> guard(sessionLock);
            // Slots 0 to 2 are fixed and session i sits at 3 + i. The pairing still holds after
            // the unlocked wait, because no other thread changes the list while this one runs.
            items.assign(3 + sessions.size(), NetSocket::PollItem());
            items[0].socket = &wakeReader;
            items[1].socket = &listener;
            items[2].socket = &requests;
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                items[3 + i].socket = &sessions[i]->Socket();
                items[3 + i].wantWrite = sessions[i]->WantsWrite();
            }
            polled = sessions.size();
        }
        if (!NetSocket::Poll(items, 250)) {
            std::cerr << "VRPN: waiting for the sockets failed; the server stops" << std::endl;
            break;
        }
        const double now = MonotonicSeconds();
        if (items[0].readable) {
            char drain[64];
            // Emptied completely, or the leftover bytes would make the next Poll return at once.
            // Several wake-ups thus merge into one pass.
            while (wakeReader.Receive(drain, sizeof drain) > 0) {
            }
        }
        {
            std::lock_guard<std::mutex> guard(sessionLock);
            for (std::size_t i = 0; i < polled; ++i) {
                VrpnSession& session = *sessions[i];
                const NetSocket::PollItem& item = items[3 + i];
                // A connect that fails may be reported as failed without being writable;
                // OnWritable then fetches the reason through FinishConnect.
                if (item.writable || (item.failed && session.GetState() == VrpnSession::State::Connecting))
                    session.OnWritable(now);
                if (item.readable || item.failed)
                    session.OnReadable(devices);
                session.CheckDeadline(now);
            }
            for (auto it = sessions.begin(); it != sessions.end();) {
                VrpnSession& session = **it;
                if (session.GetState() != VrpnSession::State::Closed) {
                    ++it;
                    continue;
                }
                std::cout << "VRPN: client " << session.Peer().ToString() << " left: " << session.CloseReason()
                          << std::endl;
                skippedByClosed += session.SkippedFrames();
                it = sessions.erase(it);
            }
        }
        // Runs outside the block above because AcceptClients and ReadRequests lock sessionLock
        // themselves, and std::mutex is not recursive.
        if (items[1].readable)
            AcceptClients(now);
        if (items[2].readable)
            ReadRequests(now);
    }
}

void VrpnServer::AcceptClients(double now)
{
    for (int i = 0; i < 64; ++i) {
        Ipv4Endpoint peer;
        NetSocket socket = listener.Accept(peer);
        if (!socket.Valid())
            return;
        std::lock_guard<std::mutex> guard(sessionLock);
        // A negative limit counts as 0: cast directly, -1 would become the largest size_t and lift
        // the limit.
        if (LiveSessions() >= static_cast<std::size_t>(std::max(0, maxClients.load()))) {
            std::cout << "VRPN: client " << peer.ToString() << " refused: the limit of " << maxClients.load()
                      << " clients is reached" << std::endl;
            continue;  // closed as `socket` goes
        }
        sessions.push_back(std::make_unique<VrpnSession>(std::move(socket), peer, false, Ipv4Endpoint(), now));
        std::cout << "VRPN: client " << peer.ToString() << " connected" << std::endl;
    }
}

void VrpnServer::ReadRequests(double now)
{
    char buffer[512];
    for (int i = 0; i < 64; ++i) {
        Ipv4Endpoint from;
        const long n = requests.ReceiveFrom(buffer, sizeof buffer, from);
        if (n < 0)
            return;
        const auto size = static_cast<std::size_t>(n);
        std::string host;
        std::uint16_t port = 0;
        std::string why;
        if (size > sizeof buffer) {
            Refuse(from, "longer than " + std::to_string(Vrpn::kMaxRequestLength) + " bytes");
            continue;
        }
        if (!Vrpn::ParseConnectionRequest(buffer, size, host, port, why)) {
            Refuse(from, why);
            continue;
        }
        // Calling back anywhere else would let anyone aim our connections at a third host.
        std::uint32_t address = 0;
        if (!NetSocket::ParseIpv4(host, address) || address != from.address) {
            Refuse(from, "it names " + host + ", not the address it came from");
            continue;
        }
        const Ipv4Endpoint target{address, port};
        std::lock_guard<std::mutex> guard(sessionLock);
        // The client repeats its request until called: one more may come before it accepts.
        const bool known = std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) {
            // Accepted sessions hold an empty callback endpoint, so a client that connected by
            // itself does not match here.
            return s->GetState() != VrpnSession::State::Closed && s->Callback() == target;
        });
        if (known)
            continue;
        if (LiveSessions() >= static_cast<std::size_t>(std::max(0, maxClients.load()))) {
            Refuse(from, "the limit of " + std::to_string(maxClients.load()) + " clients is reached");
            continue;
        }
        std::string error;
        NetSocket socket = NetSocket::ConnectTcp(target, error);
        if (!socket.Valid()) {
            std::cout << "VRPN: call-back to " << target.ToString() << " failed: " << error << std::endl;
            continue;
        }
        sessions.push_back(std::make_unique<VrpnSession>(std::move(socket), target, true, target, now));
        std::cout << "VRPN: calling back " << target.ToString() << " as asked by " << from.ToString() << std::endl;
    }
}

// Called both with and without sessionLock held, so it must not lock it. A refusal is added to
// refused whether or not it is printed.
void VrpnServer::Refuse(const Ipv4Endpoint& from, const std::string& why)
{
    refused.fetch_add(1);
    // At most one line a second, so a flood of datagrams cannot flood the console.
    const double now = MonotonicSeconds();
    // Refusals at 10.0, 10.2, 10.7 and 11.1 s print the first and the last, which adds "2 more"; a
    // negative lastRefusalLog means none was printed yet.
    if (lastRefusalLog >= 0.0 && now - lastRefusalLog < 1.0) {
        ++refusalsNotLogged;
        return;
    }
    std::cout << "VRPN: refused a connection request from " << from.ToString() << ": " << why;
    if (refusalsNotLogged > 0)
        std::cout << " (and " << refusalsNotLogged << " more since the last such line)";
    std::cout << std::endl;
    lastRefusalLog = now;
    refusalsNotLogged = 0;
}

}  // namespace Kestrix
