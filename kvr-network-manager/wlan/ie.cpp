/*
 * Turns what a scan reports about an access point into text, a security code and small numbers.
 * The SSID and security readers share one walk over the elements, whose callback returns true to
 * go on and false to stop. The security code and the note that an RSN element was seen pass by
 * reference from the probe's elements to the beacon's; nothing is kept between calls.
 */
#include "ie.h"

#include "store/names.h"

#include <libtul/log.h>

#include <cstdio>

namespace netman {
namespace {

constexpr const char *kTag = "WLAN";
constexpr uint8_t kIdSsid = 0, kIdRsn = 48, kIdVendor = 221;
constexpr uint8_t kOuiIeee[3] = {0x00, 0x0F, 0xAC};
constexpr uint8_t kOuiMicrosoft[3] = {0x00, 0x50, 0xF2};

// Calls fn(id, body, len) for every whole element; a truncated last
// element ends the walk.
template <typename Fn> void each_element(const uint8_t *ies, std::size_t len, Fn &&fn) {
    std::size_t at = 0;
    while (ies != nullptr && at + 2 <= len) {
        const uint8_t id = ies[at];
        const std::size_t size = ies[at + 1];
        if (at + 2 + size > len)
            break;
        if (!fn(id, ies + at + 2, size))
            break;
        at += 2 + size;
    }
}

bool same_oui(const uint8_t *a, const uint8_t *b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

enum class Akm { personal, sae, enterprise, unchanged };

// body: version (2), group suite (4), pairwise count (2) and suites, AKM
// count (2) and suites, as in both the RSN and the WPA element.
Akm first_akm(const uint8_t *body, std::size_t len) {
    if (len < 10) {
        tul_log_warning(kTag, "Could not check for enterprise\n");
        return Akm::unchanged;
    }
    // Little-endian count. With one pairwise suite the AKM count is at 12 and its first suite, the
    // only one looked at, at 14, so 18 bytes are needed; with fewer the answer is personal.
    const std::size_t pairwise = static_cast<std::size_t>(body[6]) | static_cast<std::size_t>(body[7]) << 8;
    const std::size_t akm_at = 8 + 4 * pairwise;
    if (akm_at + 2 + 4 > len)
        return Akm::personal;
    const uint8_t *suite = body + akm_at + 2;
    if (!same_oui(suite, kOuiIeee) && !same_oui(suite, kOuiMicrosoft))
        return Akm::enterprise;
    switch (suite[3]) {
    case 2:
    case 4: return Akm::personal;
    case 8: return Akm::sae;
    default: return Akm::enterprise;
    }
}

// Relies on the order of the codes in names.h: none and WEP have to stay below
// kSecurityWpaPersonal, the other WPA codes above it.
bool wpa_family(int code) { return code >= kSecurityWpaPersonal; }

void security_of(const uint8_t *ies, std::size_t len, int &code, bool &rsn_seen) {
    each_element(ies, len, [&](uint8_t id, const uint8_t *body, std::size_t size) {
        bool rsn = false;
        if (id == kIdRsn) {
            rsn = true;
        } else if (id == kIdVendor && size >= 4 && same_oui(body, kOuiMicrosoft) && body[3] == 1) {
            // Skips OUI and type, so that body starts at the version as it does in an RSN element.
            body += 4;
            size -= 4;
        } else {
            return true;
        }
        // An RSN element outranks a WPA one, whichever comes first.
        if (!rsn && rsn_seen)
            return true;
        const Akm akm = first_akm(body, size);
        // Returns before rsn_seen is set, so an RSN element too short to read does not shut out a
        // WPA one.
        if (akm == Akm::unchanged)
            return true;
        if (akm == Akm::sae)
            code = kSecurityWpa3Personal;
        else if (rsn)
            code = akm == Akm::personal ? kSecurityWpa2Personal : kSecurityWpa2Enterprise;
        else
            code = akm == Akm::personal ? kSecurityWpaPersonal : kSecurityWpaEnterprise;
        rsn_seen = rsn_seen || rsn;
        return true;
    });
}

} // namespace

std::string ssid_text(const uint8_t *ssid, std::size_t len) {
    std::string text;
    // One escape adds four characters, so the text can reach 31 + 4 = 35 before the cut below.
    for (std::size_t i = 0; i < len && text.size() < 32; ++i) {
        const uint8_t c = ssid[i];
        const bool edge_blank = c == ' ' && (i == 0 || i + 1 == len);
        if (c >= 33 && c <= 126 && c != '\\') {
            text.push_back(static_cast<char>(c));
        } else if (c == ' ' && !edge_blank) {
            text.push_back(' ');
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    if (text.size() > 32)
        text.resize(32);
    return text;
}

std::string ie_ssid(const uint8_t *ies, std::size_t len) {
    std::string text;
    each_element(ies, len, [&](uint8_t id, const uint8_t *body, std::size_t size) {
        if (id != kIdSsid)
            return true;
        if (size <= 32)
            text = ssid_text(body, size);
        // The first SSID element decides: a later one is not tried, even when this one was too
        // long.
        return false;
    });
    return text;
}

int ie_security(bool privacy, const uint8_t *probe_ies, std::size_t probe_len, const uint8_t *beacon_ies,
                std::size_t beacon_len) {
    int code = privacy ? kSecurityWep : kSecurityNone;
    bool rsn_seen = false;
    security_of(probe_ies, probe_len, code, rsn_seen);
    if (!wpa_family(code))
        security_of(beacon_ies, beacon_len, code, rsn_seen);
    return code;
}

int signal_quality(double dbm) {
    if (dbm <= -90)
        return 0;
    if (dbm >= -50)
        return 100;
    // Strictly between the limits this stays in 0 to 99: -70 gives 20 * 2.5 = 50.
    return static_cast<int>((dbm + 90) * 2.5);
}

int frequency_channel(uint32_t mhz) {
    // Channel 14 lies off the 5 MHz steps: 2484 - 2412 = 72 is no multiple of 5.
    if (mhz == 2484)
        return 14;
    if (mhz >= 2412 && mhz <= 2472 && (mhz - 2412) % 5 == 0)
        return static_cast<int>((mhz - 2412) / 5 + 1);
    return 0;
}

} // namespace netman
