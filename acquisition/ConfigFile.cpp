/*
 * Holds settings as ordered sections in memory, merges text into them and writes them back as a
 * whole. Parsed lines and typed writes both end in SetValue, so they follow the same rule: an
 * existing key is overwritten in place, a new one is appended. Load must come before Save even for
 * a file that does not exist yet, since it alone sets the path. Changes set dirty, a successful
 * Load or Save clears it, and the destructor saves while it is set. keepBeforeSave carries a
 * refused read over to the next Save.
 */
#include "acquisition/ConfigFile.h"

#include <algorithm>
#include <iostream>
#include <locale>
#include <sstream>

#include <boost/filesystem/path.hpp>

#include "shell/FileHelpers.h"

namespace Kestrix {

namespace {

// Includes the carriage return, so lines ending in CR LF lose it when trimmed.
const char* const kBlanks = " \t\n\r";

std::string Trim(const std::string& text)
{
    // For "  a b " first is 2 and last is 4, giving the three characters "a b". Once first is
    // found, last exists too.
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Independent of the locale; bytes outside A-Z pass unchanged, so accented letters must match
// exactly.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

template <typename T>
bool ReadTyped(const ConfigFile& file, const std::string& section, const std::string& key, T& value)
{
    // A missing key and an empty value look the same here; both leave value untouched.
    const std::string text = file.GetValue(section, key);
    if (text.empty())
        return false;
    std::istringstream in(text);
    // Fixes the decimal point as "." whatever the global locale, matching what WriteTyped
    // produces.
    in.imbue(std::locale::classic());
    T parsed{};
    in >> parsed;  // a text that is not a number leaves 0
    // The stream state is not consulted: "12 px" yields 12, "abc" yields 0, and both return true.
    value = parsed;
    return true;
}

template <typename T>
bool WriteTyped(ConfigFile& file, const std::string& section, const std::string& key, T value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return file.SetValue(section, key, out.str());
}

}  // namespace

ConfigFile::ConfigFile()
{
    // The unnamed section is always first, so keys ahead of any header have a place and Text
    // writes them before the first header. Pushed directly because AddSection would set dirty.
    sections.push_back(Section{});
}

ConfigFile::~ConfigFile()
{
    if (!dirty)
        return;
    try {
        Save();
    } catch (...) {
        // Destructors never throw; an unsaved change is lost like a failed Save.
    }
}

bool ConfigFile::Load(const std::string& filePath)
{
    // Set before reading, so a missing file can still be created by a later Save.
    path = filePath;
    std::string text;
    std::string error;
    switch (Mox::ReadRegularFile(filePath, kMaxFileBytes, text, &error)) {
    case Mox::ReadStatus::Missing:
        return false;
    case Mox::ReadStatus::Refused:
        // Whatever is there is kept aside before the first save replaces it.
        std::cerr << "Error: cannot read the settings file: " << error << "\n";
        keepBeforeSave = true;
        return false;
    case Mox::ReadStatus::Read:
        break;
    }
    keepBeforeSave = false;
    Parse(text);
    // Must follow Parse, whose AddSection and SetValue calls set the flag.
    dirty = false;
    return true;
}

void ConfigFile::Parse(const std::string& text)
{
    std::string current;  // the unnamed section
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        // Comment marks count only at the start of a line; a later ";" or "#" stays part of the
        // value. Skipped lines are not stored, so Save does not write them back.
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            std::string name = line.substr(1);
            // A header without "]" is taken as it stands.
            const std::size_t close = name.rfind(']');
            if (close != std::string::npos)
                name.erase(close, 1);
            name = Trim(name);
            // Does nothing for a known name, so a repeated header continues the earlier section.
            // The spelling stored first is then used, and it is copied because a pointer would not
            // survive the growth of sections.
            AddSection(name);
            current = FindSection(name)->name;
            continue;
        }
        // The first separator of either kind splits the line: "url = a:b" gives key "url" and
        // value "a:b". Without one, the whole line becomes the key, the value is empty and the
        // line is ignored.
        const std::size_t split = line.find_first_of("=:");
        const std::string key = Trim(line.substr(0, split));
        const std::string value = split == std::string::npos ? std::string() : Trim(line.substr(split + 1));
        // An empty value is skipped, so a line "gain =" does not clear a gain already held.
        if (!key.empty() && !value.empty())
            SetValue(current, key, value);
    }
}

std::string ConfigFile::Text() const
{
    std::string text;
    for (const Section& section : sections) {
        if (!section.name.empty())
            text += "\n[" + section.name + "]\n";
        // Entries with an empty value are left out, so setting a key to an empty text removes it
        // from the saved file.
        for (const Entry& entry : section.entries)
            if (!entry.key.empty() && !entry.value.empty())
                text += entry.key + " = " + entry.value + "\n";
    }
    return text;
}

bool ConfigFile::Save(std::string* error)
{
    if (sections.empty() || path.empty()) {
        if (error)
            *error = "no settings file to save";
        return false;
    }
    // A file that could not be read holds settings this one lacks: keep it first.
    if (keepBeforeSave) {
        // The flag is cleared only after the old file was set aside; on failure nothing is written
        // and the next Save tries again.
        if (!Mox::SetAsideDamagedFile(path, nullptr, error))
            return false;
        keepBeforeSave = false;
    }
    // The same folder keeps both names on one file system. The name is fixed, so two settings
    // files in one folder must not be saved at the same time.
    const std::string tempPath =
        (boost::filesystem::path(path).parent_path() / kTempFileName).string();
    // A temporary file that could not be written completely must not replace
    // the good file; the content stays in memory and dirty stays set.
    if (!Mox::WriteNewFile(tempPath, Text(), error))
        return false;
    const bool replaced = Mox::ReplaceFile(tempPath, path, error);
    Mox::GrantUsersAccess(path, Mox::kFullFileAccess);
    // A failed replacement leaves dirty set, so a later Save or the destructor tries again.
    if (replaced)
        dirty = false;
    return replaced;
}

bool ConfigFile::AddSection(const std::string& name)
{
    // Keeps names unique without regard to case, which the first-match search in FindSection
    // relies on.
    if (FindSection(name))
        return false;
    sections.push_back(Section{name, {}});
    dirty = true;
    return true;
}

ConfigFile::Section* ConfigFile::FindSection(const std::string& name)
{
    for (Section& section : sections)
        if (EqualNoCase(section.name, name))
            return &section;
    return nullptr;
}

const ConfigFile::Section* ConfigFile::FindSection(const std::string& name) const
{
    // The cast only reuses the search, which modifies nothing; the result is const again for the
    // caller.
    return const_cast<ConfigFile*>(this)->FindSection(name);
}

ConfigFile::Entry* ConfigFile::FindEntry(const std::string& sectionName, const std::string& key)
{
    Section* section = FindSection(sectionName);
    if (!section)
        return nullptr;
    for (Entry& entry : section->entries)
        if (EqualNoCase(entry.key, key))
            return &entry;
    return nullptr;
}

const ConfigFile::Entry* ConfigFile::FindEntry(const std::string& sectionName, const std::string& key) const
{
    return const_cast<ConfigFile*>(this)->FindEntry(sectionName, key);
}

std::string ConfigFile::GetValue(const std::string& sectionName, const std::string& key) const
{
    const Entry* entry = FindEntry(sectionName, key);
    return entry ? entry->value : std::string();
}

bool ConfigFile::SetValue(const std::string& sectionName, const std::string& key, const std::string& value)
{
    // An existing key accepts an empty value and keeps its position and spelling. dirty is set
    // even when the value is unchanged.
    if (Entry* entry = FindEntry(sectionName, key)) {
        entry->value = value;
        dirty = true;
        return true;
    }
    Section* section = FindSection(sectionName);
    if (!section) {
        AddSection(sectionName);
        // Looked up again, since AddSection reports only success and appending may move the
        // sections.
        section = FindSection(sectionName);
        if (!section)
            return false;
    }
    if (value.empty())
        return false;
    section->entries.push_back(Entry{key, value});
    dirty = true;
    return true;
}

// The overloads differ in the type extracted: "2.7" reads as 2 here and as 2.7 through the
// floating-point ones.
bool ConfigFile::Get(const std::string& section, const std::string& key, int& value) const
{
    return ReadTyped(*this, section, key, value);
}

bool ConfigFile::Get(const std::string& section, const std::string& key, std::uint32_t& value) const
{
    return ReadTyped(*this, section, key, value);
}

bool ConfigFile::Get(const std::string& section, const std::string& key, float& value) const
{
    return ReadTyped(*this, section, key, value);
}

bool ConfigFile::Get(const std::string& section, const std::string& key, double& value) const
{
    return ReadTyped(*this, section, key, value);
}

// The stream's default precision applies: 0.123456789 is stored as "0.123457", so reading it back
// does not restore the remaining digits.
bool ConfigFile::Set(const std::string& section, const std::string& key, double value)
{
    return WriteTyped(*this, section, key, value);
}

// The text of a number is never empty, so a new key is stored too, also for 0.
bool ConfigFile::Set(const std::string& section, const std::string& key, int value)
{
    return WriteTyped(*this, section, key, value);
}

bool ConfigFile::Set(const std::string& section, const std::string& key, std::uint32_t value)
{
    return WriteTyped(*this, section, key, value);
}

bool ConfigFile::Set(const std::string& section, const std::string& key, float value)
{
    return WriteTyped(*this, section, key, value);
}

}  // namespace Kestrix
