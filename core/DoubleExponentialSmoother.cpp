/*
 * Chains two exponential averages and extrapolates from their difference to offset the lag.
 */
#include "core/DoubleExponentialSmoother.h"

DoubleExponentialSmoother::DoubleExponentialSmoother(double alpha) : alpha(alpha) {}

void DoubleExponentialSmoother::SetAlpha(double newAlpha)
{
    alpha = newAlpha;
    Reset();
}

void DoubleExponentialSmoother::Reset()
{
    s1 = kUnset;
    s2 = kUnset;
}

double DoubleExponentialSmoother::Update(double x)
{
    if (s1 > kUnsetThreshold) {
        s1 = x;
        s2 = x;
    }
    s1 = alpha * x + (1.0 - alpha) * s1;
    // Uses the s1 just updated: from 0, alpha 0.5 and x = 8 give 4, 2 and the result 6.
    s2 = alpha * s1 + (1.0 - alpha) * s2;
    return 2.0 * s1 - s2;
}
