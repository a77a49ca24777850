#pragma once
// Resampling filters for C2PassScale: a response function of the distance from
// the output sample's centre, in source samples scaled by the shrink factor.
#include <cmath>

class CGenericFilter {
public:
    explicit CGenericFilter(double width) : width_(width) {}
    virtual ~CGenericFilter() = default;
    virtual double Filter(double x) const = 0;
    double GetWidth() const { return width_; }

protected:
    double width_;
};

// Lets through everything within half a sample: nearest-neighbour when
// enlarging, an average of the covered samples when shrinking.
class CBoxFilter : public CGenericFilter {
public:
    explicit CBoxFilter(double width = 0.5) : CGenericFilter(width) {}
    double Filter(double x) const override { return std::fabs(x) <= width_ ? 1.0 : 0.0; }
};
