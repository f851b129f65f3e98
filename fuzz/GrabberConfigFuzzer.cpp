// Grabber configurations: any bytes parse without harm into the node tree that plug-ins are
// handed, and every plug-in path expands.

#include <cstddef>
#include <cstdint>
#include <string>

#include <tinyxml2.h>

#include "acquisition/CameraPluginLoader.h"
#include "fuzz/FuzzCheck.h"

namespace {

// Walks the tree by recursion, one group of children after another, so that every node is read.
// The root has depth 0, and a node's depth is checked before its children are entered.
size_t CountNodes(const Kestrix::PluginNode& node, int depth)
{
    FuzzCheck(depth <= 200, "the node tree is as deep as the document at most");
    size_t count = 1;
    for (const auto& group : node.children)
        for (const Kestrix::PluginNode& child : group.second)
            count += CountNodes(child, depth + 1);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tinyxml2::XMLDocument document;
    // The size is passed because the input has no terminating zero. A document can parse and still
    // have no root element, for instance when it holds only a comment.
    if (document.Parse(reinterpret_cast<const char*>(data), size) != tinyxml2::XML_SUCCESS || !document.RootElement())
        return 0;
    const Kestrix::PluginNode root = Kestrix::CameraPluginLoader::ReadNode(*document.RootElement());
    CountNodes(root, 0);
    for (const Kestrix::PluginNode& plugin : root.Children("plugin")) {
        Kestrix::CameraPluginLoader::ExpandPath(plugin.ValueOr("path", std::string()), "/opt/vlx/grabbers/sim.xml");
        // Plug-ins without classes are passed over; the names are read and dropped, as only the
        // reading is exercised.
        if (const Kestrix::PluginNode* classes = plugin.Child("classes"))
            for (const Kestrix::PluginNode& instance : classes->Children("instance"))
                instance.ValueOr("name", std::string());
    }
    return 0;
}
