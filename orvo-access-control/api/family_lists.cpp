// The data side of the standard entity family: lists, pages and single
// objects read into JSON, and the page builder's results as API codes.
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
