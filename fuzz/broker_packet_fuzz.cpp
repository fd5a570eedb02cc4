// The local broker's packet parser on arbitrary client bytes: framing of a
// stream cut at arbitrary places, and the decoders of every packet a client
// may send. Cutting the stream must not change what is parsed, and what the
// broker would deliver from a parsed PUBLISH must parse back to the same.
#include "broker/mqtt_packet.h"

#include <libtul/log.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mqtt = gtalk::mqtt;

namespace {

// A readable summary of everything decoded from one packet.
std::string decode(const mqtt::Packet &packet) {
    // The summary opens with the raw control byte and the body size, so two packets differ in it
    // even when their decoders refuse both.
    std::string seen(1, static_cast<char>(packet.control));
    seen += std::to_string(packet.body.size()) + ":";
    switch (packet.type()) {
    case mqtt::kConnect: {
        mqtt::Connect connect;
        if (mqtt::parse_connect(packet, connect))
            seen += std::string(connect.protocol_name) + "/" + std::to_string(connect.level) + "/" +
                    std::string(connect.client_id);
        break;
    }
    case mqtt::kPublish: {
        mqtt::Publish publish;
        if (!mqtt::parse_publish(packet, publish))
            break;
        std::string delivered;
        // A topic and payload that parse_publish accepted must also be encodable, so a refusal
        // here counts as a failure of the broker.
        if (!mqtt::encode_publish(delivered, publish.topic, publish.payload))
            __builtin_trap();
        mqtt::Stream again;
        bool same = false;
        const auto result = again.feed(
            std::span(reinterpret_cast<const uint8_t *>(delivered.data()), delivered.size()),
            [&](const mqtt::Packet &copy) {
                mqtt::Publish back;
                // Stays false if the callback never runs, so an encoded packet that the stream
                // doesn't recognise trips the check below too.
                same = mqtt::parse_publish(copy, back) && back.topic == publish.topic &&
                       std::equal(back.payload.begin(), back.payload.end(), publish.payload.begin(),
                                  publish.payload.end());
                return true;
            });
        // Bytes still pending would mean the encoder wrote more than its own length field
        // announces.
        if (result != mqtt::Stream::Result::ok || !same || again.pending() != 0)
            __builtin_trap();
        seen += std::string(publish.topic);
        break;
    }
    case mqtt::kSubscribe: {
        mqtt::Subscribe subscribe;
        if (mqtt::parse_subscribe(packet, subscribe)) {
            for (const auto &filter : subscribe.filters)
                seen += std::string(filter.filter) + ",";
            // One return code of 0 per filter. The encoded bytes join the summary, so the packet
            // id is compared as well.
            seen += mqtt::encode_suback(subscribe.packet_id, std::vector<uint8_t>(subscribe.filters.size(), 0));
        }
        break;
    }
    case mqtt::kUnsubscribe: {
        mqtt::Unsubscribe unsubscribe;
        if (mqtt::parse_unsubscribe(packet, unsubscribe))
            for (std::string_view filter : unsubscribe.filters)
                seen += std::string(filter) + ",";
        break;
    }
    default:
        break;
    }
    return seen;
}

// The cuts must ascend and stay within size, since end - start is unsigned and would wrap around.
// The summaries are strings of their own and outlive the stream.
std::vector<std::string> parse(const uint8_t *data, size_t size, const std::vector<size_t> &cuts,
                               mqtt::Stream::Result &result) {
    mqtt::Stream stream;
    std::vector<std::string> seen;
    size_t start = 0;
    result = mqtt::Stream::Result::ok;
    // One pass more than there are cuts: the last feeds the tail up to size, and with no cuts it
    // feeds everything at once. The first result other than ok ends the loop and is what the
    // caller sees.
    for (size_t i = 0; i <= cuts.size() && result == mqtt::Stream::Result::ok; ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : size;
        result = stream.feed(std::span(data + start, end - start), [&](const mqtt::Packet &packet) {
            seen.push_back(decode(packet));
            return true;
        });
        start = end;
    }
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("N", "stdout");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    // The first two bytes choose where the stream is cut.
    const size_t step = data[0] % 16 + 1;
    const size_t offset = data[1];
    data += 2;
    size -= 2;

    mqtt::Stream::Result whole_result;
    const std::vector<std::string> whole = parse(data, size, {}, whole_result);
    std::vector<size_t> cuts;
    // With 50 bytes, offset 200 and step 3, the first cut is 200 % 51 = 47 and the next, 50, is
    // out of range. The step is 1 to 16; a step of 0 would never end. Empty input gives no cuts.
    for (size_t cut = offset % (size + 1); cut < size; cut += step)
        cuts.push_back(cut);
    mqtt::Stream::Result cut_result;
    const std::vector<std::string> pieces = parse(data, size, cuts, cut_result);
    // Both the final result and the list of summaries must match, so packets parsed ahead of a
    // fault count as well.
    if (whole_result != cut_result || whole != pieces)
        __builtin_trap();
    return 0;
}
