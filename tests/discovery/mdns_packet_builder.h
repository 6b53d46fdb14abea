// Test helper: writes multicast DNS packets byte by byte, well-formed or deliberately broken,
// without using the client's own encoder.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kt::test {

class MdnsPacketBuilder {
  public:
    MdnsPacketBuilder& header(uint16_t questions, uint16_t answers, uint16_t authorities = 0,
                              uint16_t additionals = 0) {
        u16(0);       // ID
        u16(0x8400);  // response, authoritative
        u16(questions);
        u16(answers);
        u16(authorities);
        u16(additionals);
        return *this;
    }
    // Replaces the flags of the header written before (0x8400: response, authoritative).
    MdnsPacketBuilder& flags(uint16_t value) {
        bytes_.at(2) = static_cast<uint8_t>(value >> 8);
        bytes_.at(3) = static_cast<uint8_t>(value & 0xFF);
        return *this;
    }
    // A name as dotted text ("" is the root), ended by a zero byte.
    MdnsPacketBuilder& name(const std::string& dotted) {
        labels(dotted);
        bytes_.push_back(0);
        return *this;
    }
    // Labels without the ending zero byte, for a name that goes on with a pointer.
    MdnsPacketBuilder& labels(const std::string& dotted) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) {
                dot = dotted.size();
            }
            bytes_.push_back(static_cast<uint8_t>(dot - start));
            bytes_.insert(bytes_.end(), dotted.begin() + start, dotted.begin() + dot);
            start = dot + 1;
        }
        return *this;
    }
    MdnsPacketBuilder& pointer(uint16_t offset) {
        u16(static_cast<uint16_t>(0xC000 | offset));
        return *this;
    }
    MdnsPacketBuilder& question(const std::string& dotted, uint16_t type = 12) {
        name(dotted);
        u16(type);
        u16(1);
        return *this;
    }
    // Fixed fields of a record whose name was written before; `length` is RDLENGTH as sent.
    MdnsPacketBuilder& fields(uint16_t type, uint16_t length) {
        u16(type);
        u16(0x8001);  // IN, cache flush
        u16(0);
        u16(120);  // TTL
        u16(length);
        return *this;
    }
    // A whole record: name, fields with the true RDLENGTH, data.
    MdnsPacketBuilder& record(const std::string& owner, uint16_t type,
                              const std::vector<uint8_t>& data) {
        name(owner);
        fields(type, static_cast<uint16_t>(data.size()));
        return raw(data);
    }
    MdnsPacketBuilder& a(const std::string& owner, std::initializer_list<uint8_t> address) {
        return record(owner, 1, address);
    }
    MdnsPacketBuilder& aaaa(const std::string& owner, const std::vector<uint8_t>& address) {
        return record(owner, 28, address);
    }
    MdnsPacketBuilder& srv(const std::string& owner, uint16_t port,
                           const std::string& target = "host.local") {
        std::vector<uint8_t> data = {
            0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
        MdnsPacketBuilder targetName;
        targetName.name(target);
        data.insert(data.end(), targetName.bytes().begin(), targetName.bytes().end());
        return record(owner, 33, data);
    }
    MdnsPacketBuilder& txt(const std::string& owner, std::initializer_list<std::string> strings) {
        std::vector<uint8_t> data;
        for (const std::string& text : strings) {
            data.push_back(static_cast<uint8_t>(text.size()));
            data.insert(data.end(), text.begin(), text.end());
        }
        return record(owner, 16, data);
    }
    MdnsPacketBuilder& raw(const std::vector<uint8_t>& data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    MdnsPacketBuilder& u16(uint16_t value) {
        bytes_.push_back(static_cast<uint8_t>(value >> 8));
        bytes_.push_back(static_cast<uint8_t>(value & 0xFF));
        return *this;
    }

    size_t size() const { return bytes_.size(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // The packet cut to its first `size` bytes.
    std::vector<uint8_t> cut(size_t size) const {
        return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + size);
    }

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace kt::test
