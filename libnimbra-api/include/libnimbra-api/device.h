#pragma once

#include <libnimbra-api/export.h>

NB_BEGIN_DECLS

// Buffer sizes of the getters: each field's length plus the terminator.
#define NB_DEVICE_TYPE_ID_SIZE 9
#define NB_DEVICE_ID_SIZE 9
#define NB_DEVICE_KEY_SIZE 513
#define NB_DEVICE_FIRMWARE_KEY_SIZE 1025
#define NB_DEVICE_OEM_DATA_SIZE 1025
#define NB_DEVICE_MAC_SIZE 18
#define NB_DEVICE_SERIAL_NUMBER_SIZE 16
#define NB_DEVICE_SSH_KEY_SIZE 4097

// Factory partition (read only).
NB_API bool nb_device_get_type_id(char *type_id);
NB_API bool nb_device_get_device_id(char *device_id);
NB_API bool nb_device_get_device_key(char *device_key);
NB_API bool nb_device_get_firmware_key(char *firmware_key);
NB_API bool nb_device_get_oem_data1(char *oem_data);
NB_API bool nb_device_get_oem_data2(char *oem_data);
NB_API bool nb_device_get_mac(char *mac);
NB_API bool nb_device_get_serial_number(char *serial_number);

// Writable partition.
NB_API bool nb_device_get_ssh_private_key(char *key);
NB_API bool nb_device_get_ssh_public_key(char *key);
// False also when the flash cannot be read.
NB_API bool nb_device_get_nimbra_active(void);
NB_API bool nb_device_set_ssh_private_key(const char *key);
NB_API bool nb_device_set_ssh_public_key(const char *key);
NB_API bool nb_device_set_ssh_keypair(const char *private_key, const char *public_key);
NB_API bool nb_device_set_nimbra_active(bool active);

// Partitions to use instead of "/dev/mtd1" and "/dev/mtd2" (images in tests
// and the demo). NULL goes back to NB_MTD1_PATH / NB_MTD2_PATH from the
// environment, or to the device when that is unset.
NB_API bool nb_device_set_flash_paths(const char *writable, const char *factory);

NB_END_DECLS
