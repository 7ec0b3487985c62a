/*
 * Reads JSON from a file descriptor as a stream of tokens, and can record one value's tokens on a
 * compact tape. JsonReader keeps one buffer and a stack of open brackets; next() checks each token
 * against the state in expect and leaves its text in value or its truth in truth. JsonTape::read()
 * drains tokens up to the end of one value into nodes and a shared character store, where member()
 * looks names up. Errors surface as exceptions, with the byte offset for bad syntax.
 */
#include "jsonreader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

constexpr size_t bufferBytes = 1 << 20;
constexpr size_t tapeKeptBytes = 64 << 20;  // a cleared tape keeps at most this much

// Takes an int so that the negative end-of-input result of peek() can be passed and is no digit.
bool isDigit(int c) { return c >= '0' && c <= '9'; }

void appendUtf8(uint32_t cp, std::string& s) {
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

}  // namespace

JsonReader::JsonReader(int fd) : fd(fd), buffer(bufferBytes) {}

void JsonReader::fail(const char* what) const {
    char where[48];
    // base counts the bytes of the earlier buffers and pos those used in this one, so the sum is
    // the offset in the input.
    snprintf(where, sizeof where, " at offset %llu", static_cast<unsigned long long>(base + pos));
    throw JsonSyntaxError(what + std::string(where));
}

// Replaces the whole buffer, so it may be called only when pos has reached size; unread bytes
// would be lost. Returns false at the end of the input.
bool JsonReader::fill() {
    base += size;
    pos = size = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) {
            size = size_t(n);
            return n > 0;
        }
        // A read interrupted by a signal is simply tried again; other errors are thrown.
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read the backup");
    }
}

void JsonReader::rewind() {
    // Needs a descriptor that can seek, so a pipe throws here.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot reread the backup");
    // Zero sizes make the buffer count as used up, so old bytes are not served after the seek.
    base = pos = size = 0;
    open.clear();
    expect = Expect::value;
}

int JsonReader::skipSpace() {
    for (;;) {
        int c = peek();
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
        pos++;
    }
}

// Returns the next token and moves expect on. Commas and colons are checked but not returned. For
// {"a":1} the caller gets beginObject, name, number, endObject and then end.
JsonReader::Token JsonReader::next() {
    for (;;) {
        int c = skipSpace();
        tokenStart = base + pos;
        // The end of the input is accepted only once the top-level value is complete, which is the
        // comma state with no container open.
        if (c < 0 && expect != Expect::done && !(expect == Expect::comma && open.empty())) {
            fail("unexpected end of text");
        }
        switch (expect) {
            case Expect::done:
                return end;
            case Expect::comma: {
                if (open.empty()) {
                    if (c >= 0) fail("unexpected text after the value");
                    expect = Expect::done;
                    return end;
                }
                bool object = open.back() == '{';
                if (c == ',') {
                    pos++;
                    // This is name or value rather than firstName or firstValue, so a closing
                    // bracket straight after a comma is refused.
                    expect = object ? Expect::name : Expect::value;
                    continue;
                }
                if (c == (object ? '}' : ']')) {
                    pos++;
                    open.pop_back();
                    // expect stays at comma, since the closed container was a complete value in
                    // its parent.
                    return object ? endObject : endArray;
                }
                fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
            }
            case Expect::firstName:
                if (c == '}') {
                    pos++;
                    open.pop_back();
                    expect = Expect::comma;
                    return endObject;
                }
                [[fallthrough]];
            case Expect::name:
                if (c != '"') fail("expected a member name");
                readString();
                if (skipSpace() != ':') fail("expected ':'");
                pos++;
                expect = Expect::value;
                return name;
            case Expect::firstValue:
                if (c == ']') {
                    pos++;
                    open.pop_back();
                    expect = Expect::comma;
                    return endArray;
                }
                [[fallthrough]];
            case Expect::value:
                // Set before the value is read, as a scalar is followed by a comma or a close; the
                // two container cases override it.
                expect = Expect::comma;
                switch (c) {
                    case '{':
                        pos++;
                        open.push_back('{');
                        expect = Expect::firstName;
                        return beginObject;
                    case '[':
                        pos++;
                        open.push_back('[');
                        expect = Expect::firstValue;
                        return beginArray;
                    case '"':
                        readString();
                        return string;
                    case 't':
                        readLiteral("true");
                        truth = true;
                        return boolean;
                    case 'f':
                        readLiteral("false");
                        truth = false;
                        return boolean;
                    case 'n':
                        readLiteral("null");
                        return null;
                    default:
                        if (c != '-' && !isDigit(c)) fail("unexpected character");
                        readNumber();
                        return number;
                }
        }
    }
}

// Reads past the rest of a value whose first token was just returned, and counts its direct items.
// A scalar is already consumed and gives 0. [1,[2,3],4] gives 3.
uint64_t JsonReader::skip(Token first) {
    if (first != beginObject && first != beginArray) return 0;
    size_t level = open.size();
    uint64_t items = 0;
    for (;;) {
        // The depth before the token decides: the opening of a nested container still counts at
        // this level, while its contents and its end do not.
        size_t before = open.size();
        Token t = next();
        if (before != level) continue;
        if (t == endObject || t == endArray) return items;
        // An object's members are counted by their names, not their values.
        if (first == beginArray || t == name) items++;
    }
}

void JsonReader::readLiteral(const char* word) {
    for (const char* w = word; *w; w++) {
        // Compared byte by byte through peek(), as the word may lie across two buffers.
        if (peek() != static_cast<unsigned char>(*w)) fail("invalid literal");
        pos++;
    }
}

void JsonReader::readNumber() {
    value.clear();
    // Takes the byte that peek() has just looked at, so pos is inside the buffer.
    auto take = [&] {
        value += buffer[pos];
        pos++;
    };
    auto digits = [&] {
        if (!isDigit(peek())) fail("bad number");
        while (isDigit(peek())) take();
    };
    if (peek() == '-') take();
    // A leading zero stands alone: "012" yields the number 0, and the following call of next()
    // fails on the 1.
    if (peek() == '0') take();
    else digits();
    if (peek() == '.') {
        take();
        digits();
    }
    if (peek() == 'e' || peek() == 'E') {
        take();
        if (peek() == '+' || peek() == '-') take();
        digits();
    }
}

// Reads four hex digits, most significant first. pos moves on only after a valid digit, so an
// error gives the offset of the bad one.
uint32_t JsonReader::hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
        int c = peek();
        v <<= 4;
        if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
        else fail(c < 0 ? "short \\u escape" : "bad \\u escape");
        pos++;
    }
    return v;
}

void JsonReader::readString() {
    pos++;  // the opening quote
    value.clear();
    for (;;) {
        if (pos == size && !fill()) fail("unterminated string");
        // The plain run up to a quote or an escape, copied at once.
        const char* from = buffer.data() + pos;
        size_t n = size - pos, k = 0;
        while (k < n && from[k] != '"' && from[k] != '\\') k++;
        value.append(from, k);
        pos += k;
        // The run reached the end of the buffer without a quote or backslash, so the string goes
        // on in the next one.
        if (pos == size) continue;
        if (buffer[pos++] == '"') return;
        int e = peek();
        if (e < 0) fail("unterminated string");
        pos++;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                value += char(e);
                break;
            case 'b':
                value += '\b';
                break;
            case 'f':
                value += '\f';
                break;
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\') {
                    pos++;
                    if (peek() != 'u') fail("bad surrogate pair");
                    pos++;
                    uint32_t lo = hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) fail("bad surrogate pair");
                    // Joins two 10-bit halves: D83D and DE00 give 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                appendUtf8(cp, value);
                break;
            }
            default:
                // Steps back so the reported offset is that of the bad escape letter. The byte was
                // just consumed from this buffer, so pos is at least 1.
                pos--;
                fail("bad escape");
        }
    }
}

// Records the value that starts with first, which must be the token next() has just returned and
// not an end token. For {"x":[1,2]} the nodes are the object, the name, the array and two numbers;
// the object has count 1 and the array count 2.
void JsonTape::read(JsonReader& in, JsonReader::Token first) {
    nodes.clear();
    chars.clear();
    std::vector<size_t> open;  // the containers not yet closed
    JsonReader::Token t = first;
    for (;;) {
        if (t == JsonReader::endObject || t == JsonReader::endArray) {
            // The end token gets no node. Instead the container stores the index just past its
            // last descendant, 5 for both containers in the example above.
            nodes[open.back()].a = nodes.size();
            open.pop_back();
        } else {
            Node n{t, t == JsonReader::boolean && in.flag(), 0, 0, 0};
            if (t == JsonReader::name || t == JsonReader::string || t == JsonReader::number) {
                // An offset and a length rather than a pointer, because chars may move as it
                // grows.
                n.a = chars.size();
                n.b = in.text().size();
                chars += in.text();
            }
            // Done before the node is pushed on open, so a container counts for its parent and not
            // for itself. Member values are left out, as their names were counted.
            if (!open.empty() && (nodes[open.back()].kind == JsonReader::beginArray || t == JsonReader::name)) {
                nodes[open.back()].count++;
            }
            nodes.push_back(n);
            if (isContainer(t)) open.push_back(nodes.size() - 1);
        }
        if (open.empty()) return;
        t = in.next();
    }
}

void JsonTape::clear() {
    if (nodes.capacity() * sizeof(Node) + chars.capacity() > tapeKeptBytes) {
        // clear() alone would keep the capacity; swapping with an empty temporary gives the memory
        // back after an unusually large value.
        std::vector<Node>().swap(nodes);
        std::string().swap(chars);
    }
    nodes.clear();
    chars.clear();
}

// Returns the node index of the value under that name, the first one if the name repeats. 0 means
// not found or not an object, and cannot be a real result because a member's value sits at i + 2
// or later.
size_t JsonTape::member(size_t i, std::string_view wanted) const {
    if (nodes[i].kind != JsonReader::beginObject) return 0;
    // j stands on a name and j + 1 on its value, so stepping over the value leads to the next name
    // without visiting nested nodes.
    for (size_t j = i + 1; j < nodes[i].a; j = after(j + 1)) {
        if (text(j) == wanted) return j + 1;
    }
    return 0;
}
