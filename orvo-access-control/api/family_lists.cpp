/*
 * Translates the page builder's outcome into an API code; a value outside the listed cases also
 * ends as API_ERR_DATABASE.
 */
#include "family_lists.h"

namespace api_family {

int page_code(DbPage page) {
    switch (page) {
    case DbPage::ok:
        return API_OK;
    case DbPage::invalid_page:
        return API_ERR_BAD_PARAMETER;
    case DbPage::invalid_sort:
        return API_ERR_MISSING_PARAMETER;
    case DbPage::failed:
        break;
    }
    return API_ERR_DATABASE;
}

} // namespace api_family
