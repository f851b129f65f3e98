#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "rest/OutputSettings.h"

namespace Kestrix {

class SettingsStore;

// Start-up's share of the pose outputs' configuration: the command-line options, the
// "Outputs" section of server.cfg under them, and writing changed settings back.
class OutputOptions {
public:
    // (server.cfg key, text) pairs given on the command line.
    using Overrides = std::vector<std::pair<std::string, std::string>>;

    // Adds --vrpn_enabled, --vrpn_address, ... to the options.
    static void Describe(boost::program_options::options_description& options);
    // The outputs' options that were given. A value that is refused sets `error` to a line
    // naming the option, the value and why.
    static Overrides FromCommandLine(const boost::program_options::variables_map& values, std::string& error);

    // Defaults, then the store's "Outputs" keys, then the overrides. A stored value that is
    // refused keeps the value before it, with a line on `messages` naming the file, the key,
    // the value and why.
    static OutputSettings Load(const SettingsStore& store, const std::string& path, const Overrides& overrides,
                               std::ostream& messages);
    // Writes every key into the store and saves it; false when saving failed.
    static bool Save(SettingsStore& store, const OutputSettings& settings);
};

}  // namespace Kestrix
