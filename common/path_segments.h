// Reading a path's segments: the texts between its slashes.
#pragma once

#include <string_view>

namespace varn {

// Whether one of the path's segments is exactly `segment` (".", ".." or a name).
inline bool HasPathSegment(std::string_view path, std::string_view segment) {
    while (!path.empty()) {
        size_t slash = path.find('/');
        if (path.substr(0, slash) == segment)
            return true;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// Whether the path climbs with a ".." segment.
inline bool HasDotDotSegment(std::string_view path) {
    return HasPathSegment(path, "..");
}

} // namespace varn
