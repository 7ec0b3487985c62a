// A JSON reader for vilnor import: the whole text into a tree.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A backup holds values nested as deeply as the engine stores them, so a
// JsonValue is never copied and is taken apart without recursion.
struct JsonValue {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool flag = false;
    std::string text;                                        // number as written, or the decoded string
    std::vector<JsonValue> items;                            // array
    std::vector<std::pair<std::string, JsonValue>> members;  // object, in order

    JsonValue() = default;
    JsonValue(JsonValue&&) noexcept = default;
    JsonValue& operator=(JsonValue&&) noexcept = default;
    JsonValue(const JsonValue&) = delete;
    JsonValue& operator=(const JsonValue&) = delete;
    ~JsonValue();

    const JsonValue* member(const std::string& name) const;
    bool isInteger() const { return kind == number && text.find_first_of(".eE") == std::string::npos; }
};

// Parses text, nested to any depth (the parser keeps its own stack); on
// failure returns false and sets error (with the offset).
bool parseJson(const std::string& text, JsonValue& out, std::string& error);
