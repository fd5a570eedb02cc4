#pragma once

// What a scanned access point says about itself in its information
// elements: the SSID as text and the security it asks for.
#include <cstddef>
#include <cstdint>
#include <string>

namespace netman {

// The SSID element (id 0) shown as text: printable bytes as themselves,
// the rest (backslash included) as "\xNN", a blank as "\x20" at either
// end; cut at 32 characters. "" when there is no SSID element of at most
// 32 bytes.
std::string ie_ssid(const uint8_t *ies, std::size_t len);
std::string ssid_text(const uint8_t *ssid, std::size_t len);

// The security code (names.h) from the capability's privacy bit and the
// RSN and WPA elements: those of the probe response first, those of the
// beacon only while no WPA-family code is found.
int ie_security(bool privacy, const uint8_t *probe_ies, std::size_t probe_len, const uint8_t *beacon_ies,
                std::size_t beacon_len);

// 0..100 from a signal in dBm.
int signal_quality(double dbm);
// The 2.4 GHz channel of a frequency in MHz; 0 for any other.
int frequency_channel(uint32_t mhz);

} // namespace netman
