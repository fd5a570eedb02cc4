#pragma once

// The datagrams modules exchange on the discovery port: one compact JSON
// object each. Parsing takes outside input of at most one datagram; the
// encoders write the four packet kinds in their fixed key order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr uint16_t kDiscoveryPort = 5354;
constexpr size_t kDatagramMax = 1000;
constexpr int kAnswerTtl = 500;

enum PacketType : int {
    kPacketArq = 1, // address request
    kPacketAra = 2, // address answer
    kPacketSdq = 3, // service discovery query
    kPacketSda = 4, // service discovery answer
};

struct Datagram {
    uint16_t rd = 0;
    std::optional<int64_t> pt;
    std::optional<std::string> nm, sn, i4, i6, dc, dt;
    std::optional<int64_t> tl;
};

// The object with its repeat id; false with the log line when the text is
// no JSON object or carries no usable "rd". A key of the wrong type counts
// as absent.
bool datagram_parse(std::string_view text, Datagram &out, std::string &error);

// Whether the keys its type requires are there; else the log lines, the
// specific one first.
bool datagram_check(const Datagram &datagram, std::vector<std::string> &errors);

// What a module says about itself in its answers.
struct LocalHost {
    std::string name;
    std::string serialno;
    std::string device_class;
    std::string device_type;
};

std::string datagram_arq(uint16_t rd, std::string_view name);
std::string datagram_sdq(uint16_t rd, std::string_view device_class, std::string_view device_type);
std::string datagram_ara(uint16_t rd, const LocalHost &host, std::string_view ipv4);
std::string datagram_sda(uint16_t rd, const LocalHost &host, std::string_view ipv4);

// A fresh repeat id from the system's random source; never 0, which every
// receiver's filter holds until it has seen ten datagrams.
uint16_t datagram_random_id();
