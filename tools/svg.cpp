// The SVG writer of the charts and maps.
#include "svg.h"

#include <cstdio>

namespace {

// Builds an SVG document as one growing string: the constructor writes the opening tag, each
// drawing call appends an element, and finish adds the closing tag. Later elements are painted
// over earlier ones, so call order is stacking order. Coordinates are rounded to one decimal;
// titles and text are escaped, while colours and anchors are written as given.
std::string number(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

// Works in a single pass over the input, so the ampersands it adds are not escaped again: a<b
// becomes a&lt;b.
std::string svgEscape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

SvgWriter::SvgWriter(double width, double height) {
    // The viewBox equals the size, so one drawing unit is one pixel at natural scale. The white
    // background comes first, to lie beneath everything else.
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           number(width) + "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(width) + " " +
           number(height) + "\" font-family=\"sans-serif\">\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
}

void SvgWriter::rect(double x, double y, double w, double h, const char* fill, const std::string& title) {
    out_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) + "\" height=\"" + number(h) +
            "\" fill=\"" + fill + "\"";
    if (title.empty()) {
        out_ += "/>\n";
    } else {
        out_ += "><title>" + svgEscape(title) + "</title></rect>\n";
    }
}

void SvgWriter::line(double x1, double y1, double x2, double y2, const char* stroke, double width) {
    out_ += "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) + "\" y2=\"" + number(y2) +
            "\" stroke=\"" + stroke + "\" stroke-width=\"" + number(width) + "\"/>\n";
}

void SvgWriter::text(double x, double y, const std::string& s, double size, const char* anchor, bool bold,
                     const char* fill) {
    out_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" font-size=\"" + number(size) + "\" text-anchor=\"" +
            anchor + "\" fill=\"" + fill + "\"" + (bold ? " font-weight=\"bold\"" : "") + ">" + svgEscape(s) +
            "</text>\n";
}

// Leaves out_ without the closing tag, so a second call gives a whole document too.
std::string SvgWriter::finish() { return out_ + "</svg>\n"; }

bool writeFile(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // The file is closed even after a short write, and the result counts, since buffered data may
    // fail to reach the disk only at this point.
    ok &= fclose(f) == 0;
    return ok;
}
