// The command lines of the benchmark programs: "--flag=value" options and comma lists.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace varnbench {

// The value of `arg` when it is "FLAG=value", else nothing.
inline std::optional<std::string> OptionValue(const std::string &arg, const std::string &flag) {
    if (arg.rfind(flag + "=", 0) != 0)
        return std::nullopt;
    return arg.substr(flag.size() + 1);
}

// The items of a comma-separated list.
inline std::vector<std::string> CommaList(const std::string &text) {
    std::vector<std::string> items;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        items.push_back(item);
    return items;
}

} // namespace varnbench
