/*
 * Turns tracker records into JSON in two ways: as Poco object trees, and as text written straight
 * into a string for whole frames. Both ways take a pose's points through the same sorting view,
 * and both must give the same keys in the same byte order, so a field added to one belongs in the
 * other at its sorted place. The text way first adds up a worst-case length, then a writer fills
 * that room and trims the rest. Its floats go through an integer-only conversion to the shortest
 * digits. A separate helper repairs strings that are not well-formed UTF-8.
 */
#include "rest/JsonBuilders.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <Poco/JSONString.h>
#include <Poco/NumericString.h>

namespace Kestrix {
namespace JsonBuilders {

namespace {

Poco::JSON::Object::Ptr NewObject() {
    // No insertion-order preservation: keys are written in ascending byte order.
    return new Poco::JSON::Object();
}

Poco::JSON::Object::Ptr Wrap(const std::string& key, const Poco::JSON::Object::Ptr& value) {
    Poco::JSON::Object::Ptr outer = NewObject();
    outer->set(key, value);
    return outer;
}

// A pose's points by ascending id, keeping the set's order among equal ids. An insertion sort
// into room of its own: a pose has a handful of points, nearly always in id order already, and
// the event text of every frame walks every pose.
class PointsById {
public:
    // Keeps pointers into pose.points instead of copies, so the pose must outlive this object and
    // stay unchanged while it is in use.
    explicit PointsById(const TargetPose& pose) {
        const std::size_t count = pose.points.size();
        if (count > kInline) {
            spilled.resize(count);
        }
        first = count > kInline ? spilled.data() : inlined.data();
        last = first;
        for (const auto& entry : pose.points) {
            const DataPoint* point = &entry.second;
            const DataPoint** at = last++;
            // The strict comparison stops at an equal id, which is what keeps equal ids in set
            // order. For ids 1, 3, 2 the last point moves 3 up one slot and lands between them.
            for (; at > first && (*(at - 1))->id > point->id; --at) {
                *at = *(at - 1);
            }
            *at = point;
        }
    }
    // first and last may point into this object's own array, so a copy would walk the storage of
    // its source.
    PointsById(const PointsById&) = delete;
    PointsById& operator=(const PointsById&) = delete;

    const DataPoint* const* begin() const { return first; }
    const DataPoint* const* end() const { return last; }

private:
    static constexpr std::size_t kInline = 32;
    // Left uninitialised on purpose of speed or not, its slots hold nothing until filled; readers
    // must stay between first and last.
    std::array<const DataPoint*, kInline> inlined;
    std::vector<const DataPoint*> spilled;
    const DataPoint** first = nullptr;
    const DataPoint** last = nullptr;
};

// Most characters the writer's text of a float takes ("-0.00000123456789", "-1.23456789e+38").
constexpr std::size_t kMostFloatChars = 24;
// The longest 32-bit int, -2147483648, takes 11.
constexpr std::size_t kMostIntChars = 12;

// Writes the event text into room reserved for the worst case up front, so no write checks
// for space. The texts of the values are those the JSON writer makes of a Var holding them:
// NumberFormatter's float and double formatting, decimal ints, strings escaped and quoted by
// toJSON.
class FrameWriter {
public:
    // The argument most has to be a true upper bound on everything written later, because a write
    // past it would leave the string's buffer. Text already in out is kept.
    FrameWriter(std::string& out, std::size_t most) : out(out) {
        const std::size_t start = out.size();
        out.resize(start + most);
        // Points into the string's buffer, so nothing else may change out while the writer lives.
        at = &out[start];
    }
    // Cuts off the unused room, so out has its right length only once the writer is destroyed.
    ~FrameWriter() { out.resize(static_cast<std::size_t>(at - out.data())); }
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    template <std::size_t N>
    void Literal(const char (&text)[N]) {
        // N counts the literal's closing zero, which must not get into the text.
        std::memcpy(at, text, N - 1);
        at += N - 1;
    }
    void Char(char c) { *at++ = c; }
    void Float(float value) { at = WriteShortestFloat(at, value); }
    void Int(int value) { at = std::to_chars(at, at + kMostIntChars, value).ptr; }
    void Double(double value) {
        // The library ends its text with a zero, so the number is made in a buffer of its own and
        // only its characters are copied over.
        char buffer[POCO_MAX_FLT_STRING_LEN];
        Poco::doubleToStr(buffer, POCO_MAX_FLT_STRING_LEN, value);
        const std::size_t length = std::strlen(buffer);
        std::memcpy(at, buffer, length);
        at += length;
    }
    // Most characters String(value) writes: \u00XX for every byte, and the quotes.
    static std::size_t MostStringChars(const std::string& value) { return 6 * value.size() + 2; }
    void String(const std::string& value) {
        // Printable ASCII other than '"', '\\' and '/' is written as it is; anything else the
        // library's escaping decides.
        const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
            // A byte of 0x80 or more fails one of the first two tests whether char is signed or
            // not, so text beyond ASCII goes to the library.
            return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/';
        });
        const std::string escaped = plain ? std::string() : Poco::toJSON(value, Poco::JSON_WRAP_STRINGS);
        if (plain) {
            *at++ = '"';
            std::memcpy(at, value.data(), value.size());
            at += value.size();
            *at++ = '"';
        } else {
            std::memcpy(at, escaped.data(), escaped.size());
            at += escaped.size();
        }
    }

private:
    std::string& out;
    char* at = nullptr;
};

// Comes to 48 + 12 + 3 * 24 = 132. Raise it when WriteDataPoint gains a field, since FrameWriter
// relies on it for room.
constexpr std::size_t kMostDataPointChars = 48 + kMostIntChars + 3 * kMostFloatChars;

void WriteDataPoint(FrameWriter& out, const DataPoint& point) {
    out.Literal("{\"DataPoint\":{\"id\":");
    out.Int(point.id);
    out.Literal(",\"position\":{\"x\":");
    out.Float(point.position[0]);
    out.Literal(",\"y\":");
    out.Float(point.position[1]);
    out.Literal(",\"z\":");
    out.Float(point.position[2]);
    out.Literal("}}}");
}

std::size_t MostTargetPoseChars(const TargetPose& pose) {
    // The + 1 beside a point or a matrix number is room for its comma. Names count at six
    // characters a byte, their worst case when escaped.
    return 96 + kMostIntChars + pose.points.size() * (kMostDataPointChars + 1) + 16 * (kMostFloatChars + 1) +
           FrameWriter::MostStringChars(pose.name) + FrameWriter::MostStringChars(pose.uuid);
}

void WriteTargetPose(FrameWriter& out, const TargetPose& pose) {
    out.Literal("{\"TargetPose\":{\"Points\":[");
    bool first = true;
    // The range-for keeps the temporary view alive until the loop ends.
    for (const DataPoint* point : PointsById(pose)) {
        if (!first) out.Char(',');
        first = false;
        WriteDataPoint(out, *point);
    }
    // Capitals sort before small letters in byte order, so this key comes before "id".
    out.Literal("],\"TransformationMatrix\":[");
    for (std::size_t i = 0; i < pose.transformationMatrix.size(); ++i) {
        if (i > 0) out.Char(',');
        out.Float(pose.transformationMatrix[i]);
    }
    out.Literal("],\"id\":");
    out.Int(pose.id);
    out.Literal(",\"name\":");
    out.String(pose.name);
    out.Literal(",\"uuid\":");
    out.String(pose.uuid);
    out.Literal("}}");
}

}  // namespace

Poco::JSON::Object::Ptr BuildPosition(float x, float y, float z) {
    Poco::JSON::Object::Ptr position = NewObject();
    position->set("x", x);
    position->set("y", y);
    position->set("z", z);
    return position;
}

Poco::JSON::Array::Ptr BuildMatrix(const Matrix4x4f& matrix) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (float value : matrix) array->add(value);
    return array;
}

Poco::JSON::Object::Ptr BuildNamedMatrix(const std::string& key, const Matrix4x4f& matrix) {
    Poco::JSON::Object::Ptr object = NewObject();
    object->set(key, BuildMatrix(matrix));
    return object;
}

Poco::JSON::Array::Ptr BuildNameList(const std::vector<std::string>& names) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (const std::string& name : names) array->add(name);
    return array;
}

Poco::JSON::Array::Ptr BuildIntList(const std::vector<int>& values) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (int value : values) array->add(value);
    return array;
}

Poco::JSON::Array::Ptr BuildFloatList(const std::vector<float>& values) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (float value : values) array->add(value);
    return array;
}

Poco::JSON::Object::Ptr BuildModelPoint(float x, float y, float z, float w) {
    Poco::JSON::Object::Ptr point = NewObject();
    point->set("w", w);
    point->set("x", x);
    point->set("y", y);
    point->set("z", z);
    return point;
}

Poco::JSON::Object::Ptr BuildDataPoint(const DataPoint& point) {
    Poco::JSON::Object::Ptr inner = NewObject();
    inner->set("id", point.id);
    inner->set("position", BuildPosition(point.position[0], point.position[1], point.position[2]));
    return Wrap("DataPoint", inner);
}

Poco::JSON::Object::Ptr BuildTargetPose(const TargetPose& pose) {
    // Clients see the points by ascending id, whatever the set is keyed by.
    Poco::JSON::Array::Ptr points = new Poco::JSON::Array();
    for (const DataPoint* point : PointsById(pose)) points->add(BuildDataPoint(*point));

    // The order of these calls does not matter, as the object sorts its keys; in WriteTargetPose
    // the order is fixed by hand.
    Poco::JSON::Object::Ptr inner = NewObject();
    inner->set("Points", points);
    inner->set("TransformationMatrix", BuildMatrix(pose.transformationMatrix));
    inner->set("id", pose.id);
    inner->set("name", pose.name);
    inner->set("uuid", pose.uuid);
    return Wrap("TargetPose", inner);
}

Poco::JSON::Object::Ptr BuildTrackerData(const TrackerData& data) {
    Poco::JSON::Array::Ptr points = new Poco::JSON::Array();
    // These points keep the order of data.points; the sorting by id applies to the points inside a
    // pose.
    for (const DataPoint& point : data.points) points->add(BuildDataPoint(point));
    Poco::JSON::Array::Ptr poses = new Poco::JSON::Array();
    for (const TargetPose& pose : data.targetPoses) poses->add(BuildTargetPose(pose));

    Poco::JSON::Object::Ptr inner = NewObject();
    inner->set("Points", points);
    inner->set("TargetPoses", poses);
    inner->set("seqnumber", data.seqnumber);
    inner->set("timestamp", data.timestamp);
    return Wrap("TrackerData", inner);
}

namespace {

// The shortest decimal that reads back to a float (Ryu, Adams 2018), as digits and exponent:
// on varied values ~35 ns a float against ~60 ns for std::to_chars and the rewriting of its
// scientific text, the most of an event's cost (a 20-target frame has 640 floats).
// Tables: kPow5Inv[q] = floor(2^(Pow5Bits(q) - 1 + 59) / 5^q) + 1 and
// kPow5[i] = floor(5^i / 2^(Pow5Bits(i) - 61)), for every q and i a float needs.
constexpr int kPow5InvBits = 59;
// The entries of kPow5 are scaled to 61 bits: for i = 0 the formula gives 1 * 2^60.
constexpr int kPow5Bits = 61;
// Covers q from 0 to 30: the largest finite exponentBits, 254, gives e2 = 254 - 152 = 102, and
// Log10Pow2(102) is 30.
constexpr std::uint64_t kPow5Inv[31] = {
    0x0800000000000001u, 0x0666666666666667u, 0x051EB851EB851EB9u,
    0x04189374BC6A7EFAu, 0x068DB8BAC710CB2Au, 0x053E2D6238DA3C22u,
    0x0431BDE82D7B634Eu, 0x06B5FCA6AF2BD216u, 0x055E63B88C230E78u,
    0x044B82FA09B5A52Du, 0x06DF37F675EF6EAEu, 0x057F5FF85E592558u,
    0x0465E6604B7A8447u, 0x0709709A125DA071u, 0x05A126E1A84AE6C1u,
    0x0480EBE7B9D58567u, 0x0734ACA5F6226F0Bu, 0x05C3BD5191B525A3u,
    0x049C97747490EAE9u, 0x0760F253EDB4AB0Eu, 0x05E72843249088D8u,
    0x04B8ED0283A6D3E0u, 0x078E480405D7B966u, 0x060B6CD004AC9452u,
    0x04D5F0A66A23A9DBu, 0x07BCB43D769F762Bu, 0x063090312BB2C4EFu,
    0x04F3A68DBC8F03F3u, 0x07EC3DAF94180651u, 0x065697BFA9ACD1DAu,
    0x051212FFBAF0A7E2u,
};
// Covers i from 0 to 47: the smallest e2, -151, gives q = 105 and i = 151 - 105 = 46, and the step
// that recovers a dropped digit reads i + 1.
constexpr std::uint64_t kPow5[48] = {
    0x1000000000000000u, 0x1400000000000000u, 0x1900000000000000u,
    0x1F40000000000000u, 0x1388000000000000u, 0x186A000000000000u,
    0x1E84800000000000u, 0x1312D00000000000u, 0x17D7840000000000u,
    0x1DCD650000000000u, 0x12A05F2000000000u, 0x174876E800000000u,
    0x1D1A94A200000000u, 0x12309CE540000000u, 0x16BCC41E90000000u,
    0x1C6BF52634000000u, 0x11C37937E0800000u, 0x16345785D8A00000u,
    0x1BC16D674EC80000u, 0x1158E460913D0000u, 0x15AF1D78B58C4000u,
    0x1B1AE4D6E2EF5000u, 0x10F0CF064DD59200u, 0x152D02C7E14AF680u,
    0x1A784379D99DB420u, 0x108B2A2C28029094u, 0x14ADF4B7320334B9u,
    0x19D971E4FE8401E7u, 0x1027E72F1F128130u, 0x1431E0FAE6D7217Cu,
    0x193E5939A08CE9DBu, 0x1F8DEF8808B02452u, 0x13B8B5B5056E16B3u,
    0x18A6E32246C99C60u, 0x1ED09BEAD87C0378u, 0x13426172C74D822Bu,
    0x1812F9CF7920E2B6u, 0x1E17B84357691B64u, 0x12CED32A16A1B11Eu,
    0x178287F49C4A1D66u, 0x1D6329F1C35CA4BFu, 0x125DFA371A19E6F7u,
    0x16F578C4E0A060B5u, 0x1CB2D6F618C878E3u, 0x11EFC659CF7D4B8Du,
    0x166BB7F0435C9E71u, 0x1C06A5EC5433C60Du, 0x118427B3B4A05BC8u,
};

// ceil(log2(5^e)) for e > 0, 1 for e = 0; floor(log10(2^e)), floor(log10(5^e)); all for e <= 3528.
int Pow5Bits(int e) { return static_cast<int>((static_cast<std::uint32_t>(e) * 1217359u) >> 19) + 1; }
// A fixed-point product: for e = 10 it is 789130 >> 18 = 3, as 2^10 is 1024. The limit of 3528
// comes from Pow5Bits, whose product would overflow 32 bits at 3529.
std::uint32_t Log10Pow2(int e) { return (static_cast<std::uint32_t>(e) * 78913u) >> 18; }
std::uint32_t Log10Pow5(int e) { return (static_cast<std::uint32_t>(e) * 732923u) >> 20; }

// value must not be 0, which would divide for ever. The callers pass mv, mp or mm, which are at
// least 2 for a non-zero float.
bool MultipleOfPowerOf5(std::uint32_t value, std::uint32_t p) {
    std::uint32_t count = 0;
    for (; value % 5 == 0; value /= 5) ++count;
    return count >= p;
}
// p must stay below 32 for the shift to be defined; the caller passes at most 29.
bool MultipleOfPowerOf2(std::uint32_t value, std::uint32_t p) { return (value & ((1u << p) - 1)) == 0; }

// (m * factor) >> shift, shift > 32.
std::uint32_t MulShift(std::uint32_t m, std::uint64_t factor, int shift) {
    // The full product can take 96 bits, so it is built from two 64-bit halves. The lowest 32 bits
    // can be dropped early because the shift discards them anyway.
    const std::uint64_t low = static_cast<std::uint64_t>(m) * static_cast<std::uint32_t>(factor);
    const std::uint64_t high = static_cast<std::uint64_t>(m) * static_cast<std::uint32_t>(factor >> 32);
    return static_cast<std::uint32_t>(((low >> 32) + high) >> (shift - 32));
}

// A finite non-zero float's magnitude as digits * 10^exponent, the fewest digits that read back.
struct Decimal {
    // 1.5 is held as digits 15 and exponent -1; the sign is left to the caller.
    std::uint32_t digits;
    int exponent;
};

// Scales the value and its rounding bounds by a power of ten, then drops digits while the bounds
// still differ above the last one. For 1.5, m2 is 12582912 and e2 is -25; scaling by 10^8 gives vr
// = 150000000 between vm = 149999994 and vp = 150000005. Seven digits drop away, leaving 15 with
// exponent -8 + 7 = -1. Zero, infinity and nan must not come here.
Decimal ShortestDecimal(std::uint32_t mantissaBits, std::uint32_t exponentBits) {
    int e2 = 0;
    std::uint32_t m2 = 0;
    if (exponentBits == 0) {
        // Subnormals have no hidden leading bit and share the exponent of the smallest normal
        // floats. The final - 2 makes up for the factor 4 put on the mantissa below.
        e2 = 1 - 127 - 23 - 2;
        m2 = mantissaBits;
    } else {
        e2 = static_cast<int>(exponentBits) - 127 - 23 - 2;
        m2 = (1u << 23) | mantissaBits;
    }
    // The value and the halfway points to its neighbours, times 4 (ties go to the even mantissa).
    const bool acceptBounds = (m2 & 1) == 0;
    const std::uint32_t mv = 4 * m2;
    const std::uint32_t mp = 4 * m2 + 2;
    // At a power of two the lower neighbour is half as far away, so for 1.0 mm is mv - 1 instead
    // of mv - 2. The smallest normal float is the exception, since the subnormals below it have
    // the same spacing.
    const std::uint32_t mmShift = mantissaBits != 0 || exponentBits <= 1;
    const std::uint32_t mm = 4 * m2 - 1 - mmShift;

    std::uint32_t vr = 0, vp = 0, vm = 0;
    int e10 = 0;
    bool vmTrailingZeros = false, vrTrailingZeros = false;
    std::uint32_t lastRemovedDigit = 0;
    if (e2 >= 0) {
        // Large values are divided by 10^q, which brings all three numbers into 32 bits; e10
        // remembers the power taken out.
        const std::uint32_t q = Log10Pow2(e2);
        e10 = static_cast<int>(q);
        const int k = kPow5InvBits + Pow5Bits(static_cast<int>(q)) - 1;
        const int i = -e2 + static_cast<int>(q) + k;
        vr = MulShift(mv, kPow5Inv[q], i);
        vp = MulShift(mp, kPow5Inv[q], i);
        vm = MulShift(mm, kPow5Inv[q], i);
        // When the bounds already agree above their last digit, the loops below may remove
        // nothing, yet rounding needs the digit the scaling has just dropped. Scaling by one power
        // of ten less brings it back as the last digit.
        if (q != 0 && (vp - 1) / 10 <= vm / 10) {
            const int l = kPow5InvBits + Pow5Bits(static_cast<int>(q - 1)) - 1;
            lastRemovedDigit = MulShift(mv, kPow5Inv[q - 1], -e2 + static_cast<int>(q) - 1 + l) % 10;
        }
        if (q <= 9) {
            // At most one of mp, mv and mm is a multiple of 5.
            if (mv % 5 == 0) {
                // e2 is at least q, so the factors of two in 10^q divide out, and the division is
                // exact if 5^q divides mv.
                vrTrailingZeros = MultipleOfPowerOf5(mv, q);
            } else if (acceptBounds) {
                vmTrailingZeros = MultipleOfPowerOf5(mm, q);
            } else {
                // An exact upper bound that may not be used is lowered by one, so the digit search
                // cannot settle on it.
                vp -= MultipleOfPowerOf5(mp, q);
            }
        }
    } else {
        // Small values are multiplied up: vr is mv * 5^i / 2^q. For 1.5, q = 17 and i = 8.
        const std::uint32_t q = Log10Pow5(-e2);
        e10 = static_cast<int>(q) + e2;
        const int i = -e2 - static_cast<int>(q);
        const int k = Pow5Bits(i) - kPow5Bits;
        int j = static_cast<int>(q) - k;
        vr = MulShift(mv, kPow5[i], j);
        vp = MulShift(mp, kPow5[i], j);
        vm = MulShift(mm, kPow5[i], j);
        if (q != 0 && (vp - 1) / 10 <= vm / 10) {
            // One more factor of five and one less halving make the scaled value ten times larger,
            // so its last digit is the dropped one.
            j = static_cast<int>(q) - 1 - (Pow5Bits(i + 1) - kPow5Bits);
            lastRemovedDigit = MulShift(mv, kPow5[i + 1], j) % 10;
        }
        if (q <= 1) {
            // mv = 4 * m2 has two trailing zero bits, mp one, mm one when mmShift is 1.
            vrTrailingZeros = true;
            if (acceptBounds) {
                vmTrailingZeros = mmShift == 1;
            } else {
                --vp;
            }
        } else if (q < 31) {
            // mv is non-zero and below 2^26, so for q of 31 or more it cannot have enough factors
            // of two and the flag rightly stays false.
            vrTrailingZeros = MultipleOfPowerOf2(mv, q - 1);
        }
    }

    int removed = 0;
    std::uint32_t digits = 0;
    // An exact value or bound needs this slower path, because the flags have to see each digit as
    // it is removed.
    if (vmTrailingZeros || vrTrailingZeros) {
        while (vp / 10 > vm / 10) {
            // The lower bound stays exact only as long as the digits taken from it are zeros.
            vmTrailingZeros &= vm % 10 == 0;
            vrTrailingZeros &= lastRemovedDigit == 0;
            lastRemovedDigit = vr % 10;
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        // The flag is set only when the bounds may be used, so an exact lower bound can shed its
        // trailing zeros too and give a shorter result.
        if (vmTrailingZeros) {
            while (vm % 10 == 0) {
                vrTrailingZeros &= lastRemovedDigit == 0;
                lastRemovedDigit = vr % 10;
                vr /= 10;
                vp /= 10;
                vm /= 10;
                ++removed;
            }
        }
        if (vrTrailingZeros && lastRemovedDigit == 5 && vr % 2 == 0) {
            lastRemovedDigit = 4;  // exactly halfway: round to even
        }
        // The condition adds 1 to round up: either the last removed digit asks for it, or vr was
        // cut down to a lower bound that may not be used.
        digits = vr + ((vr == vm && (!acceptBounds || !vmTrailingZeros)) || lastRemovedDigit >= 5);
    } else {
        // The common case: no bound is exactly representable. Two digits at a time first.
        while (vp / 100 > vm / 100) {
            // Of the two digits removed, the tens digit decides the rounding: 12363 becomes 123
            // with 6 as the last removed digit.
            lastRemovedDigit = (vr % 100) / 10;
            vr /= 100;
            vp /= 100;
            vm /= 100;
            removed += 2;
        }
        while (vp / 10 > vm / 10) {
            lastRemovedDigit = vr % 10;
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        // If vr equals vm, the cut has taken it down to or below the lower bound, so the next
        // number up is used.
        digits = vr + (vr == vm || lastRemovedDigit >= 5);
    }
    return {digits, e10 + removed};
}

// Digits of a value below 10^10, from its bit length and one comparison instead of a loop
// whose end mispredicts.
int DecimalLength(std::uint32_t value) {
    static constexpr std::uint32_t kPowers[] = {1u, 10u, 100u, 1000u, 10000u, 100000u,
                                                1000000u, 10000000u, 100000000u, 1000000000u};
    // The | 1u is needed because __builtin_clz is undefined for 0. Both 999 and 1000 have 10 bits,
    // so lower is 3 for each; the comparison with 1000 then gives 3 and 4.
    const int bits = 32 - __builtin_clz(value | 1u);
    const int lower = (bits * 1233) >> 12;  // floor(log10(2^bits)), 1233 / 4096 ~ log10(2)
    return lower + (value >= kPowers[lower]);
}

// The pair for n starts at offset 2 * n, so 07 is found at 14.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The `length` decimal digits of value, leading zeros included, ending at end.
void WriteDigits(char* end, std::uint32_t value, int length) {
    // Works from the right, two digits a round: 15203 with length 5 writes 03, then 52, and leaves
    // the 1 for the last step. A length shorter than the number would lose its leading digits.
    for (; length >= 2; length -= 2) {
        const std::uint32_t pair = value % 100;
        value /= 100;
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * pair, 2);
    }
    if (length == 1) {
        *--end = static_cast<char>('0' + value);
    }
}

}  // namespace

char* WriteShortestFloat(char* out, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t mantissaBits = bits & 0x7FFFFFu;
    const std::uint32_t exponentBits = (bits >> 23) & 0xFFu;
    // All exponent bits set marks nan or infinity, which have no digits to compute. The sign of a
    // nan is not written.
    if (exponentBits == 0xFF) {
        if (mantissaBits != 0) {
            std::memcpy(out, "nan", 3);
            return out + 3;
        }
        if ((bits >> 31) != 0) *out++ = '-';
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    // Zero has to leave here, as mm in ShortestDecimal would wrap around below zero.
    if (exponentBits == 0 && mantissaBits == 0) {
        *out++ = '0';  // also for -0
        return out;
    }
    if ((bits >> 31) != 0) *out++ = '-';
    const Decimal decimal = ShortestDecimal(mantissaBits, exponentBits);
    const int length = DecimalLength(decimal.digits);
    // For 1.5 this is -1 + 2 - 1 = 0.
    const int exponent = decimal.exponent + length - 1;  // of the first digit

    // Plain decimals from 1e-6 up to below 1e6, otherwise d.ddde+X / d.ddde-X.
    if (exponent >= -6 && exponent < 6) {
        const int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            *out++ = '0';
            *out++ = '.';
            // 0.00123 has digits 123 and exponent -3, so point is -2 and two zeros go between the
            // point and the digits.
            out = std::fill_n(out, -point, '0');
            WriteDigits(out + length, decimal.digits, length);
            return out + length;
        }
        // The digits end before the decimal point, so zeros fill the gap: 1200 has digits 12 and
        // point 4, and gets two.
        if (point >= length) {
            WriteDigits(out + length, decimal.digits, length);
            return std::fill_n(out + length, point - length, '0');
        }
        // The digits one place to the left, then the first ones moved back over the point.
        WriteDigits(out + length + 1, decimal.digits, length);
        // For 12.5 the digits 125 stand one place to the right; moving 12 back frees the place for
        // the point. The ranges can overlap, which memcpy would not allow.
        std::memmove(out, out + 1, static_cast<std::size_t>(point));
        out[point] = '.';
        return out + length + 1;
    }
    WriteDigits(out + length + 1, decimal.digits, length);
    // The first digit moves left and its old place takes the point. A single digit needs no point,
    // so the 'e' overwrites that place, as in 1e+7.
    out[0] = out[1];
    if (length > 1) {
        out[1] = '.';
        out += length + 1;
    } else {
        out += 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    // The exponent is not padded, so 15000000 becomes 1.5e+7. A float's exponent has at most two
    // digits, which fit the four places allowed.
    return std::to_chars(out, out + 4, exponent < 0 ? -exponent : exponent).ptr;
}

void AppendShortestFloat(std::string& out, float value) {
    char buffer[kMostFloatChars];
    // Two pointers select the range form of append, which takes the characters from buffer up to
    // the returned end.
    out.append(buffer, WriteShortestFloat(buffer, value));
}

std::string TrackerDataText(const TrackerData& data) {
    std::string out;
    AppendTrackerDataText(out, data);
    return out;
}

void AppendTrackerDataText(std::string& out, const TrackerData& data) {
    // The 128 covers the fixed text and the sequence number, and the Poco constant the timestamp.
    // Every point and pose adds its own worst case and a comma.
    std::size_t most = 128 + POCO_MAX_FLT_STRING_LEN + data.points.size() * (kMostDataPointChars + 1);
    for (const TargetPose& pose : data.targetPoses) most += MostTargetPoseChars(pose) + 1;
    // Lives until the function returns, and its destructor then trims out; out must not be read or
    // changed before that.
    FrameWriter writer(out, most);
    writer.Literal("{\"TrackerData\":{\"Points\":[");
    for (std::size_t i = 0; i < data.points.size(); ++i) {
        if (i > 0) writer.Char(',');
        WriteDataPoint(writer, data.points[i]);
    }
    writer.Literal("],\"TargetPoses\":[");
    for (std::size_t i = 0; i < data.targetPoses.size(); ++i) {
        if (i > 0) writer.Char(',');
        WriteTargetPose(writer, data.targetPoses[i]);
    }
    writer.Literal("],\"seqnumber\":");
    writer.Int(data.seqnumber);
    writer.Literal(",\"timestamp\":");
    writer.Double(data.timestamp);
    writer.Literal("}}");
}

Poco::JSON::Object::Ptr BuildModelData(const ModelData& model) {
    Poco::JSON::Array::Ptr edges = new Poco::JSON::Array();
    // Rows are taken as they are, so they may differ in length, and an empty row becomes an empty
    // array.
    for (const std::vector<float>& row : model.edges) edges->add(BuildFloatList(row));
    Poco::JSON::Array::Ptr points = new Poco::JSON::Array();
    for (const std::array<float, 4>& p : model.points) points->add(BuildModelPoint(p[0], p[1], p[2], p[3]));

    Poco::JSON::Object::Ptr inner = NewObject();
    inner->set("edges", edges);
    inner->set("id", model.id);
    inner->set("name", model.name);
    inner->set("points", points);
    inner->set("status", model.status);
    inner->set("uuid", model.uuid);
    return Wrap("ModelData", inner);
}

Poco::JSON::Object::Ptr BuildExtendedModelList(const ExtendedModelList& list) {
    Poco::JSON::Object::Ptr inner = NewObject();
    inner->set("id", BuildIntList(list.ids));
    inner->set("name", BuildNameList(list.names));
    inner->set("status", BuildIntList(list.statuses));
    inner->set("uuid", BuildNameList(list.uuids));
    return Wrap("ExtendedModelList", inner);
}

Poco::JSON::Object::Ptr BuildModelList(const std::vector<std::string>& names) {
    Poco::JSON::Object::Ptr object = NewObject();
    // Set directly because Wrap takes an object as its value, and this one is an array.
    object->set("TargetList", BuildNameList(names));
    return object;
}

std::string ValidUtf8(const std::string& text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string valid;
    // Enough when nothing is replaced; each replaced byte grows to three, so the string may still
    // have to grow.
    valid.reserve(text.size());
    // The cast matters where char is signed: bytes of 0x80 and above would be negative and fail
    // every range test below.
    const auto byteAt = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = byteAt(at);
        // Stays 0 for bytes that cannot start a sequence, which are 0x80 to 0xC1 and 0xF5 to 0xFF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte (RFC 3629)
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        }
        // Checks the length first, so a sequence cut off by the end of the text is never read past
        // it.
        bool wellFormed = length > 0 && at + length <= text.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            const unsigned char next = byteAt(at + k);
            // The narrowed range applies to the second byte alone; later bytes take the full
            // continuation range.
            wellFormed = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        }
        if (wellFormed) {
            valid.append(text, at, length);
            at += length;
        } else {
            valid += kReplacement;
            // Moves on by one byte only, so a valid character right after a broken sequence is
            // kept: E2 82 41 gives two replacements and then A.
            ++at;
        }
    }
    return valid;
}

}  // namespace JsonBuilders
}  // namespace Kestrix
