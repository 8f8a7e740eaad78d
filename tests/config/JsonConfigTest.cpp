// JSON configuration file: the reader's grammar, typed access, key application in its fixed order,
// the near-square grid for long feed lists, feed entries, every error text, and hostile files
// (deep nesting, a directory, a missing path).
#include "config/AppConfig.h"
#include "config/Options.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

using namespace config::detail;

namespace {

// "l+s-f?b?p?": each alarm switch on, off or unset.
std::string switches(const AlarmSwitches& a) {
    std::string text;
    // The first element spells out std::pair so that the list's element type can be deduced from
    // it; the bare braces after it are then converted to that type. A new switch needs its own
    // letter here, or the comparisons below cannot see it.
    for (auto [letter, value] :
         {std::pair{'l', a.lost}, {'s', a.stalled}, {'f', a.frozen}, {'b', a.black}, {'p', a.packetloss},
          {'q', a.silence}, {'c', a.clip}, {'a', a.audiolost}}) {
        text += letter;
        // Unset is tested before the value is read, so an empty optional is not dereferenced. With
        // frozen off, black on and the rest unset the whole string reads "l?s?f-b+p?q?c?a?".
        text += !value ? '?' : *value ? '+' : '-';
    }
    return text;
}

// Flattens a configuration into one line so that two of them can be compared with EXPECT_EQ and a
// mismatch prints readable text. The comparison sees a difference just in what is printed here, so
// a field that a test relies on must have its place in this string. An unset stall hold prints as
// "rate", which keeps it apart from an explicit 0.
std::string describe(const AppConfig& c) {
    std::ostringstream out;
    out << "logFps=" << c.logFps << " logPerf=" << c.logPerf << " verbose=" << c.verbose
        << " paceUploads=" << c.paceUploads << " fpsCap=" << c.fpsCap << " maxV210=" << c.maxV210UploadsPerFrame
        << " grid=" << c.gridCols << "x" << c.gridRows << " present=" << static_cast<uint32_t>(c.presentMode)
        << " memoryBudget=" << c.memoryBudgetMiB
        << " holds=" << c.lostHoldMs << "," << (c.stallHoldMs ? std::to_string(*c.stallHoldMs) : "rate") << ","
        << c.freezeHoldMs << "," << c.blackHoldMs << "," << c.lossHoldMs << "," << c.silenceHoldMs
        << " ppm=" << static_cast<uint32_t>(c.ppm) << " loudness=" << c.loudness << " interface='" << c.interfaceName
        << "' events='" << c.eventsPath.value_or("(none)") << "' alarms=" << switches(c.alarms)
        << " scaler=" << static_cast<uint32_t>(c.scaler) << " decode=" << static_cast<uint32_t>(c.decode) << " feeds:";
    for (const FeedConfig& feed : c.feeds) {
        // A feed's own switches are added when at least one of them is set; a feed that leaves
        // them all unset prints no alarms part, which keeps the usual line short.
        out << " [" << feedKindName(feed.kind) << " '" << feed.mxlDomain << "' '" << feed.mxlFlowId << "' label='"
            << feed.label << "' sdp='" << feed.sdpPath << "' sdp2='" << feed.sdp2Path << "' sdpAudio='" << feed.sdpAudioPath << "' audio='" << feed.audioFlowId << "'" << (feed.alarms == AlarmSwitches{} ? "" : " alarms=" + switches(feed.alarms)) << "]";
    }
    out << " tsl=" << (c.tsl ? c.tsl->host + " " + std::to_string(c.tsl->port) : "off") << " tslScreen=" << c.tslScreen
        << " layoutFile='" << c.layoutFile << "' http=" << (c.http ? c.http->host + " " + std::to_string(c.http->port) : "off")
        << " httpTokenFile='" << c.httpTokenFile << "' browse:";
    for (const std::string& dir : c.browseDomains) {
        out << " '" << dir << "'";
    }
    return out.str();
}

// Two well-formed flow ids, one in lower-case and one in upper-case hex digits; the cases below
// expect both spellings to be accepted and kept as written.
const std::string U = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
const std::string U2 = "0A7F3C22-9B1E-4D5A-8C6B-2E4F6A8B0C1D";

// The common starting point: file tests apply their JSON on top of it, and the expected side is
// built from a second, fresh copy. Its grid has four slots, as four feeds fit without a change and
// a fifth makes it grow.
AppConfig defaultConfig() {
    AppConfig config;
    applyDefaultFeeds(config);
    return config;
}

// Builds a JSON array of identical feed entries, with a comma before each entry but the first: 2
// gives [{"kind":"smpte"},{"kind":"smpte"}] and 0 gives []. It serves the grid growth cases and
// the limit of 64 entries.
std::string feedArray(size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) {
        text += i == 0 ? "{\"kind\":\"smpte\"}" : ",{\"kind\":\"smpte\"}";
    }
    return text + "]";
}

// What one run of applyConfigFile left behind: its return value, the error text, which starts out
// empty, and the configuration after the call.
struct FileResult {
    bool ok;
    std::string error;
    AppConfig config;
};

// Writes the text to a real file and applies it, so the tests cover opening and reading as well as
// parsing. The configuration is taken by value: the caller's copy stays as it was, and passing an
// earlier result stacks a second file on the first.
FileResult applyText(const std::string& content, AppConfig config = defaultConfig()) {
    TempDir dir;
    const std::string path = dir.write("config.json", content);
    FileResult result{false, "", {}};
    result.ok = applyConfigFile(config, path.c_str(), result.error);
    // The move has to come after applyConfigFile, which edits the local configuration in place;
    // moved earlier, the result would miss what the file changed.
    result.config = std::move(config);
    return result;
}

} // namespace

TEST(JsonReader, GrammarAcceptsAndRejects) {
    struct Case {
        // A std::string and not a char pointer, because one case holds a NUL after "{}" and must
        // reach the parser with its full length of 3.
        std::string text;
        bool valid;
    };
    // The grammar is not strict JSON. It takes vertical tab and form feed as white space, leading
    // zeros, a bare trailing point, "-.5" and raw control bytes inside strings. It refuses
    // exponents, comments, a byte order mark, trailing commas and anything but white space after
    // the root value. A point needs a digit or a minus sign before it and at least one digit
    // around it, so ".5" and "-." fail. 400 nines overflow a double and are refused rather than
    // read as infinity.
    const std::vector<Case> cases = {
        {"{}", true}, {"[]", true}, {" \t\n\v\f\r{ \t\n\v\f\r} \t\n\v\f\r", true}, {"null", true}, {"true", true},
        {"false", true}, {"0", true}, {"-0", true}, {"007", true}, {"1.", true}, {"-.5", true}, {"12.25", true},
        {"\"\"", true}, {"[true,false,null]", true}, {"[ 1 , [ ] , { } ]", true},
        {"{\"a\" : 1 , \"b\" : [true, null, \"x\"], \"c\": {\"d\": {}}}", true},
        {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", true}, {"\"raw\ttab\x01\"", true}, {"\"caf\xc3\xa9\"", true},
        {"", false}, {" \n\t", false}, {"\xef\xbb\xbf{}", false}, {"{}{}", false}, {"{} x", false},
        {"{},", false}, {"[1,]", false}, {"{\"a\":1,}", false}, {"[,1]", false}, {"{,}", false},
        {"[1 2]", false}, {"{\"a\" 1}", false}, {"{\"a\":}", false}, {"{a:1}", false}, {"{'a':1}", false},
        {"{1:1}", false}, {"// note\n{}", false}, {"/* note */{}", false}, {"{} // note", false},
        {"1e3", false}, {"1E3", false}, {"1.5e-2", false}, {"-", false}, {"-.", false}, {".5", false},
        {"+1", false}, {"0x10", false}, {"NaN", false}, {"Infinity", false}, {"-Infinity", false},
        {std::string(400, '9'), false}, {"\"\\u0041\"", true}, {"\"\\u004\"", false}, {"\"\\u00g1\"", false},
        {"\"\\u0000\"", true}, {"\"\\u\"", false}, {"\"\\x\"", false}, {"\"\\'\"", false},
        {"\"open", false}, {"\"open\\", false}, {"[", false}, {"{", false}, {"{\"a\"", false},
        {"{\"a\":1", false}, {"tru", false}, {"nul", false}, {"True", false}, {"truex", false},
        {"[truefalse]", false}, {"{\"a\":nullnull}", false}, {std::string("{}\0", 3), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonParser(c.text).parse().has_value(), c.valid) << "'" << c.text << "'";
    }
}

TEST(JsonReader, ValuesAreDecodedFaithfully) {
    std::optional<JsonValue> root = JsonParser(
        "{\"n\": 007, \"neg\": -.5, \"one\": 1., \"s\": \"a\\\"b\\/c\\\\d\\be\\ff\\ng\\rh\\ti\", "
        "\"utf8\": \"\xc3\xa9\", \"dup\": 1, \"dup\": \"last\", \"list\": [null, true, false, []]}")
                                          .parse();
    ASSERT_TRUE(root.has_value());
    const Object* object = std::get_if<Object>(&root->value);
    ASSERT_NE(object, nullptr);
    // Eight members are written but "dup" occurs twice, so seven names remain; the later value
    // replaces the earlier one, as the check for "last" shows.
    EXPECT_EQ(object->size(), 7u);
    EXPECT_EQ(std::get<double>(objectField(*object, "n")->value), 7.0);
    EXPECT_EQ(std::get<double>(objectField(*object, "neg")->value), -0.5);
    EXPECT_EQ(std::get<double>(objectField(*object, "one")->value), 1.0);
    // Each escape is followed by an ordinary letter, as in \b then e or \f then f, so a decoder
    // that took one character too many or too few would shift the rest of the string.
    EXPECT_EQ(*jsonString(objectField(*object, "s")), "a\"b/c\\d\be\ff\ng\rh\ti");
    EXPECT_EQ(*jsonString(objectField(*object, "utf8")), "\xc3\xa9");
    EXPECT_EQ(*jsonString(objectField(*object, "dup")), "last");
    const Array* list = jsonArray(objectField(*object, "list"));
    ASSERT_NE(list, nullptr);
    // The size is asserted and not just expected, because the lines below index the list up to 3
    // and would read past its end if it were shorter.
    ASSERT_EQ(list->size(), 4u);
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>((*list)[0].value));
    EXPECT_EQ(std::get<bool>((*list)[1].value), true);
    EXPECT_EQ(std::get<bool>((*list)[2].value), false);
    EXPECT_TRUE(std::get<Array>((*list)[3].value).empty());
    // A default-constructed value is JSON null, the same alternative that the literal null is read
    // into.
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(JsonValue{}.value));
}

// "\u" escapes: code points to UTF-8, surrogate pairs joined, a lone surrogate no character.
TEST(JsonReader, UnicodeEscapesBecomeUtf8) {
    // Covers each length of UTF-8 from one to four bytes, then surrogates without a partner. The
    // pair d83c dfa5 gives 0x10000 + (0x3c << 10) + 0x3a5 = 0x1f3a5, written as f0 9f 8e a5. A
    // lone half becomes U+FFFD, bytes ef bf bd, and what follows it is still decoded: after a lone
    // d83c the escape 0041 yields its own "A". That expected text is split into two literals
    // because the hex escape would otherwise swallow the A.
    const std::pair<std::string, std::string> cases[] = {
        {"\\u0041\\u00e9\\u00C9", "A\xc3\xa9\xc3\x89"},
        {"\\u0001\\u001f\\u007f", "\x01\x1f\x7f"},
        {"\\u20ac\\uffff", "\xe2\x82\xac\xef\xbf\xbf"},
        {"\\ud83c\\udfa5", "\xf0\x9f\x8e\xa5"},
        {"\\ud83cx", "\xef\xbf\xbdx"},
        {"\\udfa5\\ud83c", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\\ud83c\\u0041", "\xef\xbf\xbd" "A"},
    };
    for (const auto& [escaped, text] : cases) {
        // The table holds just the inside of the string; the quotes are added here to make it a
        // complete JSON document.
        const std::optional<JsonValue> value = JsonParser("\"" + escaped + "\"").parse();
        ASSERT_TRUE(value.has_value()) << escaped;
        EXPECT_EQ(*jsonString(&*value), text) << escaped;
    }
}

// What the viewer writes holds no raw control byte and reads back through the reader; in Unicode
// mode broken UTF-8 becomes U+FFFD, one for each maximal broken sequence.
TEST(JsonWriter, StringsAreEscapedForTheirReader) {
    struct Case {
        std::string text;
        // The expected output with the text's bytes left as they are. It is empty where the broken
        // input is not worth spelling out a second time; the result is then checked by reading it
        // back alone.
        std::string keepBytes;
        std::string unicode;
    };
    const std::string fffd = "\xef\xbf\xbd";
    // Both modes escape the quote, the backslash, control bytes and 0x7f, and both pass valid
    // UTF-8 through unescaped. They differ on broken UTF-8. In Unicode mode c0 af gives two
    // U+FFFD, the surrogate ed a0 80 three and f4 90 80 80 four, since no byte there continues a
    // valid start. e2 82 at the end, or f0 9f 8e before an "A", is a proper start cut short and
    // gives a single one.
    const std::vector<Case> cases = {
        {"", "\"\"", "\"\""},
        {"CAM 1 / A", "\"CAM 1 / A\"", "\"CAM 1 / A\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1b\x1f\x7f", 5), "\"\\u0000\\u0001\\u001b\\u001f\\u007f\"",
         "\"\\u0000\\u0001\\u001b\\u001f\\u007f\""},
        {"Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5", "\"Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5\"",
         "\"Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5\""},
        {"\xff\xc3 \\u0041", "\"\xff\xc3 \\\\u0041\"", "\"" + fffd + fffd + " \\\\u0041\""},
        // Overlong, surrogate, past U+10FFFF, truncated at the end, a lead cut short by ASCII.
        {"\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82", "",
         "\"" + fffd + fffd + "|" + fffd + fffd + fffd + "|" + fffd + fffd + fffd + fffd + "|" + fffd + "\""},
        {"\xf0\x9f\x8e" "A\x80", "", "\"" + fffd + "A" + fffd + "\""},
    };
    for (const Case& c : cases) {
        // The text already in the buffer shows that the writer appends and does not clear or
        // overwrite what the caller has built so far.
        std::string unicode = "prefix:";
        appendJsonString(unicode, c.text, JsonControlBytes::Unicode);
        EXPECT_EQ(unicode, "prefix:" + c.unicode) << c.text;
        std::string kept;
        appendJsonString(kept, c.text, JsonControlBytes::KeepBytes);
        if (!c.keepBytes.empty()) {
            // Compared when the case gives a text; real output has at least its two quotes, so an
            // empty expectation cannot be mistaken for one.
            EXPECT_EQ(kept, c.keepBytes) << c.text;
        }
        // The round trip uses the byte-keeping form, because Unicode mode replaces broken bytes
        // and could not give the original text back. It also shows that the reader lets broken
        // UTF-8 inside a string through unchanged.
        const std::optional<JsonValue> back = JsonParser(kept).parse();
        ASSERT_TRUE(back.has_value()) << kept;
        EXPECT_EQ(*jsonString(&*back), c.text);
    }
}

TEST(JsonReader, NestingDepthIsBounded) {
    const size_t limit = JsonParser::MaxDepth;
    const std::string atLimit = std::string(limit, '[') + std::string(limit, ']');
    // Well formed apart from its depth, so a refusal can have no cause but the limit. The deepest
    // level allowed is MaxDepth itself; one more fails.
    const std::string beyond = std::string(limit + 1, '[') + std::string(limit + 1, ']');
    EXPECT_TRUE(JsonParser(atLimit).parse().has_value());
    EXPECT_FALSE(JsonParser(beyond).parse().has_value());

    std::string objects;
    for (size_t i = 0; i < limit; ++i) {
        objects += "{\"a\":";
    }
    // The innermost 1 adds no level: the limit counts containers, so MaxDepth objects around a
    // plain number still pass.
    objects += "1" + std::string(limit, '}');
    EXPECT_TRUE(JsonParser(objects).parse().has_value());
    // One array around the objects makes MaxDepth + 1 levels. Arrays and objects must share one
    // counter, otherwise mixing them would get past the limit.
    EXPECT_FALSE(JsonParser("[" + objects + "]").parse().has_value());
}

TEST(JsonReader, TypedAccessIsLenient) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t value;
    };
    // Numbers are held as doubles, so "1.0" and "007" count as whole numbers while 60.5 does not.
    // 4294967295 is the largest uint32_t; one more is refused and does not wrap to 0. Strings,
    // booleans and null are not converted.
    const std::vector<Case> uintCases = {
        {"0", true, 0}, {"60", true, 60}, {"1.0", true, 1}, {"007", true, 7}, {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"-1", false, 0}, {"60.5", false, 0}, {"0.5", false, 0}, {"\"60\"", false, 0},
        {"true", false, 0}, {"null", false, 0}, {"[1]", false, 0},
    };
    for (const Case& c : uintCases) {
        std::optional<JsonValue> value = JsonParser(c.text).parse();
        ASSERT_TRUE(value.has_value()) << c.text;
        // A marker that no case uses as its value: after a failed read it must still be 999.
        // Callers may therefore preset a default and ignore the return value.
        uint32_t out = 999;
        EXPECT_EQ(jsonUint32(&*value, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 999u) << c.text;
    }
    uint32_t out = 999;
    // A null pointer stands for a missing key, so the result of objectField can go straight into
    // the typed readers without a check in between.
    EXPECT_FALSE(jsonUint32(nullptr, out));

    JsonValue flag{true};
    JsonValue text{std::string("x")};
    JsonValue number{1.0};
    bool b = false;
    EXPECT_TRUE(jsonBool(&flag, b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(jsonBool(&number, b));
    EXPECT_FALSE(jsonBool(nullptr, b));
    EXPECT_EQ(*jsonString(&text), "x");
    EXPECT_EQ(jsonString(&number), nullptr);
    EXPECT_EQ(jsonString(nullptr), nullptr);
    EXPECT_EQ(jsonArray(&text), nullptr);
    EXPECT_EQ(jsonArray(nullptr), nullptr);

    Object object;
    object["fpsCap"] = number;
    // Compares addresses, not contents: the lookup returns a pointer into the object itself. The
    // name must match whole and in the same case, so neither "fpscap" nor the prefix "fps" finds
    // it.
    EXPECT_EQ(objectField(object, "fpsCap"), &object["fpsCap"]);
    EXPECT_EQ(objectField(object, "fpscap"), nullptr);
    EXPECT_EQ(objectField(object, "fps"), nullptr);
}

// Each case pairs a JSON text with the edits it should cause. The edits are applied to a fresh
// default configuration, and both sides are compared through describe, so a key that touches a
// printed field it should not touch fails as well.
TEST(JsonConfigFile, KeysChangeTheConfiguration) {
    using Edit = std::function<void(AppConfig&)>;
    // Returns an edit that sets the grid and then resizes the feed list to it, as the file reader
    // is expected to do. It has to stand before edits that index the new slots.
    auto grid = [](uint32_t cols, uint32_t rows) {
        return [cols, rows](AppConfig& c) {
            c.gridCols = cols;
            c.gridRows = rows;
            resizeFeedsForGrid(c);
        };
    };
    auto slot = [](size_t i, FeedKind kind, std::string domain = "", std::string flow = "") {
        // Captures by value, since the edit runs long after the parameters of slot are gone. It
        // replaces the whole entry, so fields that are not named here fall back to their defaults.
        return [=](AppConfig& c) { c.feeds[i] = {kind, domain, flow}; };
    };
    struct Case {
        std::string text;
        // Applied in the order given. In {grid(3, 2), smpteSlots(5)} the grid comes first because
        // slot 4 does not exist until the feed list has grown. An empty list means that the file
        // must change nothing.
        std::vector<Edit> edits;
    };
    const FeedKind S = FeedKind::SmpteBars;
    const FeedKind X = FeedKind::MxlSdk;
    // Changes the kind of the first n slots and leaves the rest alone; n must not exceed the slots
    // that exist at that moment.
    auto smpteSlots = [S](size_t n) {
        return [=](AppConfig& c) {
            for (size_t i = 0; i < n; ++i) {
                c.feeds[i].kind = S;
            }
        };
    };
    // Keys match by exact case, unknown keys are passed over, and cols with rows overrides grid.
    // Feeds that outgrow the grid get a near-square one: the columns are the square root rounded
    // up, the rows what is then needed, so 5 gives 3x2, 7 gives 3x3 and 10 gives 4x3. A grid with
    // room to spare is kept. A flow, even an empty one, turns the entry into MxlSdk whatever its
    // kind says, and flowId counts when flow is not a string.
    const std::vector<Case> cases = {
        {"{}", {}},
        {"{\"Grid\": \"1x1\", \"FPSCAP\": 1, \"unknown\": {\"deep\": [1, 2]}}", {}},
        {"{\"grid\": \"3x3\"}", {grid(3, 3)}},
        {"{\"grid\": 9}", {}},
        {"{\"grid\": \"4x1\", \"cols\": 2, \"rows\": 2}", {grid(2, 2)}},
        {"{\"cols\": 3, \"rows\": 3}", {grid(3, 3)}},
        {"{\"cols\": 16.0, \"rows\": 1}", {grid(16, 1)}},
        {"{\"cols\": \"3\", \"rows\": -3}", {}},
        {"{\"fpsCap\": 240}", {[](AppConfig& c) { c.fpsCap = 240; }}},
        {"{\"fpsCap\": 1}", {[](AppConfig& c) { c.fpsCap = 1; }}},
        {"{\"fpsCap\": 30.0}", {[](AppConfig& c) { c.fpsCap = 30; }}},
        {"{\"fpsCap\": 30, \"fpsCap\": 50}", {[](AppConfig& c) { c.fpsCap = 50; }}},
        {"{\"fpsCap\": \"30\"}", {}},
        {"{\"fpsCap\": 60.5}", {}},
        {"{\"fpsCap\": -1}", {}},
        {"{\"fpsCap\": 4294967296}", {}},
        {"{\"maxV210UploadsPerFrame\": 16}", {[](AppConfig& c) { c.maxV210UploadsPerFrame = 16; }}},
        {"{\"maxV210UploadsPerFrame\": 0}", {}},
        {"{\"noFps\": true, \"perf\": true, \"verbose\": true, \"paceUploads\": true}",
         {[](AppConfig& c) { c.logFps = false; c.logPerf = c.verbose = c.paceUploads = true; }}},
        {"{\"noFps\": \"true\", \"perf\": 1, \"verbose\": null, \"paceUploads\": [true]}", {}},
        {"{\"present\": \"immediate\"}", {[](AppConfig& c) { c.presentMode = PresentModeConfig::Immediate; }}},
        {"{\"present\": \"fifo\"}", {[](AppConfig& c) { c.presentMode = PresentModeConfig::Fifo; }}},
        {"{\"present\": 1}", {}},
        {"{\"scaler\": \"point\"}", {[](AppConfig& c) { c.scaler = ScalerConfig::Point; }}},
        {"{\"scaler\": \"area\"}", {}},
        {"{\"decode\": \"cpu\"}", {[](AppConfig& c) { c.decode = DecodeConfig::Cpu; }}},
        {"{\"decode\": \"auto\"}", {}},
        {"{\"feeds\": {}}", {}},
        {"{\"feeds\": []}", {}},
        {"{\"feeds\": " + feedArray(1) + "}", {smpteSlots(1)}},
        {"{\"feeds\": " + feedArray(4) + "}", {smpteSlots(4)}},
        {"{\"feeds\": " + feedArray(5) + "}", {grid(3, 2), smpteSlots(5)}},
        {"{\"feeds\": " + feedArray(7) + "}", {grid(3, 3), smpteSlots(7)}},
        {"{\"feeds\": " + feedArray(10) + "}", {grid(4, 3), smpteSlots(10)}},
        {"{\"feeds\": " + feedArray(16) + "}", {grid(4, 4), smpteSlots(16)}},
        {"{\"grid\": \"3x3\", \"feeds\": " + feedArray(2) + "}", {grid(3, 3), smpteSlots(2)}},
        {"{\"grid\": \"1x2\", \"feeds\": " + feedArray(3) + "}", {grid(2, 2), smpteSlots(3)}},
        {"{\"feeds\": [{\"kind\": \"smpte\", \"flow\": \"" + U + "\"}]}", {slot(0, X, "", U)}},
        {"{\"feeds\": [{\"flow\": \"\"}]}", {slot(0, X)}},
        {"{\"feeds\": [{\"flow\": 5, \"flowId\": \"" + U2 + "\"}]}", {slot(0, X, "", U2)}},
        {"{\"feeds\": [{\"flow\": \"" + U + "\", \"flowId\": \"id\"}]}", {slot(0, X, "", U)}},
        {"{\"memoryBudget\": 1}", {[](AppConfig& c) { c.memoryBudgetMiB = 1; }}},
        {"{\"memoryBudget\": 1048576}", {[](AppConfig& c) { c.memoryBudgetMiB = 1048576; }}},
        {"{\"feeds\": [{}, {\"kind\": \"mxl\", \"domain\": \"/dev/shm/d\"}]}",
         {slot(1, FeedKind::MxlPlaceholder, "/dev/shm/d")}},
        {"{\"feeds\": [{\"kind\": 3, \"domain\": 1, \"flowId\": null}, {\"kind\": \"none\"}]}", {}},
        {"{\"feeds\": [{\"kind\": \"smpte\", \"label\": \"CAM 1\"}, {\"label\": null}]}",
         {[](AppConfig& c) { c.feeds[0] = {FeedKind::SmpteBars, "", "", "CAM 1"}; }}},
        {"{\"tsl\": \"127.0.0.1:5727\", \"tslScreen\": 65535, \"layoutFile\": \"/tmp/wall.json\"}",
         {[](AppConfig& c) {
             // The address and port are split from one string. 65535 is the highest screen number
             // accepted; 65536 is among the errors further down.
             c.tsl = ListenAddress{"127.0.0.1", 5727};
             c.tslScreen = 65535;
             c.layoutFile = "/tmp/wall.json";
         }}},
        {"{\"browse\": [\"/dev/shm/a\", \"\", \"/dev/shm/b\"]}",
         {[](AppConfig& c) { c.browseDomains = {"/dev/shm/a", "", "/dev/shm/b"}; }}},
        {"{\"http\": \"localhost:0\", \"httpTokenFile\": \"/run/token\"}",
         {[](AppConfig& c) {
             c.http = ListenAddress{"127.0.0.1", 0};
             c.httpTokenFile = "/run/token";
         }}},
        {"{\"tsl\": \"[::]:40001\"}", {[](AppConfig& c) { c.tsl = ListenAddress{"::", 40001}; }}},
        {"{\"tsl\": \"localhost:8901\"}", {[](AppConfig& c) { c.tsl = ListenAddress{"127.0.0.1", 8901}; }}},
        {"{\"tsl\": null, \"events\": null, \"alarms\": null, \"lostHold\": null}", {}},
        {"{\"lostHold\": 0, \"stallHold\": 250, \"freezeHold\": 86400000, \"blackHold\": 10.0}",
         {[](AppConfig& c) { c.lostHoldMs = 0; c.stallHoldMs = 250; c.freezeHoldMs = 86400000; c.blackHoldMs = 10; }}},
        {"{\"events\": \"/var/log/gridlume.jsonl\"}", {[](AppConfig& c) { c.eventsPath = "/var/log/gridlume.jsonl"; }}},
        {"{\"alarms\": {\"frozen\": false, \"black\": true, \"lost\": null}}",
         {[](AppConfig& c) { c.alarms.frozen = false; c.alarms.black = true; }}},
        {"{\"feeds\": [{\"kind\": \"rtp\", \"sdp\": \"cam1.sdp\"}, {\"sdp\": \"sdp/cam 2.sdp\"}, {\"kind\": \"rtp\"}, "
         "{\"sdp\": \"a.sdp\", \"sdp2\": \"b.sdp\", \"sdpAudio\": \"a-sound.sdp\"}]}",
         {[](AppConfig& c) {
             // All four entries end up as Rtp: an sdp without a kind implies it, and a kind of rtp
             // without an sdp is accepted too, which leaves slot 2 with empty paths.
             for (size_t i = 0; i < 4; ++i) {
                 c.feeds[i].kind = FeedKind::Rtp;
             }
             c.feeds[0].sdpPath = "cam1.sdp";
             c.feeds[1].sdpPath = "sdp/cam 2.sdp";
             c.feeds[3].sdpPath = "a.sdp";
             c.feeds[3].sdp2Path = "b.sdp";
             c.feeds[3].sdpAudioPath = "a-sound.sdp";
         }}},
        {"{\"feeds\": [{\"kind\": \"smpte\", \"sdp\": null}]}", {smpteSlots(1)}},
        {"{\"feeds\": [{\"kind\": \"ingest\", \"ingest\": \"cam.mp4\"}, {\"ingest\": \"srt://10.0.0.5:9000\"}]}",
         {[](AppConfig& c) {
             // The second entry gives no kind; having an ingest input is enough to make it an
             // Ingest feed.
             c.feeds[0].kind = c.feeds[1].kind = FeedKind::Ingest;
             c.feeds[0].ingestInput = "cam.mp4";
             c.feeds[1].ingestInput = "srt://10.0.0.5:9000";
         }}},
        {"{\"lossHold\": 86400000, \"interface\": \"eth0\", \"alarms\": {\"packetloss\": false}}",
         {[](AppConfig& c) { c.lossHoldMs = 86400000; c.interfaceName = "eth0"; c.alarms.packetloss = false; }}},
        {"{\"silenceHold\": 250, \"ppm\": \"type1\", \"loudness\": true, \"alarms\": {\"silence\": false, \"clip\": true, "
         "\"audiolost\": false}, \"feeds\": [{\"audioFlowId\": \"5fbec3b1-1b0f-417d-9059-8b94a47197ed\"}]}",
         {[](AppConfig& c) {
             // Switches that the file does not name stay unset and do not become false. The audio
             // flow id leaves the feed's kind as it was, unlike a flow or flowId.
             c.silenceHoldMs = 250;
             c.ppm = PpmConfig::TypeI;
             c.loudness = true;
             c.alarms.silence = false;
             c.alarms.clip = true;
             c.alarms.audiolost = false;
             c.feeds[0].audioFlowId = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
         }}},
        {"{\"feeds\": [{\"kind\": \"smpte\", \"alarms\": {\"stalled\": false}}]}",
         {[](AppConfig& c) { c.feeds[0].kind = FeedKind::SmpteBars; c.feeds[0].alarms.stalled = false; }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FileResult result = applyText(c.text);
        // Stops at the first refused text, since comparing a configuration that was not applied
        // would add noise; the trace above names the JSON that caused it.
        ASSERT_TRUE(result.ok) << result.error;
        AppConfig expected = defaultConfig();
        for (const Edit& edit : c.edits) {
            edit(expected);
        }
        EXPECT_EQ(describe(result.config), describe(expected));
    }
}

// What a file gets away with is said, not refused: keys nobody reads (older files must still open),
// a grid the file named but its feeds outgrow, a label cut to its limit at a character boundary.
TEST(JsonConfigFile, WarningsSayWhatAFileGetsAwayWith) {
    // Needed to put a label's limit in the middle of a character, which one-byte letters cannot
    // do.
    const std::string e = "\xc3\xa9"; // two bytes
    struct Case {
        std::string text;
        // Compared with their order: unknown keys come sorted by name and not as they stand in the
        // file, so "lable", "feedz", "domain" is reported as domain, feedz, lable.
        std::vector<std::string> warnings;
        std::string firstLabel = "";
    };
    // A key is judged where it stands: grid is known at the top level but unknown inside a feed.
    // Names are made fit to print, with a control byte shown as "?" and a long one cut to 64
    // characters plus "...". For labels the limit is 256 bytes: 254 letters and a two-byte
    // character fit exactly, but after 255 letters that character would be split, so it is dropped
    // whole and 255 bytes remain of 257.
    const std::vector<Case> cases = {
        {R"({"grid": "3x3", "tsl": "127.0.0.1:1", "alarms": {"frozen": false},
             "feeds": [{"kind": "smpte", "label": "CAM 1", "domain": "/d", "alarms": {}}, {"flowId": ""}]})",
         {}, "CAM 1"},
        {R"({"lable": "x", "feedz": [], "domain": "/dev/shm/a"})",
         {"unknown key \"domain\" at the top level", "unknown key \"feedz\" at the top level",
          "unknown key \"lable\" at the top level"}},
        {R"({"feeds": [{}, {}, {"kind": "smpte", "lable": "CAM 3", "grid": "1x1"}]})",
         {"unknown key \"grid\" in feeds[2]", "unknown key \"lable\" in feeds[2]"}},
        {"{\"\x1b[2J\": 1, \"" + std::string(100, 'k') + "\": 2}",
         {"unknown key \"?[2J\" at the top level", "unknown key \"" + std::string(64, 'k') + "...\" at the top level"}},
        {"{\"grid\": \"2x2\", \"feeds\": " + feedArray(5) + "}",
         {"grid 2x2 holds fewer slots than the 5 feeds; grown to 3x2"}},
        {"{\"cols\": 1, \"rows\": 1, \"feeds\": " + feedArray(2) + "}",
         {"grid 1x1 holds fewer slots than the 2 feeds; grown to 2x1"}},
        {"{\"feeds\": " + feedArray(5) + "}", {}}, // no grid of its own: grown quietly, as always
        {"{\"feeds\": [{\"label\": \"" + std::string(256, 'a') + "\"}]}", {}, std::string(256, 'a')},
        {"{\"feeds\": [{}, {\"label\": \"" + std::string(15 << 20, 'a') + "\"}]}",
         {"label in feeds[1] cut to 256 bytes (it had 15728640)"}},
        {"{\"feeds\": [{\"label\": \"" + std::string(255, 'a') + e + "\"}]}",
         {"label in feeds[0] cut to 255 bytes (it had 257)"}, std::string(255, 'a')},
        {"{\"feeds\": [{\"label\": \"" + std::string(254, 'a') + e + "\"}]}", {}, std::string(254, 'a') + e},
    };
    for (const Case& c : cases) {
        // One text carries a label of 15 MiB, so the trace shows its first 120 characters and no
        // more.
        SCOPED_TRACE(c.text.substr(0, 120));
        TempDir dir;
        const std::string path = dir.write("config.json", c.text);
        AppConfig config = defaultConfig();
        std::string error;
        std::vector<std::string> warnings;
        // The warnings go through an optional last argument that the other tests leave out. A
        // warning does not make the call fail, hence the assertion that it succeeds.
        ASSERT_TRUE(applyConfigFile(config, path.c_str(), error, &warnings)) << error;
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(config.feeds[0].label, c.firstLabel);
        // Looks at every slot, because the longest label sits in feeds[1] and the check of the
        // first label would miss it.
        for (const FeedConfig& feed : config.feeds) {
            EXPECT_LE(feed.label.size(), MaxLabelBytes);
        }
    }
}

TEST(JsonConfigFile, LaterFilesBuildOnEarlierOnes) {
    FileResult first = applyText(R"({"noFps": true, "grid": "3x1",
        "feeds": [{"flow": "5fbec3b1-1b0f-417d-9059-8b94a47197ed", "domain": "/d"}, {"kind": "smpte"}, {"kind": "mxl"}]})");
    ASSERT_TRUE(first.ok) << first.error;

    // A feed entry replaces its slot completely; slots beyond the array keep what they had.
    FileResult second = applyText(R"({"noFps": false, "feeds": [{"kind": "mxl"}]})", first.config);
    ASSERT_TRUE(second.ok) << second.error;
    AppConfig expected = defaultConfig();
    expected.gridCols = 3;
    expected.gridRows = 1;
    // Slot 0 has lost the flow and the domain of the first file, since its new entry names
    // neither. Slots 1 and 2 and the 3x1 grid come from the first file unchanged.
    expected.feeds = {{FeedKind::MxlPlaceholder, "", ""}, {FeedKind::SmpteBars, "", ""},
                      {FeedKind::MxlPlaceholder, "", ""}};
    EXPECT_EQ(describe(second.config), describe(expected));
}

// Compares the exact text of each refusal, so rewording a message means changing it here too.
TEST(JsonConfigFile, ErrorTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string invalid = "invalid JSON";
    // Reported when one of the two is missing or unusable, and when the product is out of range.
    // The product must not be taken in 32 bits: 4294967295 times itself wraps to 1 there and would
    // pass for a single feed.
    const std::string colsRows = "cols and rows must describe 1-64 total feeds";
    const std::string flowId = "flowId must be a UUID (8-4-4-4-12 hex digits)";
    const std::string budget = "memoryBudget must be 1-1048576 MiB";
    // Where a key insists on its type, a wrong type and a bad number get different texts: lostHold
    // "1000" must be a number, while blackHold 0.5 is a number outside the allowed whole values. A
    // million open brackets must end at the depth limit as plain invalid JSON. The interface name
    // of 16 bytes is one too long, because Linux keeps 15 and a terminating NUL. A feed's flow is
    // reported as flowId, whichever of the two keys was used.
    const std::vector<Case> cases = {
        {"", invalid}, {"  \n", invalid}, {"\xef\xbb\xbf{}", invalid}, {"{\"a\": 1,}", invalid},
        {"{} // c", invalid}, {"{\"fpsCap\": 1e3}", invalid}, {"{\"s\": \"\\u00e\"}", invalid}, {"{}{}", invalid},
        {std::string(1000000, '['), invalid},
        {std::string(1000000, '[') + std::string(1000000, ']'), invalid},
        {"[]", "config root must be an object"}, {"\"grid\"", "config root must be an object"},
        {"null", "config root must be an object"},
        {"{\"grid\": \"3X3\"}", "grid must be <cols>x<rows> with 1-64 total feeds"},
        {"{\"grid\": \"9x8\"}", "grid must be <cols>x<rows> with 1-64 total feeds"},
        {"{\"grid\": \"\"}", "grid must be <cols>x<rows> with 1-64 total feeds"},
        {"{\"cols\": 3}", colsRows}, {"{\"rows\": 3}", colsRows}, {"{\"cols\": 3, \"rows\": \"3\"}", colsRows},
        {"{\"cols\": 9, \"rows\": 8}", colsRows}, {"{\"cols\": 0, \"rows\": 0}", colsRows},
        {"{\"cols\": 1, \"rows\": 0}", colsRows}, {"{\"cols\": 4294967295, \"rows\": 4294967295}", colsRows},
        {"{\"fpsCap\": 0}", "fpsCap must be 1-240"}, {"{\"fpsCap\": 241}", "fpsCap must be 1-240"},
        {"{\"maxV210UploadsPerFrame\": 65}", "maxV210UploadsPerFrame must be 0-64"},
        {"{\"present\": \"FIFO\"}", "present must be fifo, mailbox, or immediate"},
        {"{\"scaler\": \"Point\"}", "scaler must be area or point"},
        {"{\"decode\": \"vulkan\"}", "decode must be auto, gpu or cpu"},
        {"{\"feeds\": " + feedArray(65) + "}", "feeds array exceeds 64 entries"},
        {"{\"feeds\": [1]}", "each feed must be an object"},
        {"{\"feeds\": [{}, [], {}]}", "each feed must be an object"},
        {"{\"feeds\": [{\"kind\": \"tv\"}]}", "unknown feed kind: tv"},
        {"{\"feeds\": [{\"kind\": \"Smpte\", \"flow\": \"f\"}]}", "unknown feed kind: Smpte"},
        {"{\"feeds\": [{\"kind\": \"\"}]}", "unknown feed kind: "},
        {"{\"tsl\": \"tally-host:5727\"}", "tsl needs a numeric address"},
        {"{\"tsl\": \"10.0.0.1:99999\"}", "tsl must be <address>:<port>"},
        {"{\"tsl\": \"\"}", "tsl must be <address>:<port>"},
        {"{\"tslScreen\": 65536}", "tslScreen must be 0-65535"},
        {"{\"stallHold\": 86400001}", "stallHold must be 0-86400000"},
        {"{\"alarms\": {\"froze\": false}}", "unknown alarm: froze"},
        {"{\"alarms\": {\"packetLoss\": false}}", "unknown alarm: packetLoss"},
        {"{\"lossHold\": 86400001}", "lossHold must be 0-86400000"},
        {"{\"silenceHold\": 86400001}", "silenceHold must be 0-86400000"},
        {"{\"ppm\": \"type2\"}", "ppm must be type2a or type1"},
        {"{\"feeds\": [{\"audioFlowId\": \"x\"}]}", "audioFlowId must be a UUID (8-4-4-4-12 hex digits)"},
        {"{\"alarms\": {\"silent\": false}}", "unknown alarm: silent"},
        {"{\"interface\": \"\"}", "interface must name a network interface"},
        {"{\"interface\": \"sixteen-bytes-16\"}", "interface must name a network interface"},
        {"{\"feeds\": [{\"kind\": \"smpte\", \"sdp\": \"cam1.sdp\"}]}", "a feed with sdp must be of kind rtp"},
        {"{\"feeds\": [{}, {\"kind\": \"mxlsdk\", \"sdp\": \"\"}]}", "a feed with sdp must be of kind rtp"},
        {"{\"feeds\": [{\"kind\": \"smpte\", \"sdp2\": \"b.sdp\"}]}", "a feed with sdp must be of kind rtp"},
        {"{\"feeds\": [{\"kind\": \"mxlsdk\", \"sdpAudio\": \"b.sdp\"}]}", "a feed with sdp must be of kind rtp"},
        {"{\"feeds\": [{\"alarms\": {\"Black\": false}}]}", "unknown alarm: Black"},
        {"{\"feeds\": [{\"flow\": \"f\"}]}", flowId},
        {"{\"feeds\": [{\"flowId\": \"../" + U + "\"}]}", flowId},
        {"{\"feeds\": [{}, {\"flow\": \"" + U.substr(1) + "\"}]}", flowId},
        {"{\"feeds\": [{\"flow\": \"" + U + "\\n\"}]}", flowId},
        {"{\"memoryBudget\": 0}", budget}, {"{\"memoryBudget\": 1048577}", budget},
        {"{\"memoryBudget\": 2.5}", budget}, {"{\"memoryBudget\": \"64\"}", "memoryBudget must be a number"},
        // The keys beyond the first set name the type they want; the first set keeps skipping it.
        {"{\"tsl\": 5000}", "tsl must be a string"},
        {"{\"events\": 5}", "events must be a string"},
        {"{\"alarms\": {\"frozen\": \"false\"}}", "alarms.frozen must be true or false"},
        {"{\"alarms\": [\"frozen\"]}", "alarms must be an object"},
        {"{\"tslScreen\": \"2\"}", "tslScreen must be a number"},
        {"{\"lostHold\": \"1000\"}", "lostHold must be a number"},
        {"{\"stallHold\": \"250\"}", "stallHold must be a number"},
        {"{\"freezeHold\": true}", "freezeHold must be a number"},
        {"{\"blackHold\": 0.5}", "blackHold must be 0-86400000"},
        {"{\"lossHold\": -1}", "lossHold must be 0-86400000"},
        {"{\"scaler\": 0}", "scaler must be a string"},
        {"{\"decode\": [\"cpu\"]}", "decode must be a string"},
        {"{\"interface\": 1}", "interface must be a string"},
        {"{\"layoutFile\": false}", "layoutFile must be a string"},
        {"{\"browse\": \"/dev/shm/a\"}", "browse must be a list of strings"},
        {"{\"browse\": [\"/dev/shm/a\", 3]}", "browse must be a list of strings"},
        {"{\"feeds\": [{\"label\": 7}]}", "label must be a string"},
        {"{\"feeds\": [{\"kind\": \"rtp\", \"sdp\": 5}]}", "sdp must be a string"},
        {"{\"feeds\": [{\"ingest\": [\"cam.mp4\"]}]}", "ingest must be a string"},
        {"{\"feeds\": [{\"ingest\": \"\"}]}", "ingest must name an input"},
        {"{\"feeds\": [{\"kind\": \"rtp\", \"ingest\": \"cam.mp4\"}]}", "a feed with ingest must be of kind ingest"},
        {"{\"feeds\": [{\"alarms\": {\"black\": 0}}]}", "alarms.black must be true or false"},
        {"{\"feeds\": [{\"alarms\": true}]}", "alarms must be an object"},
        // Keys are applied in a fixed order, so the first failing key of that order is reported.
        {"{\"fpsCap\": 0, \"grid\": \"9x9\"}", "grid must be <cols>x<rows> with 1-64 total feeds"},
        {"{\"present\": \"x\", \"maxV210UploadsPerFrame\": 99, \"fpsCap\": 0}", "fpsCap must be 1-240"},
        {"{\"feeds\": [{\"kind\": \"x\"}], \"present\": \"bad\"}", "present must be fifo, mailbox, or immediate"},
    };
    // The fuzz target holds every error to the table's list; these must all be on it.
    const std::vector<std::string> listed = config::configFileErrors();
    for (const Case& c : cases) {
        // Some texts are a million characters or more, so the trace is cut to 80.
        SCOPED_TRACE(c.text.substr(0, 80));
        FileResult result = applyText(c.text);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        // These two messages end with a name taken from the file, so they cannot be on a fixed
        // list and are recognised by how they begin; rfind with position 0 is a test for a prefix.
        // An error text added to the reader must either be on the list or get a prefix test like
        // these.
        const bool named = result.error.rfind(config::FileErrorUnknownKind, 0) == 0 ||
                           result.error.rfind(config::FileErrorUnknownAlarm, 0) == 0;
        EXPECT_TRUE(named || std::find(listed.begin(), listed.end(), result.error) != listed.end());
    }
}

// Only regular files are read: a FIFO, even one whose writer holds it open and never writes, a pipe,
// a directory and an endless device are refused at once, before a byte is read.
TEST(JsonConfigFile, PathsThatCannotBeRead) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing.json").string();
    const std::string directory = dir.path().string();
    const std::string fifo = (dir.path() / "fifo.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for both reading and writing succeeds on Linux without a partner and makes
    // this process its writer. A reader that opened the path and waited for data would then hang,
    // so the test would not finish unless the file type is checked first.
    const int silentWriter = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(silentWriter, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Gives the pipe a path name through /proc, so it can be passed like any file. The write end
    // stays open until the loop is over; a read would therefore block instead of seeing the end of
    // the data.
    const std::string pipe = "/proc/self/fd/" + std::to_string(fds[0]);
    const std::string regular = dir.write("cam.json", "{\"grid\": \"3x1\"}");
    const std::string link = (dir.path() / "link.json").string();
    // The link leads to a regular file and must be accepted at the end of the test: what counts is
    // the type of the target, not of the link.
    ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
    struct Case {
        // A plain pointer, so that a null path can be one of the cases. The others point into the
        // strings declared above, which have to outlive the table.
        const char* path;
        const char* error;
    };
    const std::vector<Case> cases = {
        {missing.c_str(), "failed to open config file"}, {"", "failed to open config file"},
        {nullptr, "failed to open config file"},        {directory.c_str(), "not a regular file"},
        {"/dev/zero", "not a regular file"},            {fifo.c_str(), "not a regular file"},
        {pipe.c_str(), "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        AppConfig config = defaultConfig();
        std::string error;
        EXPECT_FALSE(applyConfigFile(config, c.path, error));
        EXPECT_EQ(error, c.error);
        // A refused path must leave the configuration exactly as it was, so the caller can report
        // the error and still hold usable settings.
        EXPECT_EQ(describe(config), describe(defaultConfig()));
    }
    ::close(silentWriter);
    ::close(fds[0]);
    ::close(fds[1]);
    AppConfig config = defaultConfig();
    std::string error;
    EXPECT_TRUE(applyConfigFile(config, link.c_str(), error)) << "a link to a regular file is read: " << error;
    // Three columns come from the "3x1" in the linked file, which proves that its content was
    // applied and not just that the call succeeded.
    EXPECT_EQ(config.gridCols, 3u);
}

// A huge file is refused by its size before a byte of it is held.
TEST(JsonConfigFile, FilesBeyondSixteenMebibytesAreRefused) {
    TempDir dir;
    const std::string atLimit = dir.write("at-limit.json", "{}");
    // Extending a file with truncate fills it with NUL bytes, so this one is "{}" followed by NULs
    // up to exactly the limit. It passes the size check and then fails in the parser, which tells
    // the two refusals apart.
    ASSERT_EQ(::truncate(atLimit.c_str(), static_cast<off_t>(MaxConfigFileBytes)), 0);
    const std::string beyond = dir.write("beyond.json", "{}");
    // The cast comes before the shift, because 1 << 40 does not fit a 32-bit int. The file is
    // sparse and takes almost no disk space, but reading it whole would exhaust memory or time.
    ASSERT_EQ(::truncate(beyond.c_str(), static_cast<off_t>(1) << 40), 0) << "a sparse 1 TiB file";
    AppConfig config = defaultConfig();
    std::string error;
    EXPECT_FALSE(applyConfigFile(config, atLimit.c_str(), error));
    EXPECT_EQ(error, "invalid JSON") << "16 MiB itself is still read (the NULs are not JSON)";
    EXPECT_FALSE(applyConfigFile(config, beyond.c_str(), error));
    // The same error string served the call before, so this also shows that the new text replaces
    // the old one and is not added to it.
    EXPECT_EQ(error, "config file larger than 16 MiB");
    EXPECT_EQ(describe(config), describe(defaultConfig()));
}

// A caption template names only fields there are, so a typo shows at start-up and not as a blank
// caption; the position is one of three words; each slot may have its own of either.
TEST(JsonConfigFile, CaptionTemplatesAndPositions) {
    // Doubled braces stand for a literal brace. In "{{slot}" the first two are such a pair, which
    // leaves the last brace without an opening one, so it is refused. An empty name, an unknown
    // name, an unclosed field and a brace inside a name are refused too, while an empty template
    // is valid. The length limit counts the bytes of the template as written, with the maximum
    // itself allowed.
    const std::vector<std::pair<std::string, bool>> templates = {
        {"", true},
        {"{slot}: {name} {width}x{height}@{rate}", true},
        {"{label}{state}{alarm}{timecode}{latency}", true},
        {"{{slot}} and }}", true},
        {"{slots}", false},
        {"{slot", false},
        {"slot}", false},
        {"{}", false},
        {"{{slot}", false},
        {"{na{me}}", false},
        {std::string(MaxCaptionTemplateBytes, 'x'), true},
        {std::string(MaxCaptionTemplateBytes + 1, 'x'), false},
    };
    for (const auto& [text, valid] : templates) {
        EXPECT_EQ(validCaptionTemplate(text), valid) << text;
    }

    // Sets a caption and a position for the whole wall and overrides both in the first feed, while
    // the second feed names neither.
    FileResult r = applyText(R"({"caption": "{slot} {rate}", "captionPosition": "below", "feeds": [
        {"kind": "smpte", "caption": "{name}", "captionPosition": "above"}, {"kind": "smpte"}]})");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.config.caption, "{slot} {rate}");
    EXPECT_EQ(r.config.captionPosition, CaptionPosition::Below);
    EXPECT_EQ(r.config.feeds[0].caption, std::optional<std::string>("{name}"));
    EXPECT_EQ(r.config.feeds[0].captionPosition, std::optional(CaptionPosition::Above));
    // A slot without its own caption stays unset and does not get a copy of the general one. Code
    // that draws it can thus tell an override from a slot that follows the wall's setting.
    EXPECT_EQ(r.config.feeds[1].caption, std::nullopt);
    EXPECT_EQ(r.config.feeds[1].captionPosition, std::nullopt);

    // A caption of the wrong type gets the same error as one with an unknown field, so 3 and "{x}"
    // share one text.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"caption": "{rat}"})", "caption must name only known {fields}, at most 256 bytes"},
        {R"({"captionPosition": "under"})", "captionPosition must be below, over or above"},
        {R"({"feeds": [{"caption": "{x}"}]})", config::FileErrorFeedCaption},
        {R"({"feeds": [{"caption": 3}]})", config::FileErrorFeedCaption},
        {R"({"feeds": [{"captionPosition": "left"}]})", config::FileErrorFeedCaptionPosition},
    };
    for (const auto& [text, error] : refused) {
        const FileResult refusedResult = applyText(text);
        EXPECT_FALSE(refusedResult.ok) << text;
        // Looks for the expected text anywhere in the message, unlike the exact comparison in
        // ErrorTexts, so words around it would not fail this test.
        EXPECT_NE(refusedResult.error.find(error), std::string::npos) << text << ": " << refusedResult.error;
    }
}
