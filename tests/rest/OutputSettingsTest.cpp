// The pose outputs' settings as they enter from the command line, server.cfg or the rig API.

#include <string>

#include <gtest/gtest.h>

#include "rest/OutputSettings.h"
#include "tests/support/LoopbackOnly.h"

using namespace Kestrix;

TEST(OutputSettings, TakesValidValuesAndRefusesTheRestKeepingTheOldValue)
{
    struct Case {
        const char* key;
        const char* text;
        bool taken;
        const char* after;  // ToText of the key afterwards
    };
    // Host names that the resolver refuses without a query: a listening address must be a
    // number, a destination may be a name (the OSC output looks it up, not this parser).
    const std::string hostName = vlxtest::UnresolvableHost();
    const std::string destination = hostName + ":7000";
    const Case cases[] = {
        {"VrpnEnabled", "1", true, "1"},
        {"vrpnenabled", "Off", true, "0"},
        {"VrpnEnabled", "yes", true, "1"},
        {"VrpnEnabled", "2", false, "1"},
        {"VrpnPort", "3884", true, "3884"},
        {"VrpnPort", " 0 ", true, "0"},
        {"VrpnPort", "65536", false, "0"},
        {"VrpnPort", "-1", false, "0"},
        {"VrpnPort", "38x", false, "0"},
        {"VrpnAddress", "127.0.0.1", true, "127.0.0.1"},
        {"VrpnAddress", "localhost", true, "127.0.0.1"},
        {"VrpnAddress", hostName.c_str(), false, "127.0.0.1"},
        {"VrpnAddress", "1.2.3", false, "127.0.0.1"},
        {"VrpnMaxClients", "8", true, "8"},
        {"VrpnMaxClients", "0", false, "8"},
        {"VrpnMaxClients", "5000", false, "8"},
        {"OscEnabled", "true", true, "1"},
        {"OscDestinations", "127.0.0.1:9000, 10.0.0.5:8000", true, "127.0.0.1:9000 10.0.0.5:8000"},
        {"OscDestinations", destination.c_str(), true, destination.c_str()},
        {"OscDestinations", "127.0.0.1", false, destination.c_str()},
        {"OscDestinations", "127.0.0.1:0", false, destination.c_str()},
        {"OscDestinations", "bad host:9000", false, destination.c_str()},
        {"OscDestinations", "", true, ""},
        {"OscMarkers", "on", true, "1"},
        {"NoSuchKey", "1", false, ""},
    };
    OutputSettings settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.text);
        const std::string why = settings.SetFromText(c.key, c.text);
        EXPECT_EQ(why.empty(), c.taken) << why;
        EXPECT_EQ(settings.ToText(c.key), c.after);
    }
}

TEST(OutputSettings, DefaultsAreOffOnThePortOfVrpn)
{
    const OutputSettings settings;
    EXPECT_FALSE(settings.vrpnEnabled);
    EXPECT_FALSE(settings.oscEnabled);
    EXPECT_EQ(settings.vrpnPort, 3883);
}
