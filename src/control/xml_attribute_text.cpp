#include "control/xml_attribute_text.h"

#include <cstdint>
#include <cstring>

#include "foundation/utf8_text.h"

namespace kt {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool allowedInXml(uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// The default printer, with the blanks XML parsers normalize written as character references
// inside attribute values. The printer writes a value's text through Write() and Putc(); the
// element's own layout never has such characters while a value is written.
class ReferencePrinter : public tinyxml2::XMLPrinter {
  public:
    bool VisitEnter(const tinyxml2::XMLElement& element,
                    const tinyxml2::XMLAttribute* attribute) override {
        const tinyxml2::XMLNode* parent = element.Parent();
        const tinyxml2::XMLElement* parentElement =
            parent == nullptr ? nullptr : parent->ToElement();
        OpenElement(element.Name(),
                    CompactMode(parentElement != nullptr ? *parentElement : element));
        for (; attribute != nullptr; attribute = attribute->Next()) {
            inValue_ = true;
            PushAttribute(attribute->Name(), attribute->Value());
            inValue_ = false;
        }
        return true;
    }

  protected:
    void Write(const char* data, size_t size) override {
        if (!inValue_) {
            XMLPrinter::Write(data, size);
            return;
        }
        size_t from = 0;
        for (size_t i = 0; i < size; ++i) {
            const char* reference = referenceFor(data[i]);
            if (reference != nullptr) {
                XMLPrinter::Write(data + from, i - from);
                XMLPrinter::Write(reference, std::strlen(reference));
                from = i + 1;
            }
        }
        XMLPrinter::Write(data + from, size - from);
    }

    void Putc(char ch) override {
        const char* reference = inValue_ ? referenceFor(ch) : nullptr;
        if (reference != nullptr) {
            XMLPrinter::Write(reference, std::strlen(reference));
        } else {
            XMLPrinter::Putc(ch);
        }
    }

  private:
    static const char* referenceFor(char ch) {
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

    bool inValue_ = false;
};

}  // namespace

// Encoded here rather than by the string's own conversion, which gives up on the whole text at
// the first character it cannot encode.
std::string xmlAttributeText(const wxString& text) {
    std::string out;
    out.reserve(text.length());
    for (const wxUniChar c : text) {
        const auto code = static_cast<uint32_t>(c.GetValue());
        appendUtf8(out, allowedInXml(code) ? code : kReplacement);
    }
    return out;
}

std::string xmlDocumentText(const tinyxml2::XMLDocument& document) {
    ReferencePrinter printer;
    document.Print(&printer);
    return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

}  // namespace kt
