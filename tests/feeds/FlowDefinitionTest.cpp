// The flow definition scrapers: key matching, the skipped separators, strtoul's number rules, string
// escapes, and texts that end where a careless scan would run past the terminator.
#include "feeds/FlowDefinition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using feeds::detail::parsePictureAspect;
using feeds::detail::pictureAspectRatio;
using feeds::detail::parseStringFromJson;
using feeds::detail::parseUintFromJson;

TEST(FlowDefinition, NumbersAfterTheFirstQuotedKey)
{
    const struct {
        const char* text;
        const char* key;
        uint32_t expected;
    } cases[] = {
        {R"({"frame_width": 1920, "frame_height": 1080})", "frame_width", 1920},
        {R"({"frame_width": 1920, "frame_height": 1080})", "frame_height", 1080},
        {"{\"h\"\t\n\r ::  42}", "h", 42},
        {R"({"frame_width": 1920})", "frame_height", 0},
        {R"({"frame_width": "1920"})", "frame_width", 0},  // a string is not a number
        {R"({"frame_width": null})", "frame_width", 0},
        {R"({"a": {"w": 5}, "w": 7})", "w", 5},             // first occurrence, whatever the nesting
        {R"({"frame_width_max": 9, "frame_width": 3})", "frame_width", 3},
        {R"({"w": 12abc})", "w", 12},
        {R"({"w": 4294967295})", "w", 4294967295u},
        {R"({"w": 4294967297})", "w", 1},                  // truncated to 32 bits
        {R"({"w": -1})", "w", 4294967295u},                // strtoul negates
        {R"({"w":)", "w", 0},
        {R"("w")", "w", 0},
        {"", "w", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseUintFromJson(c.text, c.key), c.expected) << c.text << " [" << c.key << "]";
    }
}

TEST(FlowDefinition, StringValuesDecodeOneCharacterEscapes)
{
    const struct {
        const char* text;
        const char* key;
        std::string expected;
    } cases[] = {
        {R"({"name": "Cam 1"})", "name", "Cam 1"},
        {R"({"name":"Cam 1"})", "name", "Cam 1"},
        {R"({"label": "a\"b\\c\nd"})", "label", "a\"b\\c\nd"},
        {R"({"label": "\/\b\f\r\t"})", "label", "/\b\f\r\t"},
        {R"({"label": "\u0041\q"})", "label", "u0041q"}, // only one-character escapes
        {"{\"name\": \"Cam\xC3\xA9ra\"}", "name", "Cam\xC3\xA9ra"},
        {R"({"name": ""})", "name", ""},
        {R"({"name": 5})", "name", ""},
        {R"({"name": ["x"]})", "name", ""},
        {R"({"label": "x"})", "name", ""},
        {R"({"outer": {"name": "inner"}, "name": "top"})", "name", "inner"},
        {R"({"name": "abc)", "name", ""},                 // unterminated
        {R"({"name": "abc\")", "name", ""},               // the escaped quote does not close it
        {R"({"name": "abc\)", "name", ""},                // escape of the terminator
        {R"({"name": ")", "name", ""},
        {R"({"name")", "name", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseStringFromJson(c.text, c.key), c.expected) << c.text << " [" << c.key << "]";
    }
}

// Each text is placed so that its NUL is the last readable byte before an inaccessible page: a scan
// that steps past the terminator faults instead of passing unnoticed.
TEST(FlowDefinition, NeverReadsPastTheTerminator)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    void* mapping = ::mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    char* base = static_cast<char*>(mapping);
    ASSERT_EQ(::mprotect(base + page, size_t(page), PROT_NONE), 0);
    const char* texts[] = {
        R"({"name": "abc\)", R"({"name": "\\\)", R"({"name": ")", R"({"name")", R"({"name":   )",
        R"({"frame_width": )", R"({"frame_width": 1920)", R"("frame_width")", R"({"name": "ok")",
        "",
    };
    for (const char* text : texts) {
        const size_t length = std::strlen(text) + 1;
        char* placed = base + page - length;
        std::memcpy(placed, text, length);
        parseStringFromJson(placed, "name");
        parseUintFromJson(placed, "frame_width");
        EXPECT_EQ(parseStringFromJson(placed, "name"), std::strcmp(text, R"({"name": "ok")") == 0 ? "ok" : "")
            << text;
    }
    ::munmap(mapping, size_t(page) * 2);
}

// The picture aspect is two whole numbers around a colon; anything else reads as none.
TEST(FlowDefinition, PictureAspectIsWidthColonHeight)
{
    const struct {
        const char* text;
        float expected;
    } cases[] = {
        {R"({"picture_aspect": "16:9"})", 16.0f / 9.0f},
        {R"({"picture_aspect": "4:3"})", 4.0f / 3.0f},
        {R"({"picture_aspect": "9999:1"})", 9999.0f},
        {R"({"frame_width": 720})", 0.0f},           // older definitions have none
        {R"({"picture_aspect": "4/3"})", 0.0f},
        {R"({"picture_aspect": "0:3"})", 0.0f},
        {R"({"picture_aspect": "4:0"})", 0.0f},
        {R"({"picture_aspect": "4:3x"})", 0.0f},
        {R"({"picture_aspect": ":3"})", 0.0f},
        {R"({"picture_aspect": "4:"})", 0.0f},
        {R"({"picture_aspect": "-4:3"})", 0.0f},
        {R"({"picture_aspect": "10000:9"})", 0.0f},  // five digits: past any real shape
        {R"({"picture_aspect": "99999999999:1"})", 0.0f},
        {R"({"picture_aspect": 1.33})", 0.0f},       // a number is not the string
        {R"({"picture_aspect": "")", 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(parsePictureAspect(c.text), c.expected) << c.text;
    }
}

// What a flow is shown at: the definition's word first, then 4:3 for the standard-definition sizes,
// then square samples.
TEST(FlowDefinition, PictureAspectOfEachSize)
{
    const struct {
        uint32_t width, height;
        float defined;
        float expected;
    } cases[] = {
        {720, 576, 0.0f, 4.0f / 3.0f},
        {720, 486, 0.0f, 4.0f / 3.0f},
        {720, 480, 0.0f, 4.0f / 3.0f},
        {720, 576, 16.0f / 9.0f, 16.0f / 9.0f},
        {720, 480, 16.0f / 9.0f, 16.0f / 9.0f},
        {1920, 1080, 0.0f, 16.0f / 9.0f},
        {1440, 1080, 16.0f / 9.0f, 16.0f / 9.0f},    // an anamorphic HD flow that says so
        {1280, 720, 0.0f, 16.0f / 9.0f},
        {704, 576, 0.0f, 704.0f / 576.0f},           // not an SD size we know: square samples
        {720, 720, 0.0f, 1.0f},
        {96, 4, 0.0f, 24.0f},
        {0, 576, 0.0f, 16.0f / 9.0f},                // nothing known yet
        {720, 0, 0.0f, 16.0f / 9.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(pictureAspectRatio(c.width, c.height, c.defined), c.expected)
            << c.width << "x" << c.height << " defined " << c.defined;
    }
}

} // namespace
