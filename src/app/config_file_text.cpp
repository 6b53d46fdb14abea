/*
 * Converts configuration files between bytes and wide text without losing bytes. decodeConfigFile
 * picks an encoding from a byte-order mark, decoding UTF-16 or UTF-32 strictly and otherwise
 * reading the bytes line by line. In a line that is not UTF-8, each byte from 0x80 up is stored as
 * a code point from U+DC80 to U+DCFF, a lone low surrogate that real text never holds.
 * appendConfigFileText and configFileBytes turn those back into the same bytes. ConfigFileConv
 * plugs the same decoding, and the line-wise encoding, into the framework's converter interface.
 */
#include "app/config_file_text.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "foundation/utf8_text.h"

namespace kt {

namespace {

constexpr uint32_t kKeptByteBase = 0xDC00;
// Byte 0xE9 is kept as 0xDC00 + 0xE9 = 0xDCE9. Bytes below 0x80 are kept as themselves.
constexpr uint32_t kFirstKeptByte = kKeptByteBase + 0x80;
constexpr uint32_t kLastKeptByte = kKeptByteBase + 0xFF;

bool isKeptByte(uint32_t code) {
    return code >= kFirstKeptByte && code <= kLastKeptByte;
}

bool isEncodable(uint32_t code) {
    // Kept bytes lie in the surrogate range, so this is false for them: they can be written back
    // as raw bytes but never as characters.
    return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

bool isWide(ConfigFileEncoding encoding) {
    return encoding != ConfigFileEncoding::Lines && encoding != ConfigFileEncoding::Utf8Marked;
}

bool startsWith(const char* data, size_t size, const char* mark, size_t markSize) {
    return size >= markSize && std::memcmp(data, mark, markSize) == 0;
}

// One line: its text when it is UTF-8, else its bytes, each from 0x80 up as a kept byte.
void appendLine(const char* data, size_t size, std::wstring& out) {
    wxString text;
    if (decodeStrictUtf8(data, size, text)) {
        out.append(text.wc_str(), text.length());
        return;
    }
    for (size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        // ASCII bytes stay the same characters even in a line that is not UTF-8, so '=' and '['
        // still parse there.
        out.push_back(static_cast<wchar_t>(byte < 0x80 ? byte : kKeptByteBase + byte));
    }
}

std::wstring decodeLines(const char* data, size_t size) {
    std::wstring text;
    text.reserve(size);
    size_t begin = 0;
    // The loop runs to i == size, so the text after the last line end, or the whole of a file with
    // none, is decoded too.
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n' && data[i] != '\r') {
            continue;
        }
        appendLine(data + begin, i - begin, text);
        if (i < size) {
            // The line-end byte is added as its own character, so "\r\n" comes out as the two
            // characters it was.
            text.push_back(static_cast<wchar_t>(data[i]));
        }
        begin = i + 1;
    }
    return text;
}

uint32_t codeUnit(const unsigned char* at, size_t width, bool bigEndian) {
    uint32_t unit = 0;
    for (size_t i = 0; i < width; ++i) {
        const size_t shift = 8 * (bigEndian ? width - 1 - i : i);
        unit |= static_cast<uint32_t>(at[i]) << shift;
    }
    return unit;
}

// The text of UTF-16 bytes; false when they are not whole code units or hold a lone surrogate.
bool decodeUtf16(const unsigned char* data, size_t size, bool bigEndian, std::wstring& out) {
    if (size % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < size; i += 2) {
        const uint32_t unit = codeUnit(data + i, 2, bigEndian);
        if (unit < 0xD800 || unit > 0xDFFF) {
            out.push_back(static_cast<wchar_t>(unit));
            continue;
        }
        // A high surrogate needs a low one in the next two bytes. A stray low surrogate is above
        // 0xDBFF and is also refused.
        if (unit > 0xDBFF || i + 4 > size) {
            return false;
        }
        const uint32_t low = codeUnit(data + i + 2, 2, bigEndian);
        if (low < 0xDC00 || low > 0xDFFF) {
            return false;
        }
        // For D83D DE00: (0x3D << 10) + 0x200 = 0xF600, and adding 0x10000 gives U+1F600.
        out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        i += 2;
    }
    return true;
}

// The text of UTF-32 bytes; false when they are not whole code units or hold what is no character.
bool decodeUtf32(const unsigned char* data, size_t size, bool bigEndian, std::wstring& out) {
    if (size % 4 != 0) {
        return false;
    }
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t code = codeUnit(data + i, 4, bigEndian);
        if (!isEncodable(code)) {
            return false;
        }
        out.push_back(static_cast<wchar_t>(code));
    }
    return true;
}

bool holdsLineEnd(const std::wstring& text) {
    return text.find_first_of(L"\r\n") != std::wstring::npos;
}

struct Mark {
    ConfigFileEncoding encoding;
    const char* bytes;
    size_t size;
};

// UTF-32LE's mark begins with UTF-16LE's: it is tried first.
constexpr Mark kMarks[] = {
    {ConfigFileEncoding::Utf32LE, "\xFF\xFE\x00\x00", 4},
    {ConfigFileEncoding::Utf32BE, "\x00\x00\xFE\xFF", 4},
    {ConfigFileEncoding::Utf16LE, "\xFF\xFE", 2},
    {ConfigFileEncoding::Utf16BE, "\xFE\xFF", 2},
    {ConfigFileEncoding::Utf8Marked, "\xEF\xBB\xBF", 3},
};

void appendCodeUnit(uint32_t unit, size_t width, bool bigEndian, std::string& out) {
    for (size_t i = 0; i < width; ++i) {
        const size_t shift = 8 * (bigEndian ? width - 1 - i : i);
        out += static_cast<char>((unit >> shift) & 0xFF);
    }
}

void appendWide(uint32_t code, ConfigFileEncoding encoding, std::string& out) {
    const bool bigEndian =
        encoding == ConfigFileEncoding::Utf16BE || encoding == ConfigFileEncoding::Utf32BE;
    if (encoding == ConfigFileEncoding::Utf32LE || encoding == ConfigFileEncoding::Utf32BE) {
        appendCodeUnit(code, 4, bigEndian, out);
    } else if (code < 0x10000) {
        appendCodeUnit(code, 2, bigEndian, out);
    } else {
        const uint32_t offset = code - 0x10000;
        // For U+1F600 the offset is 0xF600: 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF =
        // 0x200 gives DE00.
        appendCodeUnit(0xD800 + (offset >> 10), 2, bigEndian, out);
        appendCodeUnit(0xDC00 + (offset & 0x3FF), 2, bigEndian, out);
    }
}

}  // namespace

DecodedConfigFile decodeConfigFile(const char* data, size_t size) {
    DecodedConfigFile file;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (const Mark& mark : kMarks) {
        // Marks are tried in table order. When a wide decoding fails, the same bytes are tried
        // against the later marks, and in the end they are read as plain lines.
        if (!startsWith(data, size, mark.bytes, mark.size)) {
            continue;
        }
        const unsigned char* rest = bytes + mark.size;
        const size_t restSize = size - mark.size;
        std::wstring text;
        bool whole = false;
        switch (mark.encoding) {
            case ConfigFileEncoding::Utf32LE:
            case ConfigFileEncoding::Utf32BE:
                whole =
                    decodeUtf32(rest, restSize, mark.encoding == ConfigFileEncoding::Utf32BE, text);
                break;
            case ConfigFileEncoding::Utf16LE:
            case ConfigFileEncoding::Utf16BE:
                whole =
                    decodeUtf16(rest, restSize, mark.encoding == ConfigFileEncoding::Utf16BE, text);
                break;
            default:
                // Only the UTF-8 mark reaches this case; its rest is read line by line like a file
                // with no mark, so it can hold kept bytes.
                text = decodeLines(data + mark.size, restSize);
                whole = true;
                break;
        }
        if (whole && isWide(mark.encoding) && !holdsLineEnd(text) &&
            (std::memchr(rest, '\n', restSize) != nullptr ||
             std::memchr(rest, '\r', restSize) != nullptr)) {
            // Lines of bytes read two or four at a time: no line end comes out of them.
            whole = false;
        }
        if (whole) {
            file.encoding = mark.encoding;
            file.text = std::move(text);
            return file;
        }
    }
    // A file with no usable mark, or an empty one, is read as lines and keeps the Lines encoding.
    file.text = decodeLines(data, size);
    return file;
}

std::string configFileMark(ConfigFileEncoding encoding) {
    for (const Mark& mark : kMarks) {
        if (mark.encoding == encoding) {
            return std::string(mark.bytes, mark.size);
        }
    }
    // The Lines encoding has no mark, so nothing is written before its text.
    return std::string();
}

bool appendConfigFileText(const wchar_t* text, size_t length, ConfigFileEncoding encoding,
                          std::string& out) {
    const bool wide = isWide(encoding);
    for (size_t i = 0; i < length; ++i) {
        const auto code = static_cast<uint32_t>(text[i]);
        // Kept bytes exist only in the byte-wise encodings. In a wide file they fall through to
        // the check below and fail.
        if (isKeptByte(code) && !wide) {
            out += static_cast<char>(code - kKeptByteBase);
        } else if (!isEncodable(code)) {
            return false;
        } else if (wide) {
            appendWide(code, encoding, out);
        } else {
            appendUtf8(out, code);
        }
    }
    return true;
}

bool isConfigFileText(const wxString& text) {
    for (const wxUniChar c : text) {
        // True when appendConfigFileText would write the text in the Lines encoding without
        // failing.
        if (!isKeptByte(c.GetValue()) && !isEncodable(c.GetValue())) {
            return false;
        }
    }
    return true;
}

std::string configFileBytes(const wxString& text) {
    std::string bytes;
    bytes.reserve(text.length());
    for (const wxUniChar c : text) {
        const uint32_t code = c.GetValue();
        if (isKeptByte(code)) {
            bytes += static_cast<char>(code - kKeptByteBase);
        } else {
            // Unlike appendConfigFileText, this never fails: a code point that cannot be encoded
            // becomes the replacement character.
            appendUtf8(bytes,
                       isEncodable(code) ? code : static_cast<uint32_t>(kReplacementCharacter));
        }
    }
    return bytes;
}

wxString keptBytesAsLatin1(const wxString& text) {
    wxString out;
    out.reserve(text.length());
    for (const wxUniChar c : text) {
        const uint32_t code = c.GetValue();
        // A kept byte becomes the character with the same number in ISO-8859-1, so 0xDCE9 is shown
        // as U+00E9.
        out += isKeptByte(code) ? wxUniChar(code - kKeptByteBase) : c;
    }
    return out;
}

size_t ConfigFileConv::ToWChar(wchar_t* dst, size_t dstLen, const char* src, size_t srcLen) const {
    // With wxNO_LEN the input is NUL-terminated, and the length counts the NUL, so the terminator
    // is converted and counted as well.
    const size_t length = srcLen == wxNO_LEN ? std::strlen(src) + 1 : srcLen;
    const std::wstring text = decodeConfigFile(src, length).text;
    // A null dst only asks for the length. A buffer that is too small fails instead of being
    // filled in part.
    if (dst != nullptr) {
        if (text.size() > dstLen) {
            return wxCONV_FAILED;
        }
        std::wmemcpy(dst, text.data(), text.size());
    }
    return text.size();
}

size_t ConfigFileConv::FromWChar(char* dst, size_t dstLen, const wchar_t* src,
                                 size_t srcLen) const {
    const size_t length = srcLen == wxNO_LEN ? std::wcslen(src) + 1 : srcLen;
    std::string bytes;
    bytes.reserve(length);
    // Always written as lines, with no mark: kept bytes go back to their raw bytes and other
    // characters become UTF-8.
    if (!appendConfigFileText(src, length, ConfigFileEncoding::Lines, bytes)) {
        return wxCONV_FAILED;
    }
    if (dst != nullptr) {
        if (bytes.size() > dstLen) {
            return wxCONV_FAILED;
        }
        std::memcpy(dst, bytes.data(), bytes.size());
    }
    return bytes.size();
}

}  // namespace kt
