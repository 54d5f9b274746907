/*
 * Looks a group up by exact name before adding it; on reuse the description given first stands,
 * the new one is ignored.
 */
#include "groups.h"

namespace varncli {

CLI::App *Group(CLI::App &app, const std::string &name, const std::string &description) {
    auto existing = app.get_subcommands([&](CLI::App *sub) { return sub->get_name() == name; });
    if (!existing.empty())
        return existing.front();
    CLI::App *group = app.add_subcommand(name, description);
    group->require_subcommand(1);
    return group;
}

} // namespace varncli
