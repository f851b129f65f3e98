#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrix {

// The configuration of the pose outputs, the same keys on the command line (lower case with
// '_', e.g. --vrpn_port), in the "Outputs" section of server.cfg and in the rig API. A value
// enters only through SetFromText, which checks it. Plain value type.
struct OutputSettings {
    bool vrpnEnabled = false;
    std::string vrpnAddress = "0.0.0.0";  // IPv4 address to listen on; 0.0.0.0 = every interface
    int vrpnPort = 3883;                  // TCP and UDP; 0 = any free port
    int vrpnMaxClients = 64;
    bool oscEnabled = false;
    std::vector<std::string> oscDestinations;  // "host:port", host an IPv4 address or a name
    bool oscMarkers = false;

    static constexpr int kMaxClientsLimit = 1024;
    static constexpr std::size_t kMaxDestinations = 16;

    // One key and its command-line option and help text.
    struct Key {
        const char* name;    // server.cfg key, e.g. "VrpnPort"
        const char* option;  // command-line option, e.g. "vrpn_port"
        const char* help;
    };
    static const std::vector<Key>& Keys();

    // Sets the key (a Keys() name, letter case ignored) from text. Returns the empty text when
    // taken, else why the value was refused; the setting then keeps its value.
    std::string SetFromText(const std::string& key, const std::string& text);
    // The value of a key as SetFromText takes it back ("1"/"0" for switches).
    std::string ToText(const std::string& key) const;

    // Splits "h:p h:p" or "h:p,h:p" into host and port; false with `why` for a bad entry.
    static bool ParseDestination(const std::string& text, std::string& host, std::uint16_t& port, std::string& why);

    bool operator==(const OutputSettings& other) const;
    bool operator!=(const OutputSettings& other) const { return !(*this == other); }
};

}  // namespace Kestrix
