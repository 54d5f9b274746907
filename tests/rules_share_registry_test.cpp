// The share registry read once for a report (rules/share_registry.h): a target resolved with it
// gets the very answer VARNShareGet gives, without asking it where the registry can answer.
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "rules/share_registry.h"
#include "rules/target.h"
#include "support/sysroot.h"

namespace {

namespace fs = std::filesystem;
using varn::rules::Resolution;
using varn::rules::ResolveTarget;
using varn::rules::ShareRegistry;
using varn::rules::Walk;

class ShareRegistryTest : public varntest::SysRootTest {};

TEST_F(ShareRegistryTest, TargetsResolveAsWithTheShareLookup) {
    fs::create_directories(Path("/share/pub/in"));
    const std::string long_name(300, 'n');
    const std::string long_path = "/" + std::string(5000, 'p');
    const struct {
        const char *what;
        std::optional<std::string> registry; // nothing: no file; "DIR": a directory in its place
        bool registry_answers;               // the registry could be read
        bool holds_unfit = false;            // shares too long for VARNShareGet's record
    } settings[] = {
        {"a registry",
         "[pub]\npath=" + Path("/share/pub") + "\n[pub]\npath=/elsewhere\n" +
             "[empty]\npath=\n[rel]\npath=share/pub\n[" + long_name +
             "]\npath=/x\n[long]\npath=" + long_path + "\n",
         true, true},
        {"no registry", std::nullopt, true},
        {"a registry that cannot be read", "DIR", false},
    };
    const char *targets[] = {"/pub",   "/pub/in", "/pub/nosuch", "/nosuch",
                             "/empty", "/rel",    "/long",       "/home"};
    for (const auto &setting : settings) {
        SCOPED_TRACE(setting.what);
        fs::remove_all(Path("/etc/varn/shares.conf"));
        if (setting.registry == "DIR")
            fs::create_directory(Path("/etc/varn/shares.conf"));
        else if (setting.registry)
            WriteFile("/etc/varn/shares.conf", *setting.registry);
        varn::rules::ReportCache report;
        const ShareRegistry *registry = report.shares();
        ASSERT_EQ(registry != nullptr, setting.registry_answers);
        std::vector<std::string> all(std::begin(targets), std::end(targets));
        all.push_back("/" + long_name);
        for (const std::string &target : all) {
            SCOPED_TRACE(target.substr(0, 20));
            varntest::ResetCallCounts();
            Resolution read_once =
                ResolveTarget(target, Path("/share/pub"), Walk::Examine, &report);
            const int asked = varntest::CallCount("VARNShareGet");
            Resolution looked_up = ResolveTarget(target, Path("/share/pub"), Walk::Examine);
            EXPECT_EQ(read_once.verdict, looked_up.verdict);
            EXPECT_EQ(read_once.invalid, looked_up.invalid);
            EXPECT_EQ(read_once.base, looked_up.base);
            EXPECT_EQ(read_once.path, looked_up.path);
            // Only what the record could not hold is asked of the platform (which fails).
            const int alone = varntest::CallCount("VARNShareGet") - asked;
            const bool unfit =
                setting.holds_unfit && (target == "/long" || target == "/" + long_name);
            EXPECT_EQ(asked, registry && !unfit ? 0 : alone);
        }
    }
}

} // namespace
