// The figures' arithmetic and wording, shared by the benchmark programs' tables.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace varnbench {

// The median of the samples (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A time as the tables print it: seconds, milliseconds or microseconds; "-" for none.
inline std::string FormatTime(double seconds) {
    if (seconds <= 0)
        return "-";
    char text[32];
    if (seconds >= 1)
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    else if (seconds >= 1e-3)
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    return text;
}

// A ratio with two decimals and an optional suffix ("x"); "-" when there is none.
inline std::string FormatRatio(double value, const char *suffix = "") {
    if (!std::isfinite(value) || value <= 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%s", value, suffix);
    return text;
}

} // namespace varnbench
