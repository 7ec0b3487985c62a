// A small streaming JSON writer for the vilnor command's output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class JsonWriter {
public:
    // The stream is borrowed: the writer does not close it. With pretty false, line breaks inside
    // containers and the space after a colon are left out.
    explicit JsonWriter(FILE* out, bool pretty = true) : out(out), pretty(pretty) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void key(std::string_view k);
    void string(std::string_view s);
    // Bytes that are not valid UTF-8 are written as {"$base64": "..."}.
    void bytes(const void* data, size_t length);
    void number(int64_t v);
    void unsignedNumber(uint64_t v);
    void real(double v);
    void boolean(bool v);
    void null();
    void raw(std::string_view text);
    // {"tag": json} on one line, json written as it is.
    void tagged(std::string_view tag, std::string_view json);

    static bool isUtf8(const unsigned char* p, size_t n);
    static std::string base64(const unsigned char* p, size_t n);
    static std::string escape(std::string_view s);

private:
    void open(char c);
    void close(char c);
    void separate();
    void indent();
    void put(std::string_view s);
    void put(char c);
    void putEscaped(std::string_view s);
    FILE* out;
    bool pretty;
    int depth = 0;
    bool first = true;
    bool afterKey = false;
};
