// libvarncore's last error: per thread, cleared on demand, and every code has words.
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "varncore.h"

namespace {

TEST(CoreLastErrorTest, EveryCodeOfTheHeaderHasItsOwnPhraseAndOthersAreUnknown) {
    // This list is kept by hand: a code added to the header is tested only once it is added here
    // as well.
    const int codes[] = {ERR_NOMEM,  ERR_NOT_FOUND, ERR_OPEN,          ERR_READ,
                         ERR_WRITE,  ERR_BAD_PARAM, ERR_NO_SUCH_SHARE, ERR_STAT,
                         ERR_RENAME, ERR_SUBCALL,   ERR_LOCK,          ERR_EXEC,
                         ERR_RANGE,  ERR_CONFLICT,  ERR_NOT_DURABLE};
    std::string unknown = VLIBCErrText(0x7777);
    EXPECT_EQ(unknown, "unknown error");
    EXPECT_EQ(std::string(VLIBCErrText(-1)), "unknown error");
    for (size_t i = 0; i < std::size(codes); ++i) {
        const char *text = VLIBCErrText(codes[i]);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string(text), unknown) << std::hex << codes[i];
        // Comparing with earlier entries only covers each pair once, 105 pairs for the 15 codes,
        // and never a code with itself.
        for (size_t j = 0; j < i; ++j)
            EXPECT_STRNE(text, VLIBCErrText(codes[j])) << std::hex << codes[i];
    }
}

TEST(CoreLastErrorTest, ClearForgetsTheCallingThreadsErrorOnly) {
    VLIBCErrSetEx(ERR_OPEN, "module_a", 12);
    std::thread other([] {
        VLIBCErrSetEx(ERR_READ, "module_b", 34);
        VLIBCErrClear();
        EXPECT_EQ(VLIBCErrGet(), 0);
    });
    // Joining first means the other thread's set and clear are both over before the checks below.
    // With one shared error, they would find 0 instead of ERR_OPEN.
    other.join();
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN);
    EXPECT_STREQ(VLIBCErrorGetFile(), "module_a");
    VLIBCErrClear();
    EXPECT_EQ(VLIBCErrGet(), 0);
    // After a clear the file name is an empty string, not null.
    EXPECT_STREQ(VLIBCErrorGetFile(), "");
    EXPECT_EQ(VLIBCErrorGetLine(), 0);
}

} // namespace
