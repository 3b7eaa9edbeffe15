// Names that Windows cannot hold are told apart on every system alike.
#include <gtest/gtest.h>

#include <string>

#include "archive/PortableName.h"
#include "platform/encoding.h"

// A name passes when WindowsNameProblem returns no text; otherwise the text must contain the
// expected reason.
TEST(PortableName, NamesWindowsCannotHoldAreToldWithTheReason) {
    // Device names count in any part of a path, in any case, and with an extension or spaces after
    // them: "a\Aux.tar.gz" is told as "AUX". COM10 and LPT are ordinary names. The parts "." and
    // ".." pass although they end in a dot, but "dir." does not.
    const struct {
        const char* name;
        const char* reason;  // empty when Windows holds the name
    } cases[] = {
        {"Data/level1.dat", ""},
        {"./a/../b.txt", ""},
        {".hidden", ""},
        {"console.txt", ""},
        {"COM10", ""},
        {"LPT", ""},
        {"中文/名字.txt", ""},
        {"CON", "\"CON\""},
        {"a/nul.txt", "\"NUL\""},
        {"a\\Aux.tar.gz", "\"AUX\""},
        {"prn  .log", "\"PRN\""},
        {"com1", "\"COM1\""},
        {"LPT9.x/y", "\"LPT9\""},
        {"conout$", "\"CONOUT$\""},
        {"dir./file", "ends in a dot or a space"},
        {"file ", "ends in a dot or a space"},
        {"a:b", "holds \":\""},
        {"C:/x", "holds \":\""},
        {"what?.txt", "holds \"?\""},
        {"star*", "holds \"*\""},
        {"pipe|", "holds \"|\""},
        {"a\"b", "holds \"\"\""},
        {"tab\there", "control character"},
    };
    for (const auto& c : cases) {
        const auto problem = WindowsNameProblem(platform::FromUtf8(c.name));
        if (std::string(c.reason).empty()) {
            EXPECT_FALSE(problem) << c.name << ": " << *problem;
        } else {
            // Asserted, because the next line reads the text through the result.
            ASSERT_TRUE(problem) << c.name;
            EXPECT_NE(problem->find(c.reason), std::string::npos) << c.name << ": " << *problem;
        }
    }
}
