#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrix {

// An INI-like settings file held in memory: ordered sections of ordered
// key/value texts, names and keys compared without regard to ASCII case (the
// case seen first is kept). Load merges into what is held; Save rewrites the
// whole file from memory through "cfgtemp.000". Saves itself on destruction
// when changed. No lock of its own: one thread at a time.
class ConfigFile {
public:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    // Holds only the unnamed section.
    ConfigFile();
    ~ConfigFile();

    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // Remembers `path` and merges the file into the sections held; lines may
    // be of any length. False when there is no file or it cannot be read (not a
    // regular file, a link, larger than kMaxFileBytes): that file is then kept
    // beside the path (".damaged-<date>") by the next Save, before anything is
    // written over it. Clears the dirty flag.
    bool Load(const std::string& path);

    // Merges settings text into the sections held.
    void Parse(const std::string& text);

    // The text Save writes.
    std::string Text() const;

    // Writes every section to the remembered path through "cfgtemp.000" in
    // its folder. False without a path, when the temporary file cannot be
    // written or the replacement fails; *error then names the file and the
    // system's reason.
    bool Save(std::string* error = nullptr);

    // Appends an empty section; false when one of that name exists.
    bool AddSection(const std::string& name);

    // Case-insensitive lookups; null when missing. The pointers are valid
    // until the next AddSection or SetValue.
    Section* FindSection(const std::string& name);
    const Section* FindSection(const std::string& name) const;
    Entry* FindEntry(const std::string& section, const std::string& key);
    const Entry* FindEntry(const std::string& section, const std::string& key) const;

    // The value text, empty when the section or key is missing.
    std::string GetValue(const std::string& section, const std::string& key) const;

    // Sets an existing key (also to an empty value) or appends a new key with
    // a non-empty value, adding the section when needed. False when a new key
    // would get an empty value.
    bool SetValue(const std::string& section, const std::string& key, const std::string& value);

    // Typed reads by stream extraction: false and `value` unchanged when the
    // value is missing or empty; a text that does not start with a number
    // reads as 0.
    bool Get(const std::string& section, const std::string& key, int& value) const;
    bool Get(const std::string& section, const std::string& key, std::uint32_t& value) const;
    bool Get(const std::string& section, const std::string& key, float& value) const;
    bool Get(const std::string& section, const std::string& key, double& value) const;

    // Typed writes by stream insertion (floats with six significant digits).
    bool Set(const std::string& section, const std::string& key, int value);
    bool Set(const std::string& section, const std::string& key, std::uint32_t value);
    bool Set(const std::string& section, const std::string& key, float value);
    bool Set(const std::string& section, const std::string& key, double value);

    bool IsDirty() const { return dirty; }
    const std::string& Path() const { return path; }
    const std::vector<Section>& Sections() const { return sections; }

    // Name of the temporary file Save writes next to the target.
    static constexpr const char* kTempFileName = "cfgtemp.000";
    // Larger files are not settings files.
    static constexpr std::size_t kMaxFileBytes = 16u << 20;

private:
    std::vector<Section> sections;
    std::string path;
    bool dirty = false;
    bool keepBeforeSave = false;  // the file at path could not be read and is not yet kept
};

}  // namespace Kestrix
