#include "foundation/utf8_text.h"

#include <cstdint>
#include <string>

namespace kt {

namespace {

struct Sequence {
    size_t length;  // bytes taken: the whole character, or the run that is not UTF-8
    bool valid;
    uint32_t code;
};

// The character at `p` (with `left` bytes from there, at least 1). The ranges of the second byte
// are those of the Unicode standard's table of well-formed sequences, so overlong forms,
// surrogates and values above U+10FFFF end as early as they can be told apart; the bytes read up
// to that point are the run that one U+FFFD replaces.
Sequence nextSequence(const unsigned char* p, size_t left) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return {1, true, lead};
    }
    size_t trailing = 0;
    uint32_t code = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        code = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        code = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {1, false, 0};
    }
    for (size_t i = 1; i <= trailing; ++i) {
        if (i >= left || p[i] < low || p[i] > high) {
            return {i, false, 0};
        }
        code = (code << 6) | (p[i] & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return {trailing + 1, true, code};
}

bool isEncodable(wxUint32 code) {
    return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

wxString fromCodes(const std::wstring& codes) {
    return wxString(codes.data(), codes.size());
}

}  // namespace

bool isStrictUtf8(const char* data, size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    for (size_t at = 0; at < size;) {
        const Sequence sequence = nextSequence(p + at, size - at);
        if (!sequence.valid) {
            return false;
        }
        at += sequence.length;
    }
    return true;
}

bool decodeStrictUtf8(const char* data, size_t size, wxString& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::wstring codes;
    codes.reserve(size);
    for (size_t at = 0; at < size;) {
        const Sequence sequence = nextSequence(p + at, size - at);
        if (!sequence.valid) {
            return false;
        }
        codes.push_back(static_cast<wchar_t>(sequence.code));
        at += sequence.length;
    }
    out = fromCodes(codes);
    return true;
}

wxString decodeUtf8OrLatin1(const char* data, size_t size) {
    wxString text;
    if (!decodeStrictUtf8(data, size, text)) {
        text = wxString(data, wxConvISO8859_1, size);
    }
    return text;
}

wxString decodeUtf8Replacing(const char* data, size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::wstring codes;
    codes.reserve(size);
    for (size_t at = 0; at < size;) {
        const Sequence sequence = nextSequence(p + at, size - at);
        codes.push_back(sequence.valid ? static_cast<wchar_t>(sequence.code)
                                       : kReplacementCharacter);
        at += sequence.length;
    }
    return fromCodes(codes);
}

void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool isEncodableText(const wxString& text) {
    for (const wxUniChar c : text) {
        if (!isEncodable(c.GetValue())) {
            return false;
        }
    }
    return true;
}

wxString withUnencodableReplaced(const wxString& text) {
    if (isEncodableText(text)) {
        return text;
    }
    wxString out;
    out.reserve(text.length());
    for (const wxUniChar c : text) {
        out += isEncodable(c.GetValue()) ? c : wxUniChar(kReplacementCharacter);
    }
    return out;
}

size_t utf8PrefixWithin(const char* data, size_t size, size_t limit) {
    if (size <= limit) {
        return size;
    }
    // A continuation byte right after the cut means a character straddles it: cut before that
    // character's first byte (at most three bytes back).
    size_t cut = limit;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    while (cut > 0 && limit - cut < 3 && (p[cut] & 0xC0u) == 0x80u) {
        --cut;
    }
    return (p[cut] & 0xC0u) == 0x80u ? limit : cut;
}

}  // namespace kt
