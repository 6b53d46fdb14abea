/*
 * Implements the payloads' XML form on top of tinyxml2. The writer opens one element, pushes
 * eventId and then each attribute in call order, and finish closes the element and returns the
 * printed text. The reader parses a whole document and keeps it in document_, so root_ and the
 * attribute strings stay valid until the next load. It converts attribute text only when a field
 * is asked for. Numbers go through one decimal scanner: readUnsigned32 rejects values beyond 32
 * bits, while readAtoiModulo wraps them so u16, u8 and i32 keep only their low bits.
 */
#include "foundation/payloads/payload_xml.h"

#include <tinyxml2.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/utf8_text.h"

namespace kt {

namespace {

constexpr uint64_t kU32Limit = 0xFFFFFFFFull;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The sign-and-digits prefix shared by both rules. `overflow` turns true once the magnitude
// passes 2^32 - 1; `modulo` keeps the magnitude modulo 2^64 all the same.
struct DecimalPrefix {
    bool negative = false;
    bool anyDigit = false;
    bool overflow = false;
    uint64_t modulo = 0;
};

// Trace for " -12x": the blank is skipped, the minus sets negative, the digits give modulo 12, and
// scanning stops at 'x'. A null pointer or a text without digits returns anyDigit false and modulo
// 0.
DecimalPrefix scanDecimal(const char* text) {
    DecimalPrefix prefix;
    if (text == nullptr) {
        return prefix;
    }
    while (isBlank(*text)) {
        ++text;
    }
    if (*text == '+' || *text == '-') {
        prefix.negative = *text == '-';
        ++text;
    }
    uint64_t magnitude = 0;
    for (; isDigit(*text); ++text) {
        const auto digit = static_cast<uint64_t>(*text - '0');
        prefix.anyDigit = true;
        prefix.modulo = prefix.modulo * 10 + digit;  // wraps modulo 2^64 by definition
        if (!prefix.overflow) {
            magnitude = magnitude * 10 + digit;  // stays below 2^37: checked every step
            // Once overflow is set, magnitude stops growing, while modulo keeps accumulating for
            // readAtoiModulo.
            prefix.overflow = magnitude > kU32Limit;
        }
    }
    return prefix;
}

}  // namespace

// Trace: "-1" has magnitude 1 and returns 0u - 1 = 4294967295, while "4294967296" overflows and
// returns 0.
uint32_t readUnsigned32(const char* text) {
    const DecimalPrefix prefix = scanDecimal(text);
    if (!prefix.anyDigit || prefix.overflow) {
        return 0;
    }
    const auto magnitude = static_cast<uint32_t>(prefix.modulo);
    return prefix.negative ? static_cast<uint32_t>(0u - magnitude) : magnitude;
}

// No overflow check here: "-1" gives 2^64 - 1, which u16 cuts to 65535; with no digits modulo
// stays 0, so the sign cannot matter.
uint64_t readAtoiModulo(const char* text) {
    const DecimalPrefix prefix = scanDecimal(text);
    return prefix.negative ? 0u - prefix.modulo : prefix.modulo;
}

// ---- writer ----

PayloadXmlWriter::PayloadXmlWriter(const char* element, int eventId)
    : printer_(std::make_unique<tinyxml2::XMLPrinter>(nullptr, false, 0)) {
    // Opened in non-compact mode, so the closed element ends in a line feed; eventId is therefore
    // always the first attribute.
    printer_->OpenElement(element, false);
    signedNumber("eventId", eventId);
}

PayloadXmlWriter::~PayloadXmlWriter() = default;

PayloadXmlWriter& PayloadXmlWriter::unsignedNumber(const char* name, uint32_t value) {
    // 16 bytes fit the longest value, "-2147483648" in signedNumber, which is 11 characters plus
    // the terminator.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%" PRIu32, value);
    printer_->PushAttribute(name, buffer);
    return *this;
}

PayloadXmlWriter& PayloadXmlWriter::signedNumber(const char* name, int32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%" PRId32, value);
    printer_->PushAttribute(name, buffer);
    return *this;
}

PayloadXmlWriter& PayloadXmlWriter::text(const char* name, const wxString& value) {
    const wxScopedCharBuffer utf8 = value.utf8_str();
    // When the string cannot be encoded, utf8_str gives no data and the attribute is written
    // empty.
    printer_->PushAttribute(name, utf8.data() != nullptr ? utf8.data() : "");
    return *this;
}

PayloadXmlWriter& PayloadXmlWriter::flag(const char* name, bool value) {
    printer_->PushAttribute(name, value ? "true" : "false");
    return *this;
}

wxString PayloadXmlWriter::finish() {
    printer_->CloseElement(false);
    // CStrSize counts the terminating null, hence the - 1.
    return wxString::FromUTF8(printer_->CStr(), static_cast<size_t>(printer_->CStrSize() - 1));
}

// ---- reader ----

PayloadXmlReader::PayloadXmlReader() = default;
PayloadXmlReader::~PayloadXmlReader() = default;

bool PayloadXmlReader::load(const wxString& xml) {
    // Reset first, so a failed load leaves no root or error from an earlier call.
    root_ = nullptr;
    error_.clear();
    // A text that cannot be encoded (a lone surrogate) is read as empty, hence as no document.
    const wxScopedCharBuffer utf8 = xml.utf8_str();
    const char* data = utf8.data() != nullptr ? utf8.data() : "";
    const size_t length = utf8.data() != nullptr ? utf8.length() : 0;

    // Each load replaces the earlier document, which also invalidates any root_ taken from it;
    // entities are processed, so escaped attribute values read back unescaped.
    document_ = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document_->Parse(data, length) != tinyxml2::XML_SUCCESS) {
        error_ =
            wxString::Format("XML does not parse: %s", wxString::FromUTF8(document_->ErrorStr()));
        return false;
    }
    // The first top-level element is taken whatever its name; checking the name is up to the
    // caller.
    root_ = document_->FirstChildElement();
    if (root_ == nullptr) {
        error_ = "XML document holds no element";
        return false;
    }
    return true;
}

wxString PayloadXmlReader::rootName() const {
    return root_ != nullptr ? wxString::FromUTF8(root_->Name()) : wxString();
}

const char* PayloadXmlReader::raw(const char* name) const {
    const char* value = root_ != nullptr ? root_->Attribute(name) : nullptr;
    // An absent attribute becomes "", which the number readers see as having no digits, so it
    // reads as 0.
    return value != nullptr ? value : "";
}

uint32_t PayloadXmlReader::u32(const char* name) const {
    return readUnsigned32(raw(name));
}

uint16_t PayloadXmlReader::u16(const char* name) const {
    // Wraps and does not saturate: "70000" reads as 70000 - 65536 = 4464.
    return static_cast<uint16_t>(readAtoiModulo(raw(name)));
}

uint8_t PayloadXmlReader::u8(const char* name) const {
    return static_cast<uint8_t>(readAtoiModulo(raw(name)));
}

int32_t PayloadXmlReader::i32(const char* name) const {
    // Two's complement of the low 32 bits, spelled out so it holds for any conversion rules.
    const auto low = static_cast<uint32_t>(readAtoiModulo(raw(name)));
    // Trace: "4294967295" has low bits 0xFFFFFFFF and gives -(0) - 1 = -1; "2147483648" has
    // 0x80000000 and gives -2147483647 - 1 = INT32_MIN.
    return low <= 0x7FFFFFFFu ? static_cast<int32_t>(low)
                              : -static_cast<int32_t>(0xFFFFFFFFu - low) - 1;
}

bool PayloadXmlReader::flag(const char* name) const {
    // Comparison is exact and case-sensitive, so only "true" reads as true.
    return std::strcmp(raw(name), "true") == 0;
}

wxString PayloadXmlReader::text(const char* name) const {
    // The framework's own converter would let encoded surrogates through, leaving unpaired
    // halves in a text.
    const char* value = raw(name);
    wxString text;
    // When decodeStrictUtf8 reports failure, the whole attribute reads as empty; partly decoded
    // text is never returned.
    return decodeStrictUtf8(value, std::strlen(value), text) ? text : wxString();
}

}  // namespace kt
