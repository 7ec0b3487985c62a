/*
 * Streams JSON text straight to a FILE without building a tree. The value writers first call
 * separate(), which works out from depth, first and afterKey whether a comma and a line break are
 * due, and text then passes through putEscaped(). The caller keeps the order: begin and end calls
 * must pair up, and inside an object key() comes before each value.
 */
#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

// The writer is the only one to write its stream: no lock per call.
void JsonWriter::put(std::string_view s) { fwrite_unlocked(s.data(), 1, s.size(), out); }
void JsonWriter::put(char c) { putc_unlocked(c, out); }

void JsonWriter::indent() {
    if (!pretty) return;
    // Past some depth the indentation stops growing: values nested tens of
    // thousands deep would otherwise take space in the square of their depth.
    constexpr int maxIndent = 40;
    static const char line[] = "\n                                                                                ";
    static_assert(sizeof line >= 2 + 2 * maxIndent);
    // The length counts the newline plus two spaces per level, so depth 2 writes 5 characters and
    // depth 40 or more writes 81.
    put(std::string_view(line, 1 + 2 * size_t(std::min(depth, maxIndent))));
}

void JsonWriter::separate() {
    // The value after a key stays on the key's line, and key() has already written the comma for
    // the pair.
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (depth > 0) {
        if (!first) put(',');
        indent();
    }
    first = false;
}

void JsonWriter::open(char c) {
    separate();
    put(c);
    // Raised only after separate(), so the bracket itself is placed at the depth of its parent.
    depth++;
    first = true;
}

void JsonWriter::close(char c) {
    // Lowered before indent(), so the closing bracket lines up with the line that opened it. An
    // empty container still has first set and comes out as {} or [] with no break inside.
    depth--;
    if (!first) indent();
    put(c);
    // No stack of flags is needed: the container just closed was itself an item, so its parent is
    // no longer empty.
    first = false;
    if (depth == 0) put('\n');
}

void JsonWriter::key(std::string_view k) {
    separate();
    put('"');
    putEscaped(k);
    put(pretty ? "\": " : "\":");
    afterKey = true;
}

void JsonWriter::string(std::string_view s) {
    separate();
    put('"');
    putEscaped(s);
    put('"');
}

void JsonWriter::bytes(const void* data, size_t length) {
    auto* p = static_cast<const unsigned char*>(data);
    if (isUtf8(p, length)) {
        string(std::string_view(reinterpret_cast<const char*>(p), length));
        return;
    }
    // The wrapper object goes through the normal calls, so it takes the place of one value, after
    // a key or in an array alike.
    beginObject();
    key("$base64");
    string(base64(p, length));
    endObject();
}

void JsonWriter::number(int64_t v) {
    separate();
    // The longest int64_t takes 20 characters with its sign. to_chars writes no terminator, so the
    // length comes from the returned pointer.
    char buf[24];
    put(std::string_view(buf, size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
}

void JsonWriter::unsignedNumber(uint64_t v) {
    separate();
    char buf[24];
    put(std::string_view(buf, size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
}

void JsonWriter::real(double v) {
    separate();
    if (std::isfinite(v)) {
        // 17 significant digits are enough to read back the same double; 0.1 is written as
        // 0.10000000000000001.
        fprintf(out, "%.17g", v);
    } else {
        // JSON has no number for infinity or NaN, so these become a small object written in one
        // go, leaving depth and first alone.
        fprintf(out, "{\"$real\": \"%s\"}", std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf");
    }
}

void JsonWriter::boolean(bool v) {
    separate();
    put(v ? "true" : "false");
}

void JsonWriter::null() {
    separate();
    put("null");
}

void JsonWriter::raw(std::string_view text) {
    // The text goes out unescaped and counts as one item, so it must be one complete JSON value.
    separate();
    put(text);
}

void JsonWriter::tagged(std::string_view tag, std::string_view json) {
    separate();
    put("{\"");
    putEscaped(tag);
    put(pretty ? "\": " : "\":");
    put(json);
    put('}');
}

bool JsonWriter::isUtf8(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid, and this test keeps the loop
        // below inside the buffer.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Reject overlong forms, surrogates and values beyond Unicode.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string JsonWriter::base64(const unsigned char* p, size_t n) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < n; i += 3) {
        // Three bytes form 24 bits, read out as four groups of 6. A lone byte 0x4D gives groups 19
        // and 16, so "TQ==" with two pads for the absent bytes.
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        s += table[(v >> 18) & 63];
        s += table[(v >> 12) & 63];
        s += i + 1 < n ? table[(v >> 6) & 63] : '=';
        s += i + 2 < n ? table[v & 63] : '=';
    }
    return s;
}

void JsonWriter::putEscaped(std::string_view s) {
    // Runs that need no escape go out as they are.
    size_t from = 0;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        put(s.substr(from, i - from));
        put(escape(s.substr(i, 1)));
        from = i + 1;
    }
    put(s.substr(from));
}

std::string JsonWriter::escape(std::string_view s) {
    std::string r;
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters below 0x20.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                r += "\\\"";
                break;
            case '\\':
                r += "\\\\";
                break;
            case '\n':
                r += "\\n";
                break;
            case '\r':
                r += "\\r";
                break;
            case '\t':
                r += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    r += buf;
                } else {
                    r += char(c);
                }
        }
    }
    return r;
}
