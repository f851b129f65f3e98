// otracker.ref: any text parses without harm; a matrix that is accepted reads back from its
// written form to the same written form.

#include <cstddef>
#include <cstdint>
#include <string>

#include "acquisition/ReferenceFrame.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ReferenceFrame::Matrix44 m;
    if (!ReferenceFrame::Parse(std::string(reinterpret_cast<const char*>(data), size), m))
        return 0;
    const bool valid = ReferenceFrame::IsValid(m);
    const std::string written = ReferenceFrame::Format(m);
    ReferenceFrame::Matrix44 again;
    FuzzCheck(ReferenceFrame::Parse(written, again), "a written reference reads back");
    FuzzCheck(ReferenceFrame::Format(again) == written, "a written reference reads back to the same text");
    // Six significant digits keep a rigid transform rigid.
    if (valid && m[12] == 0.0f && m[13] == 0.0f && m[14] == 0.0f && m[15] == 1.0f)
        FuzzCheck(ReferenceFrame::IsValid(again), "a written valid reference reads back valid");
    return 0;
}
