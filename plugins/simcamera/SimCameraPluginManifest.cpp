// The library's Poco manifest: the loader finds "SimCameraPlugin" under base IPlugin.
#include <Poco/ClassLibrary.h>

#include "plugins/simcamera/SimCameraPlugin.h"

using Kestrix::SimCameraPlugin;

POCO_BEGIN_MANIFEST(Kestrix::IPlugin)
    POCO_EXPORT_CLASS(SimCameraPlugin)
POCO_END_MANIFEST
