/*
 * Offers the output settings as command-line options, lays them over stored values and writes them
 * back. Each step walks OutputSettings::Keys(), so a key added there needs no change here.
 * FromCommandLine must run before Load, which applies the overrides without looking at the result.
 */
#include "shell/OutputOptions.h"

#include <ostream>

#include "acquisition/SettingsStore.h"

namespace po = boost::program_options;

namespace Kestrix {

void OutputOptions::Describe(po::options_description& options)
{
    for (const OutputSettings::Key& key : OutputSettings::Keys())
        options.add_options()(key.option, po::value<std::string>()->value_name("value"), key.help);
}

OutputOptions::Overrides OutputOptions::FromCommandLine(const po::variables_map& values, std::string& error)
{
    Overrides overrides;
    OutputSettings check;
    for (const OutputSettings::Key& key : OutputSettings::Keys()) {
        if (!values.count(key.option))
            continue;
        const std::string text = values[key.option].as<std::string>();
        // Tried on a scratch object; what is kept is the text, which Load parses again.
        const std::string why = check.SetFromText(key.name, text);
        if (!why.empty()) {
            error = std::string("--") + key.option + " \"" + text + "\": " + why;
            // One refused value drops all overrides. An empty list is also the normal result
            // without options, so callers must look at error.
            return {};
        }
        overrides.emplace_back(key.name, text);
    }
    return overrides;
}

OutputSettings OutputOptions::Load(const SettingsStore& store, const std::string& path, const Overrides& overrides,
                                   std::ostream& messages)
{
    OutputSettings settings;
    for (const OutputSettings::Key& key : OutputSettings::Keys()) {
        std::string text;
        if (!store.GetOutputsValue(key.name, text))
            continue;
        const std::string why = settings.SetFromText(key.name, text);
        if (!why.empty())
            messages << path << ": [Outputs] " << key.name << " = \"" << text << "\" is refused: " << why
                     << "; keeping \"" << settings.ToText(key.name) << "\"" << std::endl;
    }
    // Applied last, so an option wins over the stored value.
    for (const auto& entry : overrides)
        settings.SetFromText(entry.first, entry.second);  // checked in FromCommandLine
    return settings;
}

bool OutputOptions::Save(SettingsStore& store, const OutputSettings& settings)
{
    bool written = true;
    // The store call stands left of &&, so the remaining keys are still written after one fails.
    for (const OutputSettings::Key& key : OutputSettings::Keys())
        written = store.SetOutputsValue(key.name, settings.ToText(key.name)) && written;
    return store.Save() && written;
}

}  // namespace Kestrix
