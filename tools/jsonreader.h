// JsonReader: JSON text read from a file one token at a time, for backups
// far larger than memory. It holds a buffer of the file and the kinds of the
// containers open (one byte each, so any depth fits), never the document.
//
// JsonTape: one value of such a text (an object of a backup, say) kept in
// two flat arrays, its nodes in document order and their text, so that a
// value is walked without recursion and freed in one piece.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The text is not JSON; what() names the fault and the offset.
class JsonSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JsonReader {
public:
    enum Token : uint8_t { beginObject, endObject, beginArray, endArray, name, string, number, boolean, null, end };

    // Reads the open file fd (which stays the caller's) from its start.
    explicit JsonReader(int fd);
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // The next token; end once the top-level value is complete and only
    // white space follows. Throws JsonSyntaxError (or std::system_error for
    // a failed read).
    Token next();
    // After the first token of a value, reads to the end of that value.
    // Returns the number of items of a container's top level.
    uint64_t skip(Token first);
    // A name or string as decoded, a number as written.
    const std::string& text() const { return value; }
    bool flag() const { return truth; }
    // Where the last token began, in bytes from the start of the file.
    uint64_t offset() const { return tokenStart; }
    uint64_t consumed() const { return base + pos; }
    // Back to the start of the file, for another pass.
    void rewind();

private:
    [[noreturn]] void fail(const char* what) const;
    bool fill();  // false at the end of the file
    int peek() { return pos < size || fill() ? static_cast<unsigned char>(buffer[pos]) : -1; }
    int skipSpace();
    void readString();
    void readNumber();
    void readLiteral(const char* word);
    uint32_t hex4();

    int fd;
    std::vector<char> buffer;
    size_t pos = 0, size = 0;
    uint64_t base = 0;  // file offset of buffer[0]
    uint64_t tokenStart = 0;
    // Kinds of the open containers, '{' or '[', innermost last.
    std::string open;
    enum class Expect : uint8_t { value, firstValue, name, firstName, comma, done } expect = Expect::value;
    std::string value;
    bool truth = false;
};

class JsonTape {
public:
    struct Node {
        JsonReader::Token kind;  // a value's first token, or name for a member's name
        bool flag;               // of a boolean
        uint32_t count;          // items of an array, members of an object
        uint64_t a, b;           // a container: a = the node after it; else the text at a, b bytes long
    };

    // Reads the value whose first token the reader has just returned.
    void read(JsonReader& in, JsonReader::Token first);
    // Empties the tape; a tape grown large gives its memory back.
    void clear();

    const Node& operator[](size_t i) const { return nodes[i]; }
    std::string_view text(size_t i) const { return {chars.data() + nodes[i].a, size_t(nodes[i].b)}; }
    // The node after the value at i.
    size_t after(size_t i) const { return isContainer(nodes[i].kind) ? size_t(nodes[i].a) : i + 1; }
    // The value of the member of the object at i with the given name, or 0.
    size_t member(size_t i, std::string_view name) const;
    static bool isContainer(JsonReader::Token k) { return k == JsonReader::beginObject || k == JsonReader::beginArray; }

private:
    std::vector<Node> nodes;
    std::string chars;
};
