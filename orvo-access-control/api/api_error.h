#pragma once

// Error answers of the REST API: {"err": code, "info": text} with the
// HTTP status of the code.
#include <libtul/serv.h>

enum api_error_code {
    API_OK = 0,
    API_ERR_INVALID_JSON = 5,
    API_ERR_NO_FILE_ACCESS = 10,
    API_ERR_NOT_AUTHORIZED = 15,
    API_ERR_MISSING_PARAMETER = 20,
    API_ERR_BAD_PARAMETER = 21,
    API_ERR_OLEP = 25,
    API_ERR_DATABASE = 30,
    API_ERR_PRINTER = 40,
    API_ERR_SYSTEM = 50,
    API_ERR_NOT_FOUND = 60,
    API_ERR_LIMITS_REACHED = 65,
    API_ERR_NOT_ALLOWED = 70,
    API_ERR_OTA_UNPACK = 80,
    API_ERR_OTA_SIGNATURE = 90,
    API_ERR_OTA_VERSION = 100,
    API_ERR_ALREADY_EXISTS = 110,
};

// "Unknown" and 500 for every code without an entry of its own.
const char *api_error_info(int code);
int api_error_status(int code);

// Replaces whatever body the handler had built.
void api_set_error(tul_serv_res *res, int code);
