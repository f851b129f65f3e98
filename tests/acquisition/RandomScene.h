/*
 * Builds the settings text of a random test scene as one XML string: camera settings first, then
 * moving targets, then loose markers. One generator, started from the caller's seed, feeds the
 * draws, so adding, removing or moving one changes the values drawn after it. Targets are added
 * until four fifths of the markers are placed, and the loose loop fills up from there.
 */
#pragma once

#include <random>
#include <sstream>
#include <string>

namespace vlxtest {

// Four cameras on a ring around a volume holding `markers` markers: targets of
// four to six markers moving on circles and Lissajous curves, and loose ones.
inline std::string RandomSceneXml(int markers, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::ostringstream xml;
    // The cast cuts 4 * unit to a whole number from 0 to 3; the noise lies between 0.05 and 0.3.
    xml << "<grabber><plugin><path>" << VLX_BIN_DIR << "/libvlx-simcamera.so</path><classes><instance>"
        << "<name>SimCameraPlugin</name><settings><pacing>free</pacing><framerate>120</framerate>"
        << "<framerates>120</framerates><seed>" << seed << "</seed><noise>" << 0.05 + 0.25 * unit(random)
        << "</noise><spurious>" << static_cast<int>(4 * unit(random)) << "</spurious><dropout>"
        << 0.05 * unit(random) << "</dropout>"
        << "<cameras><count>4</count><names>sim0 sim1 sim2 sim3</names><width>1280</width><height>1024</height>"
        << "<focalLength>6</focalLength><pixelSize>0.0048</pixelSize><principal>641.25 510.5</principal>"
        << "<distortion>-0.12 0.03 0.0004 -0.0002</distortion><radius>3</radius><elevation>2.2</elevation>"
        << "<lookAt>0 0 0.9</lookAt><startAngle>" << 360.0 * unit(random) << "</startAngle></cameras>";
    int placed = 0;
    // Whole targets are placed, so the last may pass the limit: with 100 markers the limit is 80,
    // a target begun at 79 can end at 85, and 15 to 20 markers stay loose.
    for (int t = 0; placed < markers * 4 / 5; ++t) {
        const int size = 4 + static_cast<int>(3 * unit(random));
        xml << "<target><name>T" << t << "</name><points>";
        for (int m = 0; m < size; ++m, ++placed) {
            xml << (m ? "; " : "") << 0.14 * unit(random) - 0.07 << " " << 0.14 * unit(random) - 0.07 << " "
                << 0.07 * unit(random) - 0.035;
        }
        xml << "</points><motion>";
        if (t % 2 == 0) {
            xml << "<type>circular</type><centre>" << 0.9 * unit(random) - 0.45 << " " << 0.9 * unit(random) - 0.45
                << " " << 0.6 + 0.7 * unit(random) << "</centre><radius>" << 0.05 + 0.3 * unit(random)
                << "</radius><period>" << 4 + 8 * unit(random) << "</period><phase>" << 360 * unit(random)
                << "</phase>";
        } else {
            xml << "<type>lissajous</type><centre>" << 0.6 * unit(random) - 0.3 << " " << 0.6 * unit(random) - 0.3
                << " " << 0.8 + 0.4 * unit(random) << "</centre><amplitude>0.3 0.25 0.15</amplitude>"
                << "<frequency>0.07 0.11 0.05</frequency><phases>" << 360 * unit(random) << " 90 45</phases>"
                << "<wobble>20</wobble>";
        }
        xml << "</motion></target>";
    }
    xml << "<loose><points>";
    for (int m = placed; m < markers; ++m) {
        // The loop starts at placed, not 0, so the separator is left out when m equals placed.
        xml << (m > placed ? "; " : "") << 1.2 * unit(random) - 0.6 << " " << 1.2 * unit(random) - 0.6 << " "
            << 0.4 + unit(random);
    }
    xml << "</points></loose></settings></instance></classes></plugin></grabber>";
    return xml.str();
}

}  // namespace vlxtest
