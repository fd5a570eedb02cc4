// The byte layout of the identity partitions, written apart from the
// library so that a wrong offset on either side shows in the tests.
#include "image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nbid {
namespace {

// Erased flash reads as all ones; every field is zero padded over its
// whole length.
void put(std::vector<unsigned char> &image, std::size_t offset, std::size_t length, const std::string &text) {
    // Checked before anything is written, since a longer text would run into the bytes after its
    // field.
    if (text.size() > length) {
        throw std::length_error("field text longer than its field");
    }
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(offset), length, 0x00);
    std::memcpy(image.data() + offset, text.data(), text.size());
}

} // namespace

std::vector<unsigned char> factory_image(const FactoryIdentity &identity) {
    std::vector<unsigned char> image(kImageSize, 0xFF);
    put(image, 0xC000, kTypeIdLength, identity.type_id);
    put(image, 0xC008, kDeviceIdLength, identity.device_id);
    put(image, 0xC010, kDeviceKeyLength, identity.device_key);
    put(image, 0xC210, kFirmwareKeyLength, identity.firmware_key);
    put(image, 0xC610, kOemDataLength, identity.oem_data1);
    put(image, 0xCA10, kOemDataLength, identity.oem_data2);
    std::copy(identity.mac.begin(), identity.mac.end(), image.begin() + 0xE000);
    return image;
}

std::vector<unsigned char> writable_image(const WritableContents &contents) {
    std::vector<unsigned char> image(kImageSize, 0xFF);
    if (contents.ssh_private_key) {
        put(image, 0x1000, kSshKeyLength, *contents.ssh_private_key);
    }
    if (contents.ssh_public_key) {
        put(image, 0x2000, kSshKeyLength, *contents.ssh_public_key);
    }
    if (contents.nimbra_active) {
        // True writes 0xFF, the erased value, so an active flag looks the same as one never
        // written.
        image[0x3000] = *contents.nimbra_active ? 0xFF : 0x00;
    }
    return image;
}

} // namespace nbid
