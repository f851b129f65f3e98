/*
 * Reads timed camera faults from the settings and tells which status code applies at a given
 * moment. FromSettings checks the fault nodes and stores them in the order it receives them;
 * StatusAt walks that list, so the earlier entry wins where two overlap. One bad node throws, and
 * no schedule is returned.
 */
#include "plugins/simcamera/SimFaultSchedule.h"

#include "acquisition/IPlugin.h"
#include "plugins/simcamera/SimValueParser.h"

namespace Kestrix {

namespace {

// The start is included and the end is not: start 2 with duration 3 covers 2 s up to just below 5
// s. A negative duration never ends, and a duration of 0 never takes effect.
bool InEffect(const SimFaultSchedule::Fault& f, double seconds)
{
    return seconds >= f.startSeconds && (f.durationSeconds < 0.0 || seconds < f.startSeconds + f.durationSeconds);
}

} // namespace

SimFaultSchedule SimFaultSchedule::FromSettings(const PluginNode& settings)
{
    SimFaultSchedule schedule;
    for (const PluginNode& node : settings.Children("fault")) {
        Fault fault;
        try {
            long status = SimValueParser::Integer("status", SimValueParser::Required(node, "status", "fault"));
            // Checked while still a long, so the cast to int cannot change the value. Zero is
            // refused because StatusAt returns it when no fault is in effect.
            if (status == 0 || status < -1000 || status > 1000)
                throw SimSettingsError("setting \"status\" must be a non-zero status code");
            fault.status = static_cast<int>(status);
            fault.startSeconds = SimValueParser::NumberOr(node, "start", 0.0);
            fault.durationSeconds = SimValueParser::NumberOr(node, "duration", -1.0);
            if (fault.startSeconds < 0.0)
                throw SimSettingsError("setting \"start\" must not be negative");
        } catch (const SimSettingsError& e) {
            throw SimSettingsError(std::string("fault: ") + e.what());
        }
        schedule.faults.push_back(fault);
    }
    return schedule;
}

int SimFaultSchedule::StatusAt(double seconds) const
{
    for (const Fault& f : faults)
        if (InEffect(f, seconds))
            return f.status;
    return 0;
}

} // namespace Kestrix
