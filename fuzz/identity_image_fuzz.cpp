// The identity partitions of the board, as any bytes at any of their
// fields and cut to any length: every reader fills at most its buffer (each
// buffer is exactly its documented size, on the heap, so that one byte
// more is caught), and keys written read back as they were.
#include <libnimbra-api/device.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr std::size_t kImageSize = 0x10000;
// Where the fields begin: the factory partition's, then the writable one's.
constexpr std::size_t kFactoryFields[] = {0xC000, 0xC008, 0xC010, 0xC210, 0xC610, 0xCA10, 0xE000, 0xCA00};
constexpr std::size_t kWritableFields[] = {0x1000, 0x2000, 0x3000, 0x0FF0};

std::string writable_path, factory_path;

void write(const std::string &path, const std::vector<std::uint8_t> &image) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(image.data(), 1, image.size(), file) != image.size())
        std::abort();
    std::fclose(file);
}

template <typename Get> void read_into(Get get, std::size_t size) {
    std::unique_ptr<char[]> buffer(new char[size]);
    if (get(buffer.get()) && strnlen(buffer.get(), size) == size)
        std::abort(); // no terminator within the buffer
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char pattern[] = "/dev/shm/identity-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    writable_path = std::string(pattern) + "/writable";
    factory_path = std::string(pattern) + "/factory";
    if (!nb_device_set_flash_paths(writable_path.c_str(), factory_path.c_str()))
        std::abort();
    return 0;
}

// Byte 0: the field the bytes from byte 2 on are placed at (bit 7: in the
// writable partition); byte 1: how many 256-byte blocks the image lacks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2 || size > kImageSize)
        return 0;
    const bool writable = data[0] & 0x80;
    const std::size_t at = writable ? kWritableFields[(data[0] & 0x7f) % std::size(kWritableFields)]
                                    : kFactoryFields[data[0] % std::size(kFactoryFields)];
    std::vector<std::uint8_t> image(kImageSize, 0xFF), other(kImageSize, 0xFF);
    std::memcpy(image.data() + at, data + 2, std::min(size - 2, kImageSize - at));
    image.resize(kImageSize - std::size_t{data[1]} * 256);
    write(writable ? writable_path : factory_path, image);
    write(writable ? factory_path : writable_path, other);

    read_into(nb_device_get_type_id, NB_DEVICE_TYPE_ID_SIZE);
    read_into(nb_device_get_device_id, NB_DEVICE_ID_SIZE);
    read_into(nb_device_get_device_key, NB_DEVICE_KEY_SIZE);
    read_into(nb_device_get_firmware_key, NB_DEVICE_FIRMWARE_KEY_SIZE);
    read_into(nb_device_get_oem_data1, NB_DEVICE_OEM_DATA_SIZE);
    read_into(nb_device_get_oem_data2, NB_DEVICE_OEM_DATA_SIZE);
    read_into(nb_device_get_mac, NB_DEVICE_MAC_SIZE);
    read_into(nb_device_get_serial_number, NB_DEVICE_SERIAL_NUMBER_SIZE);
    read_into(nb_device_get_ssh_private_key, NB_DEVICE_SSH_KEY_SIZE);
    read_into(nb_device_get_ssh_public_key, NB_DEVICE_SSH_KEY_SIZE);
    nb_device_get_nimbra_active();

    // Keys taken from the input, as a caller would hand them over.
    if (writable) {
        const char *text = reinterpret_cast<const char *>(data) + 2;
        const std::string key(text, strnlen(text, size - 2));
        if (nb_device_set_ssh_keypair(key.c_str(), "ssh-ed25519 AAAA")) {
            std::unique_ptr<char[]> back(new char[NB_DEVICE_SSH_KEY_SIZE]);
            if (!nb_device_get_ssh_private_key(back.get()) || key != back.get())
                std::abort();
        }
        nb_device_set_nimbra_active(data[1] & 1);
    }
    return 0;
}
