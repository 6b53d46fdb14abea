// An XML report written element by element straight into its UTF-8 bytes: no tree is built, so a
// report of thousands of elements costs one pass and one buffer. The bytes are those tinyxml2's
// default (indented) printer writes for the same elements built as a tree, except that a tab, line
// feed or carriage return inside an attribute value is written as a character reference (&#9;,
// &#10;, &#13;): a parser normalizes those characters to blanks when they stand in a value as they
// are. Values are escaped ("&amp;", "&lt;", ...); making them valid XML characters is the
// caller's part (xmlAttributeText).
//
// Threads: one writer belongs to one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kt {

class XmlReportWriter {
  public:
    // `expectedBytes`: room taken at the start, so that a long report is not moved as it grows.
    explicit XmlReportWriter(size_t expectedBytes = 0);
    ~XmlReportWriter();
    XmlReportWriter(const XmlReportWriter&) = delete;
    XmlReportWriter& operator=(const XmlReportWriter&) = delete;

    // Opens an element inside the one open. `name` must outlive the writer (a literal).
    void openElement(const char* name);
    // An attribute of the element opened last, before anything is opened inside it.
    void attribute(const char* name, const char* value);
    void attribute(const char* name, unsigned value);
    void attribute(const char* name, int value);
    // Closes the element opened last ("<name/>" when nothing was opened inside it).
    void closeElement();

    // The report so far; the writer is left empty.
    std::string take();

  private:
    class Printer;
    std::string text_;
    std::unique_ptr<Printer> printer_;
};

}  // namespace kt
