// Figures the benchmarks print.
#pragma once

#include <algorithm>
#include <vector>

namespace bc::bench {

// The value at fraction q (0.5 the median, 0.99 the 99th percentile) of the samples; 0 without any.
inline double percentile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, size_t(q * double(samples.size())))];
}

} // namespace bc::bench
