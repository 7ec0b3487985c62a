// A small writer of SVG documents, for the charts and maps the project
// draws itself (no plotting library): rectangles, lines and text.
#pragma once

#include <string>

class SvgWriter {
public:
    SvgWriter(double width, double height);
    // A filled rectangle; a non-empty title shows when the pointer rests on it.
    void rect(double x, double y, double w, double h, const char* fill, const std::string& title = "");
    void line(double x1, double y1, double x2, double y2, const char* stroke, double width = 1);
    // anchor: "start", "middle" or "end".
    void text(double x, double y, const std::string& s, double size = 12, const char* anchor = "start",
              bool bold = false, const char* fill = "#222");
    // The finished document.
    std::string finish();

private:
    std::string out_;
};

// Text made safe for an SVG element or attribute.
std::string svgEscape(const std::string& s);

// Writes data to path; false (with errno set) when that fails.
bool writeFile(const std::string& path, const std::string& data);
