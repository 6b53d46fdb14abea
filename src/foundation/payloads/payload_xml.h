// Writer and reader of the payloads' XML form, shared by every payload class.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <memory>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
class XMLPrinter;
}  // namespace tinyxml2

namespace kt {

// Number rules of the reader, pinned for any host width:
// - readUnsigned32: leading white space, one optional sign, decimal digits up to the first other
//   character; a minus sign negates modulo 2^32. 0 when no digit was read or the magnitude does
//   not fit in 32 bits (the 32-bit strtoul result the form was defined with).
// - readAtoiModulo: same prefix rules (0 without digits), the signed value reduced modulo
//   2^bits; callers cut it to their field width (u16, u8, i32), so nothing overflows or saturates.
uint32_t readUnsigned32(const char* text);
uint64_t readAtoiModulo(const char* text);

// Builds one element with attributes in call order. Values are escaped by the printer.
class PayloadXmlWriter {
  public:
    PayloadXmlWriter(const char* element, int eventId);
    ~PayloadXmlWriter();
    PayloadXmlWriter(const PayloadXmlWriter&) = delete;
    PayloadXmlWriter& operator=(const PayloadXmlWriter&) = delete;

    PayloadXmlWriter& unsignedNumber(const char* name, uint32_t value);  // "%u"
    PayloadXmlWriter& signedNumber(const char* name, int32_t value);     // "%d"
    PayloadXmlWriter& text(const char* name, const wxString& value);     // UTF-8
    PayloadXmlWriter& flag(const char* name, bool value);                // "true" / "false"

    // Closes the element and returns the line, ending in a line feed.
    wxString finish();

  private:
    std::unique_ptr<tinyxml2::XMLPrinter> printer_;
};

// Reads attributes of the first element of a document, whatever its name.
class PayloadXmlReader {
  public:
    PayloadXmlReader();
    ~PayloadXmlReader();
    PayloadXmlReader(const PayloadXmlReader&) = delete;
    PayloadXmlReader& operator=(const PayloadXmlReader&) = delete;

    // False when the text does not parse or holds no element; `error()` then says why.
    bool load(const wxString& xml);
    const wxString& error() const { return error_; }
    wxString rootName() const;

    // Absent attributes read as "", hence 0 or false.
    uint32_t u32(const char* name) const;
    uint16_t u16(const char* name) const;
    uint8_t u8(const char* name) const;
    int32_t i32(const char* name) const;
    bool flag(const char* name) const;
    wxString text(const char* name) const;  // strict UTF-8; invalid reads as empty

  private:
    const char* raw(const char* name) const;

    std::unique_ptr<tinyxml2::XMLDocument> document_;
    const tinyxml2::XMLElement* root_ = nullptr;
    wxString error_;
};

}  // namespace kt
