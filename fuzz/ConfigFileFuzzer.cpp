// server.cfg: any text parses, lines of any length included, and what Save would write reads
// back to the same settings; the typed readers and the settings rules take every value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "acquisition/ConfigFile.h"
#include "acquisition/SettingsStore.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string written;
    {
        Kestrix::ConfigFile file;
        file.Parse(text);
        written = file.Text();
        for (const Kestrix::ConfigFile::Section& section : file.Sections()) {
            for (const Kestrix::ConfigFile::Entry& entry : section.entries) {
                int i = 0;
                std::uint32_t u = 0;
                float f = 0.0f;
                double d = 0.0;
                file.Get(section.name, entry.key, i);
                file.Get(section.name, entry.key, u);
                file.Get(section.name, entry.key, f);
                FuzzCheck(file.Get(section.name, entry.key, d), "a stored value reads");
                Kestrix::SettingsStore::Accepts(entry.key, d);
            }
        }
    }  // no path: the destructor writes nothing

    Kestrix::ConfigFile again;
    again.Parse(written);
    FuzzCheck(again.Text() == written, "what Save writes reads back to the same settings");
    return 0;
}
