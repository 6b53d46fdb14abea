/*
 * Implements the report writer over a tinyxml2 printer subclass that appends to the writer's
 * string. Element calls go straight to the printer's streaming interface. Attribute calls set a
 * flag around PushAttribute, and while it is set the Write and Putc overrides turn tab, line feed
 * and carriage return into character references; all other bytes pass through as the printer
 * escaped them.
 */
#include "control/xml_report_writer.h"

#include <tinyxml2.h>

#include <utility>

namespace kt {

namespace {

// Only these three control characters get references; nullptr means the byte is copied as it is.
const char* referenceFor(char ch) {
    switch (ch) {
        case '\t':
            return "&#9;";
        case '\n':
            return "&#10;";
        case '\r':
            return "&#13;";
        default:
            return nullptr;
    }
}

}  // namespace

// tinyxml2's printer in its streaming use (the calls its tree printer makes, element by element),
// writing into the writer's string instead of a buffer of its own. The printer writes everything
// through Write() and Putc(), a value's text included.
class XmlReportWriter::Printer : public tinyxml2::XMLPrinter {
  public:
    explicit Printer(std::string& out) : out_(out) {}

    void attribute(const char* name, const char* value) {
        inValue_ = true;
        PushAttribute(name, value);
        inValue_ = false;
    }

  protected:
    void Write(const char* data, size_t size) override {
        if (!inValue_) {
            out_.append(data, size);
            return;
        }
        // Copies the runs between replaced bytes with one append each: "a\tb" is appended as "a",
        // "&#9;", "b".
        size_t from = 0;
        for (size_t i = 0; i < size; ++i) {
            const char* reference = referenceFor(data[i]);
            if (reference != nullptr) {
                out_.append(data + from, i - from);
                out_.append(reference);
                from = i + 1;
            }
        }
        out_.append(data + from, size - from);
    }

    void Putc(char ch) override {
        const char* reference = inValue_ ? referenceFor(ch) : nullptr;
        if (reference != nullptr) {
            out_.append(reference);
        } else {
            out_.push_back(ch);
        }
    }

  private:
    std::string& out_;
    bool inValue_ = false;
};

XmlReportWriter::XmlReportWriter(size_t expectedBytes)
    : printer_(std::make_unique<Printer>(text_)) {
    text_.reserve(expectedBytes);
}

XmlReportWriter::~XmlReportWriter() = default;

void XmlReportWriter::openElement(const char* name) {
    printer_->OpenElement(name, false);
}

void XmlReportWriter::attribute(const char* name, const char* value) {
    printer_->attribute(name, value);
}

void XmlReportWriter::attribute(const char* name, unsigned value) {
    // Sixteen bytes hold the decimal text of any 32-bit value with its sign and terminator.
    char text[16];
    tinyxml2::XMLUtil::ToStr(value, text, sizeof text);
    printer_->attribute(name, text);
}

void XmlReportWriter::attribute(const char* name, int value) {
    char text[16];
    tinyxml2::XMLUtil::ToStr(value, text, sizeof text);
    printer_->attribute(name, text);
}

void XmlReportWriter::closeElement() {
    printer_->CloseElement(false);
}

std::string XmlReportWriter::take() {
    // The printer still refers to text_, so later calls append to the emptied string; the reserved
    // room is handed away with the report.
    return std::exchange(text_, std::string());
}

}  // namespace kt
