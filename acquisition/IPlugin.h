#pragma once

#include <map>
#include <string>
#include <vector>

namespace Kestrix {

// A named text value of a configuration node, with the attributes of the element it came from.
struct PluginValue {
    std::string text;
    std::map<std::string, std::string> attributes;
};

// One element of the grabber configuration: child elements carrying text become values,
// child elements without text become child nodes grouped by element name (document order).
// A repeated value name keeps its first value. Header-only so a plug-in needs no library of ours.
struct PluginNode {
    std::map<std::string, PluginValue> values;
    std::map<std::string, std::vector<PluginNode>> children;
    std::map<std::string, std::string> attributes;

    // Null when the node has no value of that name.
    const std::string* Value(const std::string& name) const
    {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second.text;
    }
    std::string ValueOr(const std::string& name, const std::string& fallback) const
    {
        const std::string* v = Value(name);
        return v ? *v : fallback;
    }
    // The child nodes of one element name; empty when there are none.
    const std::vector<PluginNode>& Children(const std::string& name) const
    {
        static const std::vector<PluginNode> none;
        auto it = children.find(name);
        return it == children.end() ? none : it->second;
    }
    // Null when there is no such child.
    const PluginNode* Child(const std::string& name, size_t index = 0) const
    {
        const std::vector<PluginNode>& list = Children(name);
        return index < list.size() ? &list[index] : nullptr;
    }
    const std::string* Attribute(const std::string& name) const
    {
        auto it = attributes.find(name);
        return it == attributes.end() ? nullptr : &it->second;
    }
};

// Base class of every class a plug-in library exports through its Poco manifest.
// Instances are created and owned by the loader's meta objects (CameraPluginLoader).
// The virtual operations keep their contract slot order: 0 destructor, 1 Configure,
// 2 Name, 3 Category, 4 Version, 5 Description; only Configure and Category are called.
class IPlugin {
public:
    virtual ~IPlugin() = default;
    // Called once per "settings" node of the instance, in document order.
    virtual void Configure(const PluginNode& settings) = 0;
    virtual std::string Name() const { return std::string(); }
    // The loader's selection key, e.g. "Kestrix::ICameraPlugin".
    virtual std::string Category() const = 0;
    virtual std::string Version() const { return std::string(); }
    virtual std::string Description() const { return std::string(); }
};

} // namespace Kestrix
