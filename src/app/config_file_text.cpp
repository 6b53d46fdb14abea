#include "app/config_file_text.h"

#include <cstring>
#include <cwchar>

#include "foundation/utf8_text.h"

namespace kt {

namespace {

constexpr wxUint32 kKeptByteBase = 0xDC00;
constexpr wxUint32 kFirstKeptByte = kKeptByteBase + 0x80;
constexpr wxUint32 kLastKeptByte = kKeptByteBase + 0xFF;

bool isKeptByte(wxUint32 code) {
    return code >= kFirstKeptByte && code <= kLastKeptByte;
}

bool isEncodable(wxUint32 code) {
    return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

// False when a character can be neither a kept byte nor UTF-8.
bool appendFileBytes(const wchar_t* text, size_t length, std::string& out) {
    for (size_t i = 0; i < length; ++i) {
        const auto code = static_cast<wxUint32>(text[i]);
        if (isKeptByte(code)) {
            out += static_cast<char>(code - kKeptByteBase);
        } else if (isEncodable(code)) {
            appendUtf8(out, code);
        } else {
            return false;
        }
    }
    return true;
}

void appendLine(const char* data, size_t size, std::wstring& out) {
    wxString text;
    if (decodeStrictUtf8(data, size, text)) {
        out.append(text.wc_str(), text.length());
        return;
    }
    for (size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        out.push_back(static_cast<wchar_t>(byte < 0x80 ? byte : kKeptByteBase + byte));
    }
}

bool isMarkedWide(wxBOM bom) {
    return bom == wxBOM_UTF16BE || bom == wxBOM_UTF16LE || bom == wxBOM_UTF32BE ||
           bom == wxBOM_UTF32LE;
}

}  // namespace

wxString decodeConfigFileText(const char* data, size_t size) {
    std::wstring text;
    text.reserve(size);
    size_t begin = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n' && data[i] != '\r') {
            continue;
        }
        appendLine(data + begin, i - begin, text);
        if (i < size) {
            text.push_back(static_cast<wchar_t>(data[i]));
        }
        begin = i + 1;
    }
    return wxString(text.data(), text.size());
}

bool isConfigFileText(const wxString& text) {
    for (const wxUniChar c : text) {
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
        const wxUint32 code = c.GetValue();
        if (isKeptByte(code)) {
            bytes += static_cast<char>(code - kKeptByteBase);
        } else {
            appendUtf8(bytes,
                       isEncodable(code) ? code : static_cast<wxUint32>(kReplacementCharacter));
        }
    }
    return bytes;
}

wxString keptBytesAsLatin1(const wxString& text) {
    wxString out;
    out.reserve(text.length());
    for (const wxUniChar c : text) {
        const wxUint32 code = c.GetValue();
        out += isKeptByte(code) ? wxUniChar(code - kKeptByteBase) : c;
    }
    return out;
}

size_t ConfigFileConv::ToWChar(wchar_t* dst, size_t dstLen, const char* src, size_t srcLen) const {
    const size_t length = srcLen == wxNO_LEN ? std::strlen(src) + 1 : srcLen;
    const wxBOM bom = wxConvAuto::DetectBOM(src, length);
    if (isMarkedWide(bom)) {
        return wide_.ToWChar(dst, dstLen, src, srcLen);
    }
    size_t skip = 0;
    if (bom == wxBOM_UTF8) {
        wxConvAuto::GetBOMChars(bom, &skip);
    }
    const wxString text = decodeConfigFileText(src + skip, length - skip);
    if (dst != nullptr) {
        if (text.length() > dstLen) {
            return wxCONV_FAILED;
        }
        std::wmemcpy(dst, text.wc_str(), text.length());
    }
    return text.length();
}

size_t ConfigFileConv::FromWChar(char* dst, size_t dstLen, const wchar_t* src,
                                 size_t srcLen) const {
    const size_t length = srcLen == wxNO_LEN ? std::wcslen(src) + 1 : srcLen;
    std::string bytes;
    bytes.reserve(length);
    if (!appendFileBytes(src, length, bytes)) {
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
