// Numbers, percent-encoded text and JSON reach these helpers straight from
// requests.
#include <libtul/log.h>
#include <libtul/types.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (tul_log_setup("N", "stdout"), true);
    (void)quiet;
    if (size > 4096)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);
    const auto len = static_cast<int32_t>(size);

    int64_t i64 = 0;
    uint64_t u64 = 0;
    uint8_t u8 = 0;
    int8_t i8 = 0;
    tul_type_str_to_i64(text, len, &i64);
    tul_type_str_to_u64(text, len, &u64);
    tul_type_str_to_i8(text, len, &i8);
    tul_type_hexstr_to_u8(text, len, &u8);

    // Decoding works in place and writes a terminator inside the slice.
    std::vector<char> copy(data, data + size);
    copy.push_back('\0');
    tul_type_url_decode(copy.data(), len);

    char *stripped = tul_type_string_strip(nullptr, 0, text, len);
    free(stripped);

    json_object *parsed = tul_type_json_parse(text, len);
    json_object_put(parsed);
    return 0;
}
