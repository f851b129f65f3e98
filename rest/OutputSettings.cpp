/*
 * Turns the text of options and configuration entries into checked output settings, and back into
 * text. SetFromText trims the value, lowers the key and picks the parser for that kind of value;
 * the field is written only after the check has passed, so a refused value leaves the old one
 * standing. ToText gives the stored value in a form that SetFromText accepts. The destination
 * entries stay text here, and PoseOutputs splits them again with ParseDestination when it applies
 * them.
 */
#include "rest/OutputSettings.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "rest/NetSocket.h"

namespace Kestrix {

namespace {

std::string Lower(std::string text)
{
    // The parameter is unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool ParseSwitch(const std::string& text, bool& value)
{
    const std::string t = Lower(text);
    if (t == "1" || t == "true" || t == "on" || t == "yes") {
        value = true;
        return true;
    }
    if (t == "0" || t == "false" || t == "off" || t == "no") {
        value = false;
        return true;
    }
    return false;
}

bool ParseInt(const std::string& text, int low, int high, int& value)
{
    // Nine digits at most keep std::stoi within a 32-bit int, so it cannot throw here. Signs and
    // blanks are refused as non-digits, while leading zeros pass: "0080" gives 80.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int v = std::stoi(text);
    if (v < low || v > high)
        return false;
    value = v;
    return true;
}

// Checks length and characters only; whether the name leads to an address shows when PoseOutputs
// resolves it.
bool IsHostName(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

}  // namespace

const std::vector<OutputSettings::Key>& OutputSettings::Keys()
{
    // Built on the first call and kept from then on, so the returned reference stays valid. A new
    // key needs a row here, a lower-case branch in both SetFromText and ToText, and its field in
    // operator==.
    static const std::vector<Key> keys = {
        {"VrpnEnabled", "vrpn_enabled", "Serve poses as a VRPN tracker server: 1 or 0 (default 0)."},
        {"VrpnAddress", "vrpn_address", "IPv4 address the VRPN server listens on (default 0.0.0.0, every interface)."},
        {"VrpnPort", "vrpn_port", "VRPN TCP and UDP port (default 3883; 0 picks a free port)."},
        {"VrpnMaxClients", "vrpn_max_clients", "Most VRPN clients served at once, 1 to 1024 (default 64)."},
        {"OscEnabled", "osc_enabled", "Send poses as OSC bundles over UDP: 1 or 0 (default 0)."},
        {"OscDestinations", "osc_destinations", "OSC destinations: host:port, several separated by spaces or commas."},
        {"OscMarkers", "osc_markers", "Put the free markers into the OSC bundles: 1 or 0 (default 0)."},
    };
    return keys;
}

bool OutputSettings::ParseDestination(const std::string& text, std::string& host, std::uint16_t& port, std::string& why)
{
    // The last colon marks the port: in "cam.local:9000" it is at index 9, which leaves
    // "cam.local" and "9000". A colon at index 0 would mean an empty host.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        why = "\"" + text + "\" is not host:port";
        return false;
    }
    const std::string hostText = text.substr(0, colon);
    int value = 0;
    if (!ParseInt(text.substr(colon + 1), 1, 65535, value)) {
        why = "\"" + text + "\" has no port number from 1 to 65535";
        return false;
    }
    std::uint32_t address = 0;
    if (!NetSocket::ParseIpv4(hostText, address) && !IsHostName(hostText)) {
        why = "\"" + text + "\" has no IPv4 address or host name";
        return false;
    }
    // Written only once both parts have passed, so a failed call sets nothing but why.
    host = hostText;
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::string OutputSettings::SetFromText(const std::string& key, const std::string& textIn)
{
    std::string text = textIn;
    // Text of blanks alone works too: the first erase gets npos as its count and empties the
    // string, then npos + 1 wraps to 0 and the second erase has nothing left to remove.
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    const std::string k = Lower(key);
    if (k == "vrpnenabled" || k == "oscenabled" || k == "oscmarkers") {
        bool value = false;
        if (!ParseSwitch(text, value))
            return "not a switch (1, 0, true, false, on, off, yes or no)";
        (k == "vrpnenabled" ? vrpnEnabled : k == "oscenabled" ? oscEnabled : oscMarkers) = value;
        return "";
    }
    if (k == "vrpnaddress") {
        std::uint32_t address = 0;
        if (text == "localhost")
            text = "127.0.0.1";
        if (!NetSocket::ParseIpv4(text, address))
            return "not an IPv4 address (such as 0.0.0.0 for every interface, or 127.0.0.1)";
        vrpnAddress = text;
        return "";
    }
    if (k == "vrpnport") {
        // The field can be passed directly because ParseInt leaves it alone on failure.
        if (!ParseInt(text, 0, 65535, vrpnPort))
            return "not a port number (0 to 65535)";
        return "";
    }
    if (k == "vrpnmaxclients") {
        if (!ParseInt(text, 1, kMaxClientsLimit, vrpnMaxClients))
            return "not a client count from 1 to " + std::to_string(kMaxClientsLimit);
        return "";
    }
    if (k == "oscdestinations") {
        std::string spaced = text;
        // With commas turned into blanks, "a:1, b:2" and "a:1 b:2" give the same two entries.
        // Empty text gives none, which clears the list.
        std::replace(spaced.begin(), spaced.end(), ',', ' ');
        std::istringstream in(spaced);
        std::vector<std::string> parsed;
        std::string entry;
        while (in >> entry) {
            std::string host;
            std::uint16_t port = 0;
            std::string why;
            if (!ParseDestination(entry, host, port, why))
                return why;
            parsed.push_back(entry);
        }
        // The list is replaced as a whole after this check, so one bad entry among several changes
        // nothing. Order and duplicates are kept.
        if (parsed.size() > kMaxDestinations)
            return "more than " + std::to_string(kMaxDestinations) + " destinations";
        oscDestinations = parsed;
        return "";
    }
    return "not a key of the pose outputs";
}

std::string OutputSettings::ToText(const std::string& key) const
{
    const std::string k = Lower(key);
    if (k == "vrpnenabled")
        return vrpnEnabled ? "1" : "0";
    if (k == "vrpnaddress")
        return vrpnAddress;
    if (k == "vrpnport")
        return std::to_string(vrpnPort);
    if (k == "vrpnmaxclients")
        return std::to_string(vrpnMaxClients);
    if (k == "oscenabled")
        return oscEnabled ? "1" : "0";
    if (k == "oscmarkers")
        return oscMarkers ? "1" : "0";
    if (k == "oscdestinations") {
        std::string joined;
        for (const std::string& d : oscDestinations)
            joined += (joined.empty() ? "" : " ") + d;
        return joined;
    }
    // An unknown key reads the same as an empty destination list.
    return "";
}

bool OutputSettings::operator==(const OutputSettings& o) const
{
    return vrpnEnabled == o.vrpnEnabled && vrpnAddress == o.vrpnAddress && vrpnPort == o.vrpnPort &&
           vrpnMaxClients == o.vrpnMaxClients && oscEnabled == o.oscEnabled && oscDestinations == o.oscDestinations &&
           oscMarkers == o.oscMarkers;
}

}  // namespace Kestrix
