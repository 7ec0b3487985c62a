/*
 * Parses a whole JSON text into a tree of JsonValue nodes without recursion, in parsing or in
 * destruction. value() drives the work: start() reads a scalar or opens a container, slot()
 * appends an empty child for the next value, and a stack of pointers tracks the containers still
 * open. The methods share the offset i into the text, and a failure travels up as false while the
 * message and its offset wait in the parser.
 */
#include "jsonparse.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Serves one parse: the offset and the failure state are not reset. It holds a reference to the
// text, which must outlive it.
class Parser {
public:
    explicit Parser(const std::string& t) : t(t) {}

    bool parse(JsonValue& out, std::string& error) {
        bool ok = value(out);
        skip();
        // One value must fill the whole text apart from white space, so "1 2" fails here at offset
        // 2.
        if (ok && i != t.size()) ok = fail("unexpected text after the value");
        if (!ok) {
            char buf[64];
            snprintf(buf, sizeof buf, " at offset %zu", failedAt);
            error = message + buf;
        }
        return ok;
    }

private:
    bool fail(const char* m) {
        if (message.empty()) {
            message = m;
            // The offset is saved at once because parse() still calls skip() after a failure,
            // which can move i. The first message is the one kept.
            failedAt = i;
        }
        return false;
    }
    void skip() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
    }
    bool literal(const char* word) {
        size_t n = 0;
        while (word[n]) n++;
        // compare() shortens the range at the end of the text, so a cut-off word such as "tru"
        // simply differs from "true".
        if (t.compare(i, n, word) != 0) return fail("invalid literal");
        i += n;
        return true;
    }
    bool hex4(uint32_t& v) {
        // Checking all four digits up front lets the loop index the text without further tests.
        if (i + 4 > t.size()) return fail("short \\u escape");
        v = 0;
        for (int k = 0; k < 4; k++) {
            char c = t[i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }
    // Appends one code point as 1 to 4 bytes: the lead byte carries the length and the top bits,
    // each later byte 6 more bits. U+20AC becomes E2 82 AC.
    void utf8(uint32_t cp, std::string& s) {
        if (cp < 0x80) {
            s += char(cp);
        } else if (cp < 0x800) {
            s += char(0xC0 | (cp >> 6));
            s += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += char(0xE0 | (cp >> 12));
            s += char(0x80 | ((cp >> 6) & 0x3F));
            s += char(0x80 | (cp & 0x3F));
        } else {
            s += char(0xF0 | (cp >> 18));
            s += char(0x80 | ((cp >> 12) & 0x3F));
            s += char(0x80 | ((cp >> 6) & 0x3F));
            s += char(0x80 | (cp & 0x3F));
        }
    }
    // Decodes a string into s, appending to what is there. It expects i on the opening quote and,
    // on success, leaves it just past the closing one.
    bool str(std::string& s) {
        i++;  // opening quote
        while (i < t.size() && t[i] != '"') {
            char c = t[i++];
            if (c == '\\') {
                if (i >= t.size()) return fail("unterminated string");
                char e = t[i++];
                switch (e) {
                    case '"':
                        s += '"';
                        break;
                    case '\\':
                        s += '\\';
                        break;
                    case '/':
                        s += '/';
                        break;
                    case 'b':
                        s += '\b';
                        break;
                    case 'f':
                        s += '\f';
                        break;
                    case 'n':
                        s += '\n';
                        break;
                    case 'r':
                        s += '\r';
                        break;
                    case 't':
                        s += '\t';
                        break;
                    case 'u': {
                        uint32_t cp;
                        if (!hex4(cp)) return false;
                        if (cp >= 0xD800 && cp <= 0xDBFF && t.compare(i, 2, "\\u") == 0) {
                            i += 2;
                            uint32_t lo;
                            if (!hex4(lo)) return false;
                            if (lo < 0xDC00 || lo > 0xDFFF) return fail("bad surrogate pair");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        utf8(cp, s);
                        break;
                    }
                    default:
                        return fail("bad escape");
                }
            } else {
                s += c;
            }
        }
        if (i >= t.size()) return fail("unterminated string");
        i++;
        return true;
    }
    // Reads a scalar, or the opening of an array or object, into v. An
    // opened container with members is pushed on open and its first slot
    // returned through next; otherwise next is null.
    bool start(JsonValue& v, std::vector<JsonValue*>& open, JsonValue*& next) {
        next = nullptr;
        skip();
        if (i >= t.size()) return fail("unexpected end of text");
        char c = t[i];
        if (c == '{' || c == '[') {
            v.kind = c == '{' ? JsonValue::object : JsonValue::array;
            i++;
            skip();
            // The empty container is settled here, before a slot is added. After a comma this test
            // is not reached for the same container, so "[1,]" fails when start() meets the
            // bracket as a value.
            if (i < t.size() && t[i] == (c == '{' ? '}' : ']')) {
                i++;
                return true;
            }
            open.push_back(&v);
            return slot(v, next);
        }
        if (c == '"') {
            v.kind = JsonValue::string;
            return str(v.text);
        }
        if (c == 't') {
            v.kind = JsonValue::boolean;
            v.flag = true;
            return literal("true");
        }
        if (c == 'f') {
            v.kind = JsonValue::boolean;
            // The flag is not set here, nor the kind for null below: both rely on v being freshly
            // constructed, as slot() and parseJson() provide.
            return literal("false");
        }
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            size_t s = i;
            if (t[i] == '-') i++;
            while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.' || t[i] == 'e' || t[i] == 'E' ||
                                    t[i] == '+' || t[i] == '-'))
                i++;
            v.kind = JsonValue::number;
            // The number stays as text and is not converted, so no digits are lost; isInteger()
            // looks at this text.
            v.text = t.substr(s, i - s);
            return true;
        }
        return fail("unexpected character");
    }
    // Adds the next item of an open container (for an object, after reading
    // the member's name and colon) and returns it through next.
    bool slot(JsonValue& container, JsonValue*& next) {
        if (container.kind == JsonValue::array) {
            // Growing the vector may move earlier siblings. That is harmless because they are
            // complete and no longer on the open stack.
            container.items.emplace_back();
            next = &container.items.back();
            return true;
        }
        skip();
        if (i >= t.size() || t[i] != '"') return fail("expected a member name");
        std::string name;
        if (!str(name)) return false;
        skip();
        if (i >= t.size() || t[i] != ':') return fail("expected ':'");
        i++;
        // Members keep their order in the text, and a repeated name is stored again rather than
        // replacing the first.
        container.members.emplace_back(std::move(name), JsonValue{});
        next = &container.members.back().second;
        return true;
    }
    // The containers being read, innermost last, live in their parents'
    // vectors; only the innermost one grows, so the pointers stay valid.
    bool value(JsonValue& root) {
        std::vector<JsonValue*> open;
        JsonValue* v = &root;
        for (;;) {
            JsonValue* next;
            if (!start(*v, open, next)) return false;
            if (next) {
                v = next;
                continue;
            }
            // v is complete: close the containers it completes, then go on
            // with the next item of the innermost one still open.
            for (;;) {
                if (open.empty()) return true;
                JsonValue& c = *open.back();
                const char close = c.kind == JsonValue::object ? '}' : ']';
                skip();
                if (i < t.size() && t[i] == ',') {
                    i++;
                    if (!slot(c, next)) return false;
                    v = next;
                    break;
                }
                if (i < t.size() && t[i] == close) {
                    i++;
                    open.pop_back();
                    // The container just closed may itself be the last item of its parent, so the
                    // same test runs again one level up.
                    continue;
                }
                return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
            }
        }
    }

    const std::string& t;
    size_t i = 0;
    std::string message;
    size_t failedAt = 0;
};

}  // namespace

JsonValue::~JsonValue() {
    // Ends the chain: leaves and emptied values return here without building a list.
    if (items.empty() && members.empty()) return;
    // Every item taken apart joins one list, so each one is destroyed with
    // no items of its own: no recursion.
    std::vector<JsonValue> doomed;
    auto adopt = [&doomed](JsonValue& v) {
        for (JsonValue& x : v.items) doomed.push_back(std::move(x));
        for (auto& m : v.members) doomed.push_back(std::move(m.second));
        v.items.clear();
        v.members.clear();
    };
    adopt(*this);
    while (!doomed.empty()) {
        // Moved out before the pop because adopt() pushes onto the same list, which could move or
        // overwrite the element in use.
        JsonValue last = std::move(doomed.back());
        doomed.pop_back();
        adopt(last);
    }
}

// Linear search that returns the first member of that name, or null if there is none, as for a
// value that is not an object. The pointer refers into this value and lasts only while its members
// stay unchanged.
const JsonValue* JsonValue::member(const std::string& name) const {
    for (const auto& m : members)
        if (m.first == name) return &m.second;
    return nullptr;
}

bool parseJson(const std::string& text, JsonValue& out, std::string& error) {
    // Clears whatever the caller passed in, since the parser appends to the root. After a failure,
    // out may hold the part read so far.
    out = JsonValue{};
    return Parser(text).parse(out, error);
}
