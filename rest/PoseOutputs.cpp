/*
 * Switches the VRPN server and the OSC sender on, off or over to new settings at run time. Apply
 * passes the wanted settings to ApplyOsc and then to ApplyVrpn, and each records in the shared
 * settings what it has accepted; Change also saves them. Attach and Detach connect the relay to a
 * tracker, and the outputs join the relay as sinks. The relay is given plain pointers, so an
 * output has to leave it before it is stopped or destroyed.
 */
#include "rest/PoseOutputs.h"

#include <exception>
#include <iostream>
#include <vector>

#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/IPAddress.h>

#include "service/TrackerInterface.h"

namespace Kestrix {

namespace {

std::mutex currentLock;  // guards current
std::shared_ptr<PoseOutputs> current;

// A destination's host as an IPv4 address: numeric text as it stands, "localhost" without a
// look-up, any other name through the resolver (once, here, never per frame).
bool ResolveHost(const std::string& host, std::uint32_t& address, std::string& why)
{
    if (NetSocket::ParseIpv4(host, address))
        return true;
    if (host == "localhost") {
        address = 0x7f000001;
        return true;
    }
    try {
        const Poco::Net::HostEntry entry = Poco::Net::DNS::hostByName(host);
        // The first IPv4 address the resolver lists is taken; IPv6 entries are passed over.
        for (const Poco::Net::IPAddress& ip : entry.addresses()) {
            if (ip.family() == Poco::Net::IPAddress::IPv4 && NetSocket::ParseIpv4(ip.toString(), address))
                return true;
        }
        why = "the OSC destination host " + host + " has no IPv4 address";
    } catch (const std::exception& e) {
        why = "the OSC destination host " + host + " cannot be resolved (" + e.what() + ")";
    }
    return false;
}

}  // namespace

PoseOutputs::PoseOutputs(std::function<bool(const OutputSettings&)> persistIn) : persist(std::move(persistIn)) {}

PoseOutputs::~PoseOutputs()
{
    // Detach comes before the guard because it locks outputsLock itself, and the mutex is not
    // recursive. It also unregisters the relay from the tracker before the sinks are taken away.
    Detach();
    std::lock_guard<std::mutex> guard(outputsLock);
    relay.RemoveSink(&osc);
    if (vrpn) {
        relay.RemoveSink(vrpn.get());
        vrpn->Stop();
    }
}

std::shared_ptr<PoseOutputs> PoseOutputs::Current()
{
    std::lock_guard<std::mutex> guard(currentLock);
    // The caller gets its own share, so the object outlives a SetCurrent that replaces it in the
    // meantime.
    return current;
}

void PoseOutputs::SetCurrent(std::shared_ptr<PoseOutputs> outputs)
{
    std::lock_guard<std::mutex> guard(currentLock);
    current = std::move(outputs);
}

void PoseOutputs::Attach(const std::shared_ptr<TrackerInterface>& trackerIn)
{
    // The relay listens to one tracker at a time. If AddTrackerListener throws, the former tracker
    // is already detached and none is stored.
    Detach();
    trackerIn->AddTrackerListener(&relay);
    std::lock_guard<std::mutex> guard(outputsLock);
    tracker = trackerIn;
}

void PoseOutputs::Detach()
{
    std::shared_ptr<TrackerInterface> attached;
    {
        std::lock_guard<std::mutex> guard(outputsLock);
        // The pointer is taken out under the lock, but the tracker is called after the lock is
        // released, which keeps the tracker's locks apart from outputsLock. A second Detach finds
        // null and returns.
        attached.swap(tracker);
    }
    if (!attached)
        return;
    try {
        attached->RemoveTrackerListener(&relay);
    } catch (const std::exception& e) {
        // A tracker already shut down delivers nothing more either.
        std::cerr << "Pose outputs: " << e.what() << std::endl;
    }
}

std::string PoseOutputs::Apply(const OutputSettings& wanted)
{
    std::lock_guard<std::mutex> guard(outputsLock);
    // A failure in OSC leaves VRPN untouched, while a failure in VRPN comes after the new OSC
    // settings have taken effect. The lock is held through name look-ups and server starts, so
    // Settings and GetStatus wait that long.
    std::string why = ApplyOsc(wanted);
    if (why.empty())
        why = ApplyVrpn(wanted);
    return why;
}

std::string PoseOutputs::Change(const OutputSettings& wanted)
{
    const std::string why = Apply(wanted);
    if (!why.empty())
        return why;
    // Runs after Apply has released outputsLock, so a slow save does not block the other methods.
    // A failed save does not undo the change.
    if (persist && !persist(wanted))
        return "the settings are in effect but could not be saved to server.cfg";
    return "";
}

std::string PoseOutputs::ApplyOsc(const OutputSettings& wanted)
{
    std::vector<Ipv4Endpoint> endpoints;
    // With OSC off the loop runs over an empty list, so disabling never depends on a name being
    // resolvable. With it on, every destination is resolved before anything changes, and one
    // failure leaves the running sender as it was.
    for (const std::string& destination : wanted.oscEnabled ? wanted.oscDestinations : std::vector<std::string>()) {
        std::string host;
        std::uint16_t port = 0;
        std::string why;
        std::uint32_t address = 0;
        if (!OutputSettings::ParseDestination(destination, host, port, why) || !ResolveHost(host, address, why))
            return why;
        endpoints.push_back({address, port});
    }
    settings.oscDestinations = wanted.oscDestinations;
    settings.oscMarkers = wanted.oscMarkers;
    settings.oscEnabled = wanted.oscEnabled;
    if (!wanted.oscEnabled) {
        relay.RemoveSink(&osc);
        osc.Configure({}, false);
        if (oscRunning)
            std::cout << "OSC: stopped" << std::endl;
        oscRunning = false;
        return "";
    }
    osc.Configure(endpoints, wanted.oscMarkers);
    relay.AddSink(&osc);  // also takes the new marker switch
    // Logged only on the change from stopped to running; new destinations for a running sender
    // give no line.
    if (!oscRunning)
        std::cout << "OSC: sending to " << (endpoints.empty() ? std::string("no destination") : wanted.ToText("OscDestinations"))
                  << std::endl;
    oscRunning = true;
    return "";
}

std::string PoseOutputs::ApplyVrpn(const OutputSettings& wanted)
{
    // With address and port unchanged the running server is kept and takes only the new client
    // limit. Port 0 compared with port 0 counts as unchanged, so the port already bound stays.
    const bool sameSocket = vrpn && wanted.vrpnAddress == settings.vrpnAddress && wanted.vrpnPort == settings.vrpnPort;
    if (wanted.vrpnEnabled && sameSocket) {
        vrpn->SetMaxClients(wanted.vrpnMaxClients);
        settings.vrpnMaxClients = wanted.vrpnMaxClients;
        return "";
    }
    if (vrpn) {
        relay.RemoveSink(vrpn.get());
        vrpn->Stop();
        vrpn.reset();
        std::cout << "VRPN: stopped" << std::endl;
    }
    // Copied before the flag is cleared, so previous still tells whether a server was running and
    // where.
    const OutputSettings previous = settings;
    settings.vrpnEnabled = false;
    if (!wanted.vrpnEnabled) {
        settings.vrpnAddress = wanted.vrpnAddress;
        settings.vrpnPort = wanted.vrpnPort;
        settings.vrpnMaxClients = wanted.vrpnMaxClients;
        return "";
    }

    // Touches the members only after Start succeeds; on failure the new server is destroyed with
    // its local pointer. The stored port stays as asked, so 0 remains 0 while Port() gives the one
    // bound.
    auto start = [this](const OutputSettings& s, std::string& error) {
        VrpnServer::Options options;
        NetSocket::ParseIpv4(s.vrpnAddress, options.address);
        options.port = static_cast<std::uint16_t>(s.vrpnPort);
        options.maxClients = s.vrpnMaxClients;
        auto server = std::make_unique<VrpnServer>();
        if (!server->Start(options, error))
            return false;
        vrpn = std::move(server);
        relay.AddSink(vrpn.get());
        settings.vrpnEnabled = true;
        settings.vrpnAddress = s.vrpnAddress;
        settings.vrpnPort = s.vrpnPort;
        settings.vrpnMaxClients = s.vrpnMaxClients;
        std::cout << "VRPN: tracker server listening on " << s.vrpnAddress << ":" << vrpn->Port() << " (TCP and UDP)"
                  << std::endl;
        return true;
    };
    std::string error;
    if (start(wanted, error))
        return "";
    const std::string why =
        "the VRPN server cannot listen on " + wanted.vrpnAddress + ":" + std::to_string(wanted.vrpnPort) + " (" + error + ")";
    std::cerr << "VRPN: " << why << std::endl;
    std::string ignored;
    // Tries to bring the former server back. The caller is told why the wanted one failed,
    // whichever way this goes; if it fails too, vrpn stays null and vrpnEnabled false.
    if (previous.vrpnEnabled)
        start(previous, ignored);
    return why;
}

OutputSettings PoseOutputs::Settings() const
{
    std::lock_guard<std::mutex> guard(outputsLock);
    return settings;
}

PoseOutputs::Status PoseOutputs::GetStatus() const
{
    std::lock_guard<std::mutex> guard(outputsLock);
    Status status;
    // Without a server the VRPN fields keep their zero defaults. The OSC counters are read even
    // while OSC is stopped.
    if (vrpn) {
        const VrpnServer::Counts counts = vrpn->GetCounts();
        status.vrpnRunning = vrpn->Running();
        status.vrpnPort = vrpn->Port();
        status.vrpnClients = counts.clients;
        status.vrpnFramesSkipped = counts.framesSkipped;
        status.vrpnRefusedRequests = counts.refusedRequests;
    }
    status.oscRunning = oscRunning;
    status.oscDestinations = oscRunning ? settings.oscDestinations.size() : 0;
    const OscSender::Counts oscCounts = osc.GetCounts();
    status.oscBundles = oscCounts.bundles;
    status.oscSendErrors = oscCounts.sendErrors;
    status.frames = relay.GetCounts();
    return status;
}

}  // namespace Kestrix
