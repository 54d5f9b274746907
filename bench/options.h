// The command lines of the benchmark programs: "--flag=value" options and comma lists.
#pragma once

#include <cstdlib>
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

// The numbers of a comma-separated list of sizes ("1000,10000"), each read as strtol reads it.
inline std::vector<long> SizeList(const std::string &text) {
    std::vector<long> sizes;
    for (const std::string &item : CommaList(text))
        sizes.push_back(std::strtol(item.c_str(), nullptr, 10));
    return sizes;
}

} // namespace varnbench
