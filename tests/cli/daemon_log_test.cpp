// What the daemon's log makes of client-supplied text: every control
// character escaped, everything else kept as it was.
#include <gtest/gtest.h>

#include "cli/daemon/daemon_log.h"

namespace marovel::daemon {
namespace {

TEST(DaemonLogEscape, ControlCharactersOfEveryKindAreEscapedAndNothingElse)
{
    struct Case {
        std::string text, logged;
    } cases[] = {
        {"a.img\nMESSAGE=x", "a.img\\x0AMESSAGE=x"},
        {"\r\t\x1b[2J\x7f", "\\x0D\\x09\\x1B[2J\\x7F"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"next\xc2\x85line", "next\\u0085line"},               // NEL, a C1 control
        {"sep\xe2\x80\xa8\xe2\x80\xa9", "sep\\u2028\\u2029"},  // line and paragraph separators
        // Paths, names and other text are kept, backslashes and all.
        {"\\??\\C:\\tmp\\caf\xc3\xa9 d\xc3\xa9j\xc3\xa0.img", "\\??\\C:\\tmp\\caf\xc3\xa9 d\xc3\xa9j\xc3\xa0.img"},
        {"\xc2\xa0\xe2\x80\xa7", "\xc2\xa0\xe2\x80\xa7"},  // no-break space, hyphenation point
        {"cut\xc2", "cut\xc2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.logged, EscapeForLog(c.text)) << c.text;
    }
}

}  // namespace
}  // namespace marovel::daemon
