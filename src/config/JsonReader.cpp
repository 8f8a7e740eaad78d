// JSON reader: a small byte-oriented JSON parser and the typed access the configuration file uses.
#include "config/Json.h"
#include "config/Unicode.h"

#include <charconv>
#include <cmath>

namespace {

// Builds a tree of JsonValue from text by recursive descent, then lets callers read typed fields
// out of it. parse starts the cursor mPos and the depth count mDepth afresh; parseValue picks a
// parser by the next byte, and parseObject and parseArray come back to it through parseSequence.
// The parsers share mPos, which moves only forward during a parse, so the first false ends it
// without another attempt. The free functions at the end take null for an absent value, so the
// result of objectField can go straight into jsonUint32, jsonBool, jsonString or jsonArray.
bool isJsonWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Four hex digits at text[at]; no value when they are not.
std::optional<uint32_t> hexUnit(std::string_view text, size_t at) {
    // at must not lie past the end of text, as the subtraction is unsigned and would wrap.
    // parseString keeps to that: it passes mPos + 2 only after seeing two more bytes there.
    if (text.size() - at < 4) {
        return std::nullopt;
    }
    uint32_t unit = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        // Each digit moves the earlier ones up four bits: "00e9" gives 0, 0, 14 and then 14 * 16 +
        // 9 = 233.
        unit = unit * 16 + static_cast<uint32_t>(digit);
    }
    return unit;
}

} // namespace

namespace config::detail {

std::optional<JsonValue> JsonParser::parse() {
    mPos = 0;
    mDepth = 0;
    JsonValue root;
    if (!parseValue(root)) {
        return std::nullopt;
    }
    skipWhitespace();
    // Anything left after the first value makes the whole text invalid: "1 2" stops here with mPos
    // on the 2.
    if (mPos != mText.size()) {
        return std::nullopt;
    }
    return root;
}

bool JsonParser::parseValue(JsonValue& out) {
    skipWhitespace();
    if (mPos >= mText.size()) {
        return false;
    }
    const char c = mText[mPos];
    if (c == '{') {
        return parseObject(out);
    }
    if (c == '[') {
        return parseArray(out);
    }
    if (c == '"') {
        std::string text;
        if (!parseString(text)) {
            return false;
        }
        out.value = std::move(text);
        return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        return parseNumber(out);
    }
    // Keywords are matched as prefixes, and substr cuts itself short near the end of the text. For
    // "truex" the x stays unread, and consume in parseSequence or the end check in parse then
    // refuses it.
    const std::string_view rest = mText.substr(mPos);
    if (rest.substr(0, 4) == "true") {
        out.value = true;
        mPos += 4;
        return true;
    }
    if (rest.substr(0, 5) == "false") {
        out.value = false;
        mPos += 5;
        return true;
    }
    if (rest.substr(0, 4) == "null") {
        out.value = nullptr;
        mPos += 4;
        return true;
    }
    return false;
}

template <typename Element>
bool JsonParser::parseSequence(char open, char close, Element&& element) {
    // Bounds the recursion through parseValue, and with it the stack that input such as "[[[[" can
    // use. This return comes before the increment, so mDepth stays balanced.
    if (mDepth >= MaxDepth || !consume(open)) {
        return false;
    }
    ++mDepth;
    skipWhitespace();
    bool ok = true;
    // The empty sequence is settled before the loop, because the loop demands an element after
    // each comma. So "[]" passes while "[1,]" fails: after the comma, element meets the bracket
    // and returns false.
    if (mPos < mText.size() && mText[mPos] == close) {
        ++mPos;
    } else {
        for (;;) {
            if (!element()) {
                ok = false;
                break;
            }
            if (consume(close)) {
                break;
            }
            if (!consume(',')) {
                ok = false;
                break;
            }
        }
    }
    // Reached from each exit of the loop, which is why failures break out instead of returning.
    --mDepth;
    return ok;
}

bool JsonParser::parseObject(JsonValue& out) {
    Object object;
    const bool ok = parseSequence('{', '}', [&] {
        std::string key;
        JsonValue member;
        skipWhitespace();
        if (!parseString(key) || !consume(':') || !parseValue(member)) {
            return false;
        }
        // A repeated key keeps its last value: {"a": 1, "a": 2} gives 2.
        object.insert_or_assign(std::move(key), std::move(member));
        return true;
    });
    if (ok) {
        out.value = std::move(object);
    }
    return ok;
}

bool JsonParser::parseArray(JsonValue& out) {
    Array array;
    const bool ok = parseSequence('[', ']', [&] {
        JsonValue element;
        if (!parseValue(element)) {
            return false;
        }
        array.push_back(std::move(element));
        return true;
    });
    if (ok) {
        out.value = std::move(array);
    }
    return ok;
}

// Decodes escapes while copying the other bytes as they stand, so UTF-8 sequences pass through
// byte by byte. On failure out may hold the part read so far, and callers must discard it.
bool JsonParser::parseString(std::string& out) {
    if (mPos >= mText.size() || mText[mPos] != '"') {
        return false;
    }
    ++mPos;
    out.clear();
    while (mPos < mText.size()) {
        const char c = mText[mPos++];
        if (c == '"') {
            return true;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (mPos >= mText.size()) {
            return false;
        }
        switch (mText[mPos++]) {
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            const std::optional<uint32_t> unit = hexUnit(mText, mPos);
            if (!unit) {
                return false;
            }
            mPos += 4;
            // A high surrogate pairs with a low one that follows at once; any other is no character.
            const std::optional<uint32_t> next = isHighSurrogate(*unit) && mText.substr(mPos, 2) == "\\u"
                                                     ? hexUnit(mText, mPos + 2) : std::nullopt;
            const Utf16Char decoded = decodeUtf16(*unit, next, 0xFFFD);
            if (decoded.units == 2) {
                mPos += 6;
            }
            appendUtf8(out, decoded.codePoint);
            break;
        }
        default: return false;
        }
    }
    return false;
}

bool JsonParser::parseNumber(JsonValue& out) {
    const size_t start = mPos;
    auto isDigit = [this] { return mPos < mText.size() && mText[mPos] >= '0' && mText[mPos] <= '9'; };
    if (mPos < mText.size() && mText[mPos] == '-') {
        ++mPos;
    }
    while (isDigit()) {
        ++mPos;
    }
    if (mPos < mText.size() && mText[mPos] == '.') {
        ++mPos;
        while (isDigit()) {
            ++mPos;
        }
    }
    // from_chars rather than strtod: the decimal point must not depend on the process locale.
    const char* first = mText.data() + start;
    const char* last = mText.data() + mPos;
    double number = 0.0;
    const std::from_chars_result converted = std::from_chars(first, last, number, std::chars_format::fixed);
    // The scan above only finds where the number ends; from_chars decides whether it is one. A
    // lone "-" sets ec, and ptr must reach last so that no scanned character is dropped.
    if (converted.ec != std::errc{} || converted.ptr != last) {
        return false;
    }
    out.value = number;
    return true;
}

bool JsonParser::consume(char expected) {
    skipWhitespace();
    if (mPos < mText.size() && mText[mPos] == expected) {
        ++mPos;
        return true;
    }
    return false;
}

void JsonParser::skipWhitespace() {
    while (mPos < mText.size() && isJsonWhitespace(mText[mPos])) {
        ++mPos;
    }
}

// The result points into object, so it is good only while object lives and keeps the entry. Null
// means an absent key; a key set to null gives a JsonValue that holds nullptr.
const JsonValue* objectField(const Object& object, const char* key) {
    if (key == nullptr) {
        return nullptr;
    }
    auto it = object.find(std::string_view(key));
    return it != object.end() ? &it->second : nullptr;
}

const std::string* jsonString(const JsonValue* value) {
    return value != nullptr ? std::get_if<std::string>(&value->value) : nullptr;
}

bool jsonUint32(const JsonValue* value, uint32_t& out) {
    const double* number = value != nullptr ? std::get_if<double>(&value->value) : nullptr;
    // The checks come before the cast, since converting a double outside the range of uint32_t is
    // undefined. Written as !(x >= 0), the first also refuses NaN; trunc lets 3.0 pass and refuses
    // 3.5. A refusal leaves out as it was.
    if (number == nullptr || !(*number >= 0.0) || *number > 4294967295.0 || std::trunc(*number) != *number) {
        return false;
    }
    out = static_cast<uint32_t>(*number);
    return true;
}

bool jsonBool(const JsonValue* value, bool& out) {
    const bool* flag = value != nullptr ? std::get_if<bool>(&value->value) : nullptr;
    if (flag == nullptr) {
        return false;
    }
    out = *flag;
    return true;
}

const Array* jsonArray(const JsonValue* value) {
    return value != nullptr ? std::get_if<Array>(&value->value) : nullptr;
}

} // namespace config::detail
