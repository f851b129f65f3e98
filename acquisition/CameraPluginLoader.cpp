/*
 * Turns a grabber configuration into configured plug-in instances. LoadPluginList parses the XML
 * into PluginNode trees; for each plugin element with a classes child it expands the path, loads
 * the matching libraries, then creates and configures the named instances. Libraries must be
 * loaded first, because CreateClass finds only classes that classLoader already holds. An
 * exception part-way rolls nothing back: libraries and instances recorded so far stay until the
 * destructor unloads them.
 */
#include "acquisition/CameraPluginLoader.h"

#include <filesystem>
#include <iostream>
#include <set>
#include <system_error>

#include <Poco/Exception.h>
#include <Poco/Glob.h>
#include <tinyxml2.h>

#include "service/VLXException.h"
#include "shell/FileHelpers.h"

namespace Kestrix {

namespace {

const char* const kLoadPluginList = "Kestrix::CameraPluginLoader::LoadPluginList";
const char* const kLoadPlugins = "Kestrix::CameraPluginLoader::LoadPlugins";
const char* const kCreateClass = "Kestrix::CameraPluginLoader::CreateClass";

// Fixed lines of the throw sites, reported in the exceptions' locations.
constexpr int kLineCannotLoadXml = 61;
constexpr int kLineNoClasses = 95;
constexpr int kLineNoPlugin = 117;
constexpr int kLineCannotLoadLibrary = 128;
constexpr int kLineCannotCreateClass = 146;

// A grabber configuration is a few kilobytes; a far larger file is not one.
constexpr std::size_t kMaxXmlBytes = 16u << 20;

// Appends rest (leading separators dropped) to folder.
std::string Join(const std::filesystem::path& folder, const std::string& rest)
{
    // The separators must go because appending an absolute path with operator/ replaces the left
    // side. With folder "/opt/app" and rest "/plugins/a.so", start is 1 and the result is
    // "/opt/app/plugins/a.so".
    size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos)
        return folder.string();
    return (folder / rest.substr(start)).string();
}

} // namespace

CameraPluginLoader::CameraPluginLoader() : classLoader(std::make_unique<Loader>()) {}

CameraPluginLoader::~CameraPluginLoader()
{
    // Unloading destroys the instances, so the borrowed pointers are dropped first.
    instances.clear();
    for (const std::string& library : libraries) {
        // Caught for each library, so that one failure neither stops the remaining unloads nor
        // leaves the destructor. Poco counts loads of the same file, which is why a file listed
        // twice is unloaded twice.
        try {
            classLoader->unloadLibrary(library);
        } catch (const Poco::Exception& e) {
            std::cerr << "Could not unload plugin " << library << ": " << e.displayText() << "\n";
        }
    }
}

void CameraPluginLoader::LoadPluginList(const std::string& xmlPath)
{
    // The configuration names the libraries this process runs: it must be a plain file that no
    // other user could have written (a FIFO must not hang start-up either).
    std::string text;
    // Doubles as the failure flag: parsing is attempted only while it is still empty.
    std::string reason;
    const bool trusted = Mox::IsTrustedFile(xmlPath, &reason);
    if (trusted && Mox::ReadRegularFile(xmlPath, kMaxXmlBytes, text, &reason, true) == Mox::ReadStatus::Missing)
        reason = xmlPath + ": no such file";
    tinyxml2::XMLDocument document;
    // The order matters: the text is parsed only after a successful read, and the root is asked
    // for only after a successful parse. An empty file also ends here, since tinyxml2 reports an
    // empty document as an error.
    if (!reason.empty() || document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS || !document.RootElement()) {
        if (!reason.empty())
            std::cerr << "Refusing the grabber configuration: " << reason << "\n";
        throw InvalidXMLException(kLoadPluginList, kLineCannotLoadXml, "Cannot load XML file at: " + xmlPath);
    }

    const PluginNode root = ReadNode(*document.RootElement());
    for (const PluginNode& plugin : root.Children("plugin")) {
        const std::string path = ExpandPath(plugin.ValueOr("path", std::string()), xmlPath);
        // Tested before LoadPlugins, so a plugin element without classes never gets its library
        // loaded.
        const PluginNode* classes = plugin.Child("classes");
        if (!classes)
            continue;
        LoadPlugins(path);
        for (const PluginNode& instance : classes->Children("instance")) {
            // The lookup spans every library loaded so far, not just those of this plugin element.
            IPlugin* created = CreateClass(instance.ValueOr("name", std::string()));
            for (const PluginNode& settings : instance.Children("settings"))
                created->Configure(settings);
        }
    }
    // Looks at the whole list, so instances from an earlier call or from CreateClass count too.
    if (instances.empty())
        throw InvalidXMLException(kLoadPluginList, kLineNoClasses, "Invalid XML file. No classes found in XML.");
}

void CameraPluginLoader::LoadPlugins(const std::string& pathOrPattern)
{
    // The set gives the sorted load order and holds each matching path once.
    std::set<std::string> files;
    try {
        Poco::Glob::glob(pathOrPattern, files);
    } catch (const Poco::Exception&) {
        // A failed search counts as no match; partial results are dropped so that none of them is
        // loaded.
        files.clear();
    }
    if (files.empty())
        throw LibraryLoadException(kLoadPlugins, kLineNoPlugin, "Could not find plugin: " + pathOrPattern);
    for (const std::string& match : files) {
        // Glob drops a leading "./"; a bare file name would make the dynamic loader search
        // its library path instead of loading the file that matched in the working folder.
        const std::string file = match.find('/') == std::string::npos ? "./" + match : match;
        std::string reason;
        // Checked before loadLibrary, because loading a library already runs its static
        // initialisers.
        if (!Mox::IsTrustedFile(file, &reason)) {
            std::cerr << "Refusing the plug-in library: " << reason << "\n";
            throw LibraryLoadException(kLoadPlugins, kLineCannotLoadLibrary, "Could not load library: " + pathOrPattern);
        }
        try {
            classLoader->loadLibrary(file);
        } catch (const Poco::Exception& e) {
            std::cerr << e.displayText() << "\n";
            throw LibraryLoadException(kLoadPlugins, kLineCannotLoadLibrary, "Could not load library: " + pathOrPattern);
        }
        // Recorded only after a successful load, so the destructor unloads exactly what was
        // loaded. Files loaded before a failing one remain listed.
        libraries.push_back(file);
    }
}

IPlugin* CameraPluginLoader::CreateClass(const std::string& className)
{
    // Null for an unknown name. canCreate is false for classes exported as singletons, which
    // therefore end in the same exception.
    const Loader::Meta* meta = classLoader->findClass(className);
    IPlugin* created = nullptr;
    if (meta && meta->canCreate()) {
        try {
            created = meta->create();
        } catch (const Poco::Exception& e) {
            std::cerr << e.displayText() << "\n";
        }
    }
    if (!created)
        throw ClassNotFoundException(kCreateClass, kLineCannotCreateClass, "Could not create class: " + className);
    // Hands ownership to the meta object, so the pointer in instances must never be deleted here.
    // Done before push_back, so the instance has an owner even if growing the list throws.
    meta->autoDelete(created);
    instances.push_back(created);
    return created;
}

void CameraPluginLoader::GetInstances(const std::string& category, std::vector<IPlugin*>& out) const
{
    out.clear();
    for (IPlugin* instance : instances)
        if (instance->Category() == category)
            out.push_back(instance);
}

std::string CameraPluginLoader::ExpandPath(const std::string& text, const std::string& xmlPath)
{
    static const std::string kOrigin = "$ORIGIN";
    static const std::string kXmlPath = "$XML_PATH";
    if (text.compare(0, kOrigin.size(), kOrigin) == 0) {
        std::error_code error;
        // Linux keeps this link to the running executable, so the result does not depend on the
        // working folder. When it cannot be read, the text is returned unexpanded.
        const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error || executable.empty())
            return text;
        return Join(executable.parent_path(), text.substr(kOrigin.size()));
    }
    if (text.compare(0, kXmlPath.size(), kXmlPath) == 0) {
        // A bare name such as "grabber.xml" has an empty parent; "." then stands for the working
        // folder and keeps the joined path relative.
        std::filesystem::path folder = std::filesystem::path(xmlPath).parent_path();
        if (folder.empty())
            folder = ".";
        return Join(folder, text.substr(kXmlPath.size()));
    }
    return text;
}

PluginNode CameraPluginLoader::ReadNode(const tinyxml2::XMLElement& element)
{
    PluginNode node;
    for (const tinyxml2::XMLAttribute* a = element.FirstAttribute(); a; a = a->Next())
        node.attributes.emplace(a->Name(), a->Value());
    for (const tinyxml2::XMLElement* child = element.FirstChildElement(); child; child = child->NextSiblingElement()) {
        // The text decides the kind of child. An element starting with text, such as gain holding
        // 4, becomes a value with its attributes, and elements nested in it are not visited. One
        // without text, even an empty element, becomes a child node and is read recursively.
        if (const char* text = child->GetText()) {
            PluginValue value;
            value.text = text;
            for (const tinyxml2::XMLAttribute* a = child->FirstAttribute(); a; a = a->Next())
                value.attributes.emplace(a->Name(), a->Value());
            node.values.emplace(child->Name(), std::move(value));
        } else {
            // Siblings of the same name collect under one key in document order.
            node.children[child->Name()].push_back(ReadNode(*child));
        }
    }
    return node;
}

} // namespace Kestrix
