#include "os/segmentconfig.h"

#include <limits>

namespace {

constexpr uint64_t maxSegmentPages = (uint64_t(1) << 32) / 4096 - 1;  // pages x 4096 must fit in 32 bits

const char* const openFailed = "Failed to open database configuration file";
const char* const tooManySegments = "Too much segments";
const char* const sizeMissing = "Segment size was not specified";
const char* const invalidSize = "Invalid segment size";
const char* const sizeInRaid = "segment size should not be specified for raid";
const char* const noSegments = "File should have at least one segment";
const char* const invalidName = "Invalid segment name";

// A character stream with two characters of push-back (a sign that turns out
// not to start a number goes back, and so does the character after it).
template <class Next>
class CharSource {
public:
    explicit CharSource(Next next) : next(next) {}
    int get() { return nPushed > 0 ? pushed[--nPushed] : next(); }
    void unget(int c) {
        if (c != EOF) pushed[nPushed++] = c;
    }

private:
    Next next;
    int pushed[2] = {};
    int nPushed = 0;
};

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

template <class Source>
int skipSpace(Source& src) {
    int c;
    do {
        c = src.get();
    } while (isSpace(c));
    return c;
}

enum class TokenResult { end, ok, tooLong };

template <class Source>
TokenResult readToken(Source& src, std::string& token) {
    token.clear();
    int c = skipSpace(src);
    if (c == EOF) return TokenResult::end;
    for (; c != EOF && !isSpace(c); c = src.get()) {
        if (token.size() == dbMaxSegmentNameLength) return TokenResult::tooLong;
        token.push_back(char(c));
    }
    return TokenResult::ok;
}

// A signed decimal number. The magnitude saturates far above every value the
// configuration accepts, so overlong digit strings cannot wrap around.
struct Number {
    bool present = false;
    bool negative = false;
    uint64_t magnitude = 0;

    bool isZero() const { return magnitude == 0; }
    bool fitsIn(uint64_t max) const { return !negative && magnitude <= max; }
    bool fitsOffset() const { return isZero() || fitsIn(std::numeric_limits<uint32_t>::max()); }
};

constexpr uint64_t saturation = uint64_t(1) << 40;

template <class Source>
Number readDigits(Source& src, int c, bool negative) {
    Number n{true, negative, 0};
    for (; isDigit(c); c = src.get()) {
        n.magnitude = n.magnitude * 10 + uint64_t(c - '0');
        if (n.magnitude > saturation) n.magnitude = saturation;
    }
    src.unget(c);
    return n;
}

// The optional number after a name; white space (line ends too) may precede
// it. When none follows, whatever was looked at goes back to the stream, so
// it starts the next name.
template <class Source>
Number readNumber(Source& src) {
    int c = skipSpace(src);
    bool negative = false;
    if (c == '+' || c == '-') {
        int d = src.get();
        if (!isDigit(d)) {
            src.unget(d);
            src.unget(c);
            return {};
        }
        negative = c == '-';
        c = d;
    } else if (!isDigit(c)) {
        src.unget(c);
        return {};
    }
    return readDigits(src, c, negative);
}

// The offset of "name[offset]": the text after the first '[' read as a
// number; what follows its digits is ignored, no digits count as 0.
Number parseOffset(std::string_view text) {
    size_t i = 0;
    auto next = [&]() -> int { return i < text.size() ? (unsigned char)text[i++] : EOF; };
    CharSource<decltype(next)> src(next);
    Number n = readNumber(src);
    if (!n.present || n.isZero()) return {};
    return n;
}

template <class Source>
const char* parse(Source& src, const bool& readFailed, dbSegmentConfiguration& config) {
    std::string token;
    for (;;) {
        TokenResult r = readToken(src, token);
        if (r == TokenResult::tooLong) return invalidName;
        Number number = r == TokenResult::ok ? readNumber(src) : Number{};
        if (readFailed) return openFailed;
        if (r == TokenResult::end) break;

        size_t n = config.segments.size();
        if (n == dbMaxSegments) return tooManySegments;
        if (!number.present) {
            if (n == 0) {
                config.raidMode = true;
            } else if (!config.raidMode && config.segments.back().pages == 0) {
                return sizeMissing;
            }
        } else {
            if (number.isZero()) return invalidSize;
            if (config.raidMode) return sizeInRaid;
        }

        if (token == ".RaidBlockSize") {
            // Without a number the block size would be 0, which no stripe can use.
            if (!number.present || !number.fitsIn(std::numeric_limits<uint32_t>::max())) return invalidSize;
            config.raidBlockSize = uint32_t(number.magnitude);
            config.raidMode = true;
            continue;
        }
        if (number.present && !number.fitsIn(maxSegmentPages)) return invalidSize;

        dbSegmentDescriptor segment;
        size_t bracket = token.find('[');
        if (bracket != std::string::npos) {
            Number offset = parseOffset(std::string_view(token).substr(bracket + 1));
            if (!offset.fitsOffset()) return invalidSize;
            segment.offset = uint32_t(offset.magnitude);
            token.resize(bracket);
        }
        // The operating system would see a name with a NUL in it cut short.
        if (token.find('\0') != std::string::npos) return invalidName;
        segment.name = token;
        segment.pages = uint32_t(number.magnitude);
        config.segments.push_back(std::move(segment));
    }
    if (config.segments.empty()) return noSegments;
    return nullptr;
}

template <class Source>
const char* parseInto(Source& src, const bool& readFailed, dbSegmentConfiguration& config) {
    config = dbSegmentConfiguration{};
    const char* message = parse(src, readFailed, config);
    if (message != nullptr) config = dbSegmentConfiguration{};
    return message;
}

}  // namespace

const char* dbParseSegmentConfiguration(std::string_view text, dbSegmentConfiguration& config) {
    size_t i = 0;
    auto next = [&]() -> int { return i < text.size() ? (unsigned char)text[i++] : EOF; };
    CharSource<decltype(next)> src(next);
    const bool readFailed = false;
    return parseInto(src, readFailed, config);
}

const char* dbParseSegmentConfiguration(FILE* in, dbSegmentConfiguration& config) {
    bool readFailed = false;
    auto next = [&]() -> int {
        int c = getc(in);
        if (c == EOF && ferror(in)) readFailed = true;
        return c;
    };
    CharSource<decltype(next)> src(next);
    return parseInto(src, readFailed, config);
}
