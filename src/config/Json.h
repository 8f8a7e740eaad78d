// Json: the JSON the configuration reads (a strict, byte-oriented reader with typed access) and the
// string literals the viewer writes (the layout file, the alarm event log). Standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// ---- JSON text the viewer writes (the layout file, the alarm event log) ----
// What appendJsonString does with bytes that are not UTF-8. Control bytes without a short escape
// (\b \f \n \r \t), DEL too, are written as "\u00xx" either way.
enum class JsonControlBytes {
    KeepBytes, // as they are: a path must survive byte for byte, and the configuration reader keeps them
    Unicode,   // each broken sequence as U+FFFD, so strict readers take the text (labels, event lines)
};
// Appends text as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text, JsonControlBytes controls);

// ---- JSON the configuration file is read with ----
namespace config::detail {

struct JsonValue;
using Object = std::map<std::string, JsonValue, std::less<>>;
using Array = std::vector<JsonValue>;

// Null when default-constructed.
struct JsonValue {
    std::variant<std::nullptr_t, bool, double, std::string, Object, Array> value;
};

// Strict JSON syntax without exponents; works on bytes, so UTF-8 passes through. "\u" escapes become
// UTF-8, a lone surrogate U+FFFD.
class JsonParser {
public:
    static constexpr size_t MaxDepth = 512; // deeper nesting is rejected instead of exhausting the stack

    explicit JsonParser(std::string_view text) : mText(text) {}
    std::optional<JsonValue> parse(); // no value when the text is not valid

private:
    bool parseValue(JsonValue& out);
    bool parseObject(JsonValue& out);
    bool parseArray(JsonValue& out);
    // open, then element() for each member, separated by commas, up to close; no deeper than MaxDepth.
    template <typename Element> bool parseSequence(char open, char close, Element&& element);
    bool parseString(std::string& out);
    bool parseNumber(JsonValue& out);
    bool consume(char expected);
    void skipWhitespace();

    std::string_view mText;
    size_t mPos = 0;
    size_t mDepth = 0;
};

// Typed access; each accepts a missing value and yields nothing for the wrong JSON type.
const JsonValue* objectField(const Object& object, const char* key);
const std::string* jsonString(const JsonValue* value);
bool jsonUint32(const JsonValue* value, uint32_t& out); // non-negative whole number up to 4294967295
bool jsonBool(const JsonValue* value, bool& out);
const Array* jsonArray(const JsonValue* value);

} // namespace config::detail
