// A JSON reader for vilnor import: the whole text into a tree.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool flag = false;
    std::string text;  // number as written, or the decoded string
    std::vector<JsonValue> items;                           // array
    std::vector<std::pair<std::string, JsonValue>> members;  // object, in order

    const JsonValue* member(const std::string& name) const;
    bool isInteger() const { return kind == number && text.find_first_of(".eE") == std::string::npos; }
};

// Parses text; on failure returns false and sets error (with the offset).
bool parseJson(const std::string& text, JsonValue& out, std::string& error);
