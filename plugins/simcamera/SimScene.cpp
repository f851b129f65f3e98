/*
 * Turns the settings tree into a checked list of moving marker bodies and computes where their
 * markers are at a given time. FromSettings reads the targets first and the loose nodes second,
 * then checks the total marker count before handing the scene out. Errors from the value parser
 * are caught on the way up and rethrown with the body's name in front. MarkersAt applies each
 * body's motion to its model points but does not look at visibility, hidden points or dropout, so
 * a caller that needs those has to ask the SimBody behind the marker.
 */
#include "plugins/simcamera/SimScene.h"

#include <cmath>

#include "acquisition/IPlugin.h"
#include "plugins/simcamera/SimValueParser.h"

namespace Kestrix {

namespace {

constexpr size_t kMaxMarkers = 10000;

double Chance(const PluginNode& node, double fallback, const std::string& where)
{
    // A node without its own "dropout" takes the fallback: 0 for the settings node, and the
    // settings node's value for a body.
    double p = SimValueParser::NumberOr(node, "dropout", fallback);
    // Written as a negated range so that NaN, which fails both comparisons, would be refused too.
    if (!(p >= 0.0 && p <= 1.0))
        throw SimSettingsError(where + ": setting \"dropout\" must be 0 to 1");
    return p;
}

// "visible" and "hidden" of a target or loose node.
void ReadVisibility(const PluginNode& node, SimBody& body, const std::string& where)
{
    // The helpers below don't know which body they read for, so the catch adds that to their
    // message.
    try {
        if (const std::string* text = node.Value("visible")) {
            std::vector<double> window = SimValueParser::Numbers("visible", *text);
            if (window.size() > 2)
                throw SimSettingsError("setting \"visible\" holds a start and an optional end in seconds");
            // Numbers throws on an empty list, so window[0] exists here.
            body.visibleFrom = window[0];
            if (window.size() == 2)
                body.visibleUntil = window[1];
            // With one number visibleUntil is still infinity and the second test passes. "2 5"
            // shows the body at 2.0 s but no longer at 5.0 s, since VisibleAt excludes the end.
            if (!(body.visibleFrom >= 0.0) || !(body.visibleUntil > body.visibleFrom))
                throw SimSettingsError("setting \"visible\" must start at 0 or later and end after its start");
        }
        if (const std::string* text = node.Value("hidden")) {
            // Sized from the points, so these must be parsed before this function runs.
            body.hidden.assign(body.points.size(), false);
            for (double index : SimValueParser::Numbers("hidden", *text)) {
                // The range is tested before the cast below, because converting a negative or too
                // large double to size_t is undefined. With 4 points "3" passes, while "4" and
                // "1.5" throw.
                if (!(index >= 0.0 && index < static_cast<double>(body.points.size())) || index != std::floor(index))
                    throw SimSettingsError("setting \"hidden\" must name model point indices");
                body.hidden[static_cast<size_t>(index)] = true;
            }
        }
    } catch (const SimSettingsError& e) {
        throw SimSettingsError(where + ": " + e.what());
    }
}

} // namespace

SimScene SimScene::FromSettings(const PluginNode& settings)
{
    SimScene scene;
    double dropout = Chance(settings, 0.0, "settings");
    size_t markers = 0;
    for (const PluginNode& node : settings.Children("target")) {
        SimBody body;
        body.name = SimValueParser::Required(node, "name", "target");
        std::string where = "target " + body.name;
        // Compares with the targets finished so far; loose bodies, which share one name, are added
        // after this loop.
        for (const SimBody& other : scene.bodies)
            if (other.name == body.name)
                throw SimSettingsError(where + ": the name is used twice");
        if (body.name == "loose")
            throw SimSettingsError("target loose: the name is kept for loose markers");
        // Names go into the ground-truth CSV unquoted.
        if (body.name.find_first_of(",\"\r\n") != std::string::npos)
            throw SimSettingsError(where + ": a name may not hold commas, quotes or line breaks");
        try {
            body.points = SimValueParser::Points("points", SimValueParser::Required(node, "points", where));
        } catch (const SimSettingsError& e) {
            throw SimSettingsError(where + ": " + e.what());
        }
        body.dropout = Chance(node, dropout, where);
        body.motion = SimMotion::FromSettings(node.Child("motion"), where);
        ReadVisibility(node, body, where);
        markers += body.points.size();
        scene.bodies.push_back(std::move(body));
    }
    int looseIndex = 0;
    for (const PluginNode& node : settings.Children("loose")) {
        SimBody body;
        body.name = "loose";
        body.loose = true;
        try {
            body.points = SimValueParser::Points("points", SimValueParser::Required(node, "points", "loose"));
        } catch (const SimSettingsError& e) {
            throw SimSettingsError(std::string("loose: ") + e.what());
        }
        body.dropout = Chance(node, dropout, "loose");
        body.motion = SimMotion::FromSettings(node.Child("motion"), "loose");
        ReadVisibility(node, body, "loose");
        // Numbers loose markers across nodes: after a first node with 3 points, the second gets
        // firstIndex 3, and its point 1 is loose marker 4.
        body.firstIndex = looseIndex;
        looseIndex += static_cast<int>(body.points.size());
        markers += body.points.size();
        scene.bodies.push_back(std::move(body));
    }
    // Exactly 10000 markers still pass.
    if (markers > kMaxMarkers)
        throw SimSettingsError("the scene holds more than 10000 markers");
    return scene;
}

size_t SimScene::MarkerCount() const
{
    size_t count = 0;
    for (const SimBody& body : bodies)
        count += body.points.size();
    return count;
}

void SimScene::MarkersAt(double seconds, std::vector<SimMarker>& out) const
{
    out.clear();
    for (const SimBody& body : bodies) {
        Eigen::Isometry3d worldFromModel = body.motion.WorldFromModel(seconds);
        for (size_t i = 0; i < body.points.size(); ++i) {
            SimMarker marker;
            // Points into this scene's body list, so the markers must not outlive the scene.
            marker.body = &body;
            // For a target firstIndex stays 0, which makes this the plain model point index.
            marker.index = body.firstIndex + static_cast<int>(i);
            marker.position = worldFromModel * body.points[i];
            out.push_back(marker);
        }
    }
}

} // namespace Kestrix
