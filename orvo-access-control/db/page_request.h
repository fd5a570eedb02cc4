#pragma once

// A search or page request of the REST API, as the query builder takes it.
#include <cstdint>
#include <string>
#include <vector>

struct SortRule {
    std::string column;
    int sort_order = 0; // 0 not sorted, 1 descending, 2 ascending
};

struct PageRequest {
    std::int64_t page_number = 1;    // from 1
    std::int64_t items_per_page = 1; // at least 1
    std::vector<SortRule> sort_rules;
    std::string searchstring;
};
