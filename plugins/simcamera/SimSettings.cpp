/*
 * Builds the complete simulator configuration from one settings node, or throws at the first value
 * it refuses. Values that depend on others are read after them: the frame rate after the list of
 * supported rates, the exposure after its range. Cameras, scene and faults are delegated to their
 * own FromSettings, and the remaining values go through SimValueParser and are range-checked here.
 */
#include "plugins/simcamera/SimSettings.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "acquisition/IPlugin.h"
#include "plugins/simcamera/SimValueParser.h"

namespace Kestrix {

namespace {

constexpr double kDefaultRates[] = {30.0, 60.0, 120.0};
constexpr double kMaxRate = 10000.0;

} // namespace

SimSettings SimSettings::FromSettings(const PluginNode& settings)
{
    using P = SimValueParser;
    SimSettings s;
    s.rig = std::make_unique<SimRig>(SimRig::FromSettings(settings.Child("cameras")));
    s.scene = std::make_unique<SimScene>(SimScene::FromSettings(settings));

    s.noise.centreSigmaPx = P::NumberOr(settings, "noise", 0.0);
    s.noise.spuriousPerCamera = P::NumberOr(settings, "spurious", 0.0);
    s.noise.markerDiameter = P::NumberOr(settings, "markerDiameter", 0.012);
    // The conversion to unsigned is modular, so a negative seed is accepted and becomes a large
    // positive one.
    s.noise.seed = static_cast<uint64_t>(P::IntegerOr(settings, "seed", 1));
    if (!(s.noise.centreSigmaPx >= 0.0 && s.noise.centreSigmaPx <= 100.0))
        throw SimSettingsError("setting \"noise\" must be 0 to 100 pixels");
    if (!(s.noise.spuriousPerCamera >= 0.0 && s.noise.spuriousPerCamera <= 1000.0))
        throw SimSettingsError("setting \"spurious\" must be 0 to 1000 blobs");
    if (!(s.noise.markerDiameter > 0.0 && s.noise.markerDiameter < 1.0))
        throw SimSettingsError("setting \"markerDiameter\" must be above 0 and below 1 metre");

    std::string pacing = settings.ValueOr("pacing", "realtime");
    // Compared as written, so other capitals or surrounding blanks are refused.
    if (pacing != "realtime" && pacing != "free")
        throw SimSettingsError("setting \"pacing\": expected realtime or free, got \"" + pacing + "\"");
    s.freeRunning = pacing == "free";
    s.supportedRates.assign(std::begin(kDefaultRates), std::end(kDefaultRates));
    // A given list replaces the defaults instead of adding to them. Numbers throws on an empty
    // list, so at least one rate remains.
    if (const std::string* text = settings.Value("framerates"))
        s.supportedRates = P::Numbers("framerates", *text);
    for (double r : s.supportedRates)
        if (!(r > 0.0 && r <= kMaxRate))
            throw SimSettingsError("setting \"framerates\": rates must be above 0 and at most 10000");
    // The fallback of 60 must be in the list as well: "framerates" of "50 100" without a
    // "framerate" throws below.
    s.framerate = P::NumberOr(settings, "framerate", 60.0);
    // Exact comparison of doubles works here because equal decimal text parses to the same double
    // on both sides.
    if (std::find(s.supportedRates.begin(), s.supportedRates.end(), s.framerate) == s.supportedRates.end())
        throw SimSettingsError("setting \"framerate\" must be one of \"framerates\"");

    s.exposureRange.min = P::NumberOr(settings, "exposureMin", 0.00001);
    s.exposureRange.max = P::NumberOr(settings, "exposureMax", 0.032);
    if (!(s.exposureRange.min > 0.0 && s.exposureRange.max > s.exposureRange.min))
        throw SimSettingsError("the exposure range must be positive and not empty");
    // The default exposure follows the configured range: 0.00001 to 0.032 gives 0.00001 + 0.03199
    // * 0.5 = 0.016005.
    double middle = s.exposureRange.min + (s.exposureRange.max - s.exposureRange.min) * 0.5;
    s.exposure = P::NumberOr(settings, "exposure", middle);
    if (!(s.exposure >= s.exposureRange.min && s.exposure <= s.exposureRange.max))
        throw SimSettingsError("setting \"exposure\" must lie in the exposure range");

    s.faults = SimFaultSchedule::FromSettings(settings);
    s.notReady = P::FlagOr(settings, "notReady", false);

    s.truthPath = settings.ValueOr("truthFile", "");
    const char* env = std::getenv("VLX_SIM_TRUTH");
    // A variable that is set but empty leaves the path from the settings in place.
    if (env && *env)
        s.truthPath = env;
    return s;
}

} // namespace Kestrix
