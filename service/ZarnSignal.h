#pragma once

namespace Kestrix {

// Completion callback of model changes. The base class ignores both calls; derive from it to be
// told. Called on the thread that made the change, with the interface lock held: an override
// must not call back into the tracker interface.
class ZarnSignal {
public:
    virtual ~ZarnSignal() = default;
    // The change succeeded.
    virtual void Notify() {}
    // Part of a status change failed; the code passed is 5.
    virtual void NotifyError(int code) { (void)code; }
};

}  // namespace Kestrix
