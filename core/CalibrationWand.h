#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

// The calibration wand: three to eight markers on a straight bar at known, unequal spacings.
// Finds the wand's markers among one camera's blobs and tells which blob is which marker.
// A value type; const use from any thread.
class CalibrationWand {
public:
    static constexpr size_t kMinMarkers = 3;
    static constexpr size_t kMaxMarkers = 8;

    // What one camera's blobs of one frame showed.
    enum class Sight {
        Wand,       // exactly the wand's markers, identified
        TooFew,     // fewer blobs than the wand has markers
        TooMany,    // more blobs than markers (but not two wands)
        TwoWands,   // twice the markers, forming two wands
        NotALine,   // the right count, but not on one line (an L-frame, say)
        Unclear,    // on a line, but too short, too crowded or not telling its ends apart
    };

    // The default wand: markers at 0, 0.15 and 0.40 m along the bar.
    CalibrationWand();
    // Offsets in metres from the first marker, strictly increasing from 0; the gaps must tell
    // the two ends apart. False (and `error` says why) for offsets that do not make a wand.
    static bool FromOffsets(const std::vector<double>& offsets, CalibrationWand& wand, std::string& error);

    const std::vector<double>& Offsets() const { return offsets; }
    size_t MarkerCount() const { return offsets.size(); }
    // Distance between the end markers, metres.
    double Length() const { return offsets.back(); }

    // Blob centres in pixels. On Sight::Wand, `ordered` holds the blobs in marker order.
    // Lens distortion bends the bar's image a little; the straightness test allows for it.
    Sight Identify(const std::vector<Eigen::Vector2d>& blobs, std::vector<Eigen::Vector2d>& ordered) const;

private:
    // The blobs (in order along the line) as the wand, or false. `spreadPx` is the blobs'
    // extent along the line.
    bool OrderAlongLine(std::vector<Eigen::Vector2d>& points, double& spreadPx) const;

    std::vector<double> offsets;
};
