// printableText: what a flow's name may still say once it is shown in a caption or on a terminal.
#include "feeds/PrintableText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PrintableText, ControlsAndMalformedBytesBecomeQuestionMarksAndCharactersStay)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"Cam 1", "Cam 1"},
        {"a\nb\tc\x1b[31m\x7f", "a?b?c?[31m?"},
        {std::string("nul\0x", 5), "nul?x"},
        // C1 controls as UTF-8: U+0080, U+009B (CSI), U+009F; U+00A0 is the first character kept.
        {"\xC2\x80" "\xC2\x9B" "31m\xC2\x9F\xC2\xA0", "??31m?\xC2\xA0"},
        // Raw C1 bytes, stray continuations and truncated sequences.
        {"\x9B" "2J\x80 x", "?2J? x"},
        {"end\xC3", "end?"},
        {"\xE2\x82" "A", "??A"},
        // Overlong forms (of '/' and of CSI), a surrogate and a code point past U+10FFFF.
        {"\xC0\xAF \xE0\x82\x9B \xED\xA0\x80 \xF4\x90\x80\x80", "?? ??? ??? ????"},
        // Well-formed text in other scripts, including byte values 0x80-0x9F inside sequences.
        {"Kam\xC4\x9B" "ra \xE6\x97\xA5 \xF0\x9F\x8E\xA5", "Kam\xC4\x9B" "ra \xE6\x97\xA5 \xF0\x9F\x8E\xA5"},
    };
    for (const Case& c : cases) EXPECT_EQ(feeds::printableText(c.in), c.out) << c.in;
}

} // namespace
