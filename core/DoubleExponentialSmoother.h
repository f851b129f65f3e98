#pragma once

// Brown's double exponential smoothing of one scalar, in double precision.
// One per filtered pose component; bound to the thread of its owner.
class DoubleExponentialSmoother {
public:
    explicit DoubleExponentialSmoother(double alpha = 1.0);

    // Sets the smoothing factor and restarts the smoother.
    void SetAlpha(double alpha);
    double Alpha() const { return alpha; }

    // Forgets the history; the next update returns its input.
    void Reset();
    // True until the first update after a reset.
    bool IsUnset() const { return s1 > kUnsetThreshold; }
    // The first-order state (the last single-smoothed value).
    double Level() const { return s1; }

    // Feeds x and returns the smoothed, trend-corrected value 2 s1 - s2.
    double Update(double x);

private:
    static constexpr double kUnset = 1000000.0;
    static constexpr double kUnsetThreshold = 100000.0;

    double alpha;
    double s1 = kUnset;
    double s2 = kUnset;
};
