/*
 * Writes and reads a line-based text format for wand captures. Create writes a signature line, one
 * line per camera, the wand and the L-frame, after which Append adds one line per frame, and Close
 * detaches the stream from its buffer. Read takes the same lines back and checks them as it goes,
 * so the field order in the writers and in Read must change together. The number of cameras in the
 * header fixes how many entries each frame line has.
 */
#include "core/CalibrationCaptureFile.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <sstream>

#include <ext/stdio_filebuf.h>

#include "shell/FileHelpers.h"

namespace {

// Create writes this line and Read compares it whole, so changing the text makes existing captures
// unreadable.
const char* const kMagic = "VLX wand capture 1";
// Longest line a reader accepts: a frame of 32 cameras with 32 blobs each fits many times.
constexpr size_t kMaxLineLength = 1 << 20;
constexpr int kMaxImageSide = 65536;

// Makes a name a single field, since Read splits lines at white space. Bytes outside printable
// ASCII, spaces and the percent sign become % and two hex digits: "Cam 1" is written as "Cam%201".
std::string Escape(const std::string& name)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (c > ' ' && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out.empty() ? std::string("%00") : out;
}

// Reverses Escape. A percent sign must be followed by two characters: in "a%2" the sign is at
// index 1, 1 + 2 reaches the size 3, and the text is refused.
bool Unescape(const std::string& text, std::string& name)
{
    name.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            name += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const std::string digits = text.substr(i + 1, 2);
        // Checked before std::stoi, which throws when it finds no digit and would accept a leading
        // space or sign.
        if (!std::isxdigit(static_cast<unsigned char>(digits[0])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[1])))
            return false;
        const char c = static_cast<char>(std::stoi(digits, nullptr, 16));
        if (c != '\0')
            name += c;
        i += 2;
    }
    return !name.empty();
}

// Reads `count` finite numbers; false when the line has fewer or one is not a number.
template <typename T>
bool ReadNumbers(std::istringstream& in, T* values, size_t count)
{
    // With a count of 0 nothing is read and `values` is not touched, so the data pointer of an
    // empty vector is fine here.
    for (size_t i = 0; i < count; ++i) {
        if (!(in >> values[i]) || !std::isfinite(static_cast<double>(values[i])))
            return false;
    }
    return true;
}

}  // namespace

// Ends any file still open, then writes the header in the order Read needs, cameras before the
// wand. It returns true only after the header has been flushed and the stream checked, so a write
// error shows here and not at the first frame.
bool CalibrationCaptureFile::Create(const std::string& path, const CaptureData& header, std::string& error)
{
    Close();
    failed = false;
    // Append writes exactly this many entries per frame, which is what Read expects from the
    // number of camera lines.
    cameraCount = header.cameras.size();
    std::string why;
    const int fd = Mox::OpenRegularFileForWriting(path, &why);
    if (fd < 0) {
        error = "The capture file " + path + " could not be created: " + why + ".";
        return false;
    }
    // The buffer takes over the descriptor and closes it when it is destroyed, so there is no
    // separate close call.
    buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
    stream.rdbuf(buffer.get());
    stream.clear();
    // Keeps the numbers independent of the program's global C++ locale, which could otherwise
    // group digits and write 1280 as "1,280".
    stream.imbue(std::locale::classic());
    // Nine significant digits are enough to bring any float back unchanged; the wand and L-frame
    // values are doubles and are rounded to nine digits.
    stream.precision(9);
    stream << kMagic << "\n";
    for (size_t i = 0; i < header.cameras.size(); ++i) {
        const CameraModel& m = header.cameras[i].start;
        stream << "camera " << i << " " << Escape(header.cameras[i].name) << " " << m.width << " " << m.height << " "
               << m.pixelSize << " " << m.focalLength << " " << m.scaleX << " " << m.scaleY << " " << m.principalX
               << " " << m.principalY;
        for (float d : m.distortion)
            stream << " " << d;
        stream << " " << static_cast<int>(m.fisheye) << "\n";
    }
    stream << "wand " << header.wand.MarkerCount();
    for (double o : header.wand.Offsets())
        stream << " " << o;
    stream << "\nlframe " << header.frame.MarkerCount();
    for (const Eigen::Vector3d& p : header.frame.Markers())
        stream << " " << p.x() << " " << p.y() << " " << p.z();
    stream << "\n";
    stream.flush();
    Mox::GrantUsersAccess(path, Mox::kFullFileAccess);
    if (!stream) {
        error = "The capture file " + path + " could not be written.";
        Close();
        return false;
    }
    return true;
}

// Writes "f", the timestamp and then, per camera, a count followed by that many x y pairs. With
// two cameras, one blob at (10, 20) in the first and none in the second at 1.5 gives "f 1.500000 1
// 10.0000 20.0000 0". After one failed write `failed` stays set until the next Create, so nothing
// follows a broken line.
bool CalibrationCaptureFile::Append(const CaptureFrame& frame)
{
    if (!buffer || failed)
        return false;
    char number[64];
    // Formatted by hand because the stream's nine significant digits would cut a large timestamp:
    // 1234567.123456 would become 1234567.12.
    std::snprintf(number, sizeof number, "f %.6f", frame.timestamp);
    stream << number;
    for (size_t c = 0; c < cameraCount; ++c) {
        const int count = c < frame.blobCounts.size() ? frame.blobCounts[c] : 0;
        const std::vector<Eigen::Vector2d>* blobs = c < frame.blobs.size() ? &frame.blobs[c] : nullptr;
        // A negative count means that the blobs were seen but their positions are not stored; this
        // also covers a list whose size disagrees with its count.
        if (count > kMaxStoredBlobs || !blobs || static_cast<int>(blobs->size()) != count) {
            stream << " " << -count;
            continue;
        }
        stream << " " << count;
        for (const Eigen::Vector2d& b : *blobs) {
            std::snprintf(number, sizeof number, " %.4f %.4f", b.x(), b.y());
            stream << number;
        }
    }
    // Each frame goes to the system at once, so a crash loses at most the line being written.
    stream << "\n";
    stream.flush();
    failed = !stream;
    return !failed;
}

bool CalibrationCaptureFile::Close()
{
    if (!buffer)
        return !failed;
    stream.flush();
    // Taken before the buffer is detached, since rdbuf(nullptr) sets the stream's bad bit.
    // Detaching comes before the reset so that the stream never points at a destroyed buffer.
    const bool ok = static_cast<bool>(stream) && !failed;
    stream.rdbuf(nullptr);
    buffer.reset();
    return ok;
}

// Reads line by line and dispatches on the first word. `data` is emptied at the start and again on
// damage, so a caller never gets a half-read capture along with false.
bool CalibrationCaptureFile::Read(const std::string& path, CaptureData& data, std::string& error, bool followLinks)
{
    data = CaptureData();
    std::string why;
    // The deleter closes the file on every return path; unique_ptr does not call it for a null
    // pointer.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(Mox::OpenRegularFile(path, &why, followLinks), &std::fclose);
    if (!in) {
        error = "The capture file " + path + " could not be opened: " + why + ".";
        return false;
    }
    auto fail = [&](size_t line, const std::string& what) {
        error = "The capture file " + path + " is damaged at line " + std::to_string(line) + ": " + what + ".";
        data = CaptureData();
        return false;
    };
    std::string line;
    size_t number = 0;
    bool haveWand = false, haveFrame = false;
    while (true) {
        line.clear();
        // Bounded line read: a line longer than the limit is damage, not a reason to allocate.
        int c;
        bool ended = false;
        while ((c = std::getc(in.get())) != EOF) {
            if (c == '\n') {
                ended = true;
                break;
            }
            if (line.size() >= kMaxLineLength)
                return fail(number + 1, "the line is too long");
            line += static_cast<char>(c);
        }
        // End of file right after a line end is the normal finish. Text without a line end goes on
        // to the checks below.
        if (!ended && line.empty())
            break;
        ++number;
        // Accepts files whose line ends were converted to CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (number == 1) {
            if (line != kMagic)
                return fail(1, "it does not start with \"" + std::string(kMagic) + "\"");
            continue;
        }
        // A crash mid-write leaves the last line without its end: drop it.
        if (!ended)
            break;
        std::istringstream fields(line);
        fields.imbue(std::locale::classic());
        std::string kind;
        fields >> kind;
        if (kind == "camera") {
            // Frame lines are sized by the number of cameras, so that number must be settled
            // before the wand line.
            if (!data.frames.empty() || haveWand)
                return fail(number, "a camera after the wand or the frames");
            size_t index = 0;
            std::string name;
            // The index must equal the number of cameras read so far, which rules out gaps,
            // duplicates and reordering; a camera's position in the vector is its number.
            if (!(fields >> index >> name) || index != data.cameras.size() || index >= kMaxCameras)
                return fail(number, "cameras must be numbered 0 upwards, at most 32");
            CaptureCamera camera;
            if (!Unescape(name, camera.name))
                return fail(number, "a camera name is not readable");
            CameraModel& m = camera.start;
            int size[2];
            float lens[6];
            int fisheye = 0;
            // Same order as in Create: width and height, then pixel size, focal length, both
            // scales and the principal point, then four distortion values and the fisheye flag.
            if (!ReadNumbers(fields, size, 2) || !ReadNumbers(fields, lens, 6) || !ReadNumbers(fields, m.distortion, 4) ||
                !(fields >> fisheye))
                return fail(number, "a camera line lacks numbers");
            if (size[0] < 16 || size[1] < 16 || size[0] > kMaxImageSide || size[1] > kMaxImageSide ||
                !(lens[0] > 0.0f) || !(lens[1] > 0.0f) || !(lens[2] > 0.0f) || !(lens[3] > 0.0f))
                return fail(number, "a camera's image size or lens is impossible");
            m.width = size[0];
            m.height = size[1];
            m.pixelSize = lens[0];
            m.focalLength = lens[1];
            m.scaleX = lens[2];
            m.scaleY = lens[3];
            m.principalX = lens[4];
            m.principalY = lens[5];
            m.fisheye = fisheye ? 1 : 0;
            // Runs once the fields read from the line are all in place.
            m.UpdateDerived();
            data.cameras.push_back(std::move(camera));
        } else if (kind == "wand") {
            size_t count = 0;
            // The range is checked before the vector is sized, so a damaged count cannot cause a
            // huge allocation.
            if (!(fields >> count) || count < CalibrationWand::kMinMarkers || count > CalibrationWand::kMaxMarkers)
                return fail(number, "the wand has 3 to 8 markers");
            std::vector<double> offsets(count);
            std::string why;
            if (!ReadNumbers(fields, offsets.data(), count) || !CalibrationWand::FromOffsets(offsets, data.wand, why))
                return fail(number, "the wand is not usable (" + why + ")");
            haveWand = true;
        } else if (kind == "lframe") {
            size_t count = 0;
            if (!(fields >> count) || count < LFrame::kMinMarkers || count > LFrame::kMaxMarkers)
                return fail(number, "the L-frame has 3 or 4 markers");
            // Three values per marker in x, y, z order; marker 1 takes values 3 to 5.
            std::vector<double> values(3 * count);
            std::vector<Eigen::Vector3d> markers;
            if (!ReadNumbers(fields, values.data(), values.size()))
                return fail(number, "the L-frame lacks numbers");
            for (size_t i = 0; i < count; ++i)
                markers.emplace_back(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
            std::string why;
            if (!LFrame::FromMarkers(markers, data.frame, why))
                return fail(number, "the L-frame is not usable (" + why + ")");
            haveFrame = true;
        } else if (kind == "f") {
            // From here on the camera count is needed to split the line, and every stored frame
            // has a complete header before it.
            if (data.cameras.empty() || !haveWand || !haveFrame)
                return fail(number, "a frame before the cameras, the wand and the L-frame");
            if (data.frames.size() >= kMaxFrames)
                return fail(number, "more than 2000000 frames");
            CaptureFrame frame;
            if (!ReadNumbers(fields, &frame.timestamp, 1))
                return fail(number, "a frame without its timestamp");
            frame.blobs.resize(data.cameras.size());
            frame.blobCounts.resize(data.cameras.size());
            for (size_t c = 0; c < data.cameras.size(); ++c) {
                int count = 0;
                // The upper limit bounds the allocation below, and the lower one keeps the
                // negation from overflowing at the smallest int.
                if (!(fields >> count) || count > kMaxStoredBlobs || count < -1000000)
                    return fail(number, "a blob count is missing or out of range");
                // "-40" gives a count of 40 with an empty blob list, so users of the data must not
                // take blobs.size() for the number seen.
                frame.blobCounts[c] = count < 0 ? -count : count;
                if (count < 0)
                    continue;
                std::vector<double> xy(2 * static_cast<size_t>(count));
                if (!ReadNumbers(fields, xy.data(), xy.size()))
                    return fail(number, "a frame lacks blob positions");
                for (int b = 0; b < count; ++b)
                    frame.blobs[c].emplace_back(xy[2 * b], xy[2 * b + 1]);
            }
            std::string rest;
            // Left-over text means that the counts and positions did not line up with the cameras,
            // so the values already read cannot be relied on.
            if (fields >> rest)
                return fail(number, "a frame has more numbers than its cameras");
            data.frames.push_back(std::move(frame));
        } else {
            return fail(number, "unknown line \"" + kind + "\"");
        }
    }
    if (number == 0)
        return fail(1, "the file is empty");
    // Also catches a file that ended within its header, where the unfinished last line was dropped
    // above.
    if (data.cameras.empty() || !haveWand || !haveFrame)
        return fail(number, "the header is incomplete");
    return true;
}
