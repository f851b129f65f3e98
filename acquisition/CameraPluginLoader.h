#pragma once

#include <memory>
#include <string>
#include <vector>

#include <Poco/ClassLoader.h>

#include "acquisition/IPlugin.h"

namespace tinyxml2 {
class XMLElement;
}

namespace Kestrix {

// Reads a grabber configuration, loads the plug-in libraries it lists through Poco's class
// loader, creates and configures their instances. The instances belong to the meta objects
// of their libraries: pointers handed out stay valid until the loader is destroyed, and the
// loader must outlive every user of them.
// Start-up only (the tracker server calls it under its server lock); not thread-safe itself,
// the class loader guards its library table with its own mutex.
class CameraPluginLoader {
public:
    CameraPluginLoader();
    // Unloads every library in load order, destroying the instances made from it.
    ~CameraPluginLoader();
    CameraPluginLoader(const CameraPluginLoader&) = delete;
    CameraPluginLoader& operator=(const CameraPluginLoader&) = delete;

    // Loads and interprets the file. Throws InvalidXMLException (unreadable file, no
    // instance created), LibraryLoadException, ClassNotFoundException.
    void LoadPluginList(const std::string& xmlPath);
    // Loads every library matching the file pattern (Poco glob rules), in sorted order.
    // Throws LibraryLoadException.
    void LoadPlugins(const std::string& pathOrPattern);
    // Creates one instance of a class registered by a loaded library and appends it to the
    // instances. Throws ClassNotFoundException.
    IPlugin* CreateClass(const std::string& className);
    // Clears out and appends, in creation order, the instances whose Category() equals category.
    void GetInstances(const std::string& category, std::vector<IPlugin*>& out) const;

    // "$ORIGIN" at the start: the running executable's folder; else "$XML_PATH" at the
    // start: the folder of xmlPath; the rest is appended as a relative path.
    static std::string ExpandPath(const std::string& text, const std::string& xmlPath);
    // The node tree of one element, as handed to Configure.
    static PluginNode ReadNode(const tinyxml2::XMLElement& element);

    const std::vector<IPlugin*>& Instances() const { return instances; }
    // Loaded library files in load order (a file loaded twice appears twice).
    const std::vector<std::string>& Libraries() const { return libraries; }

private:
    using Loader = Poco::ClassLoader<IPlugin>;

    std::unique_ptr<Loader> classLoader;  // libraries, manifests, meta objects; its own mutex
    std::vector<IPlugin*> instances;      // borrowed from the meta objects, creation order
    std::vector<std::string> libraries;   // load order
};

} // namespace Kestrix
