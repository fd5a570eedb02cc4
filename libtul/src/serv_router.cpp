// Literal patterns are found by hashing; patterns with slugs become one
// anchored expression each, tried in registration order behind a literal
// prefix test, so that the first registered route always wins.
#include "serv_router.h"

#include <bit>
#include <cstring>
#include <new>
#include <pcre.h>

namespace tul::serv {

namespace {

// Turns registered path patterns into lookup tables per method and finds the route for a path.
// insert only records a route and marks the tables stale; compile has to succeed after it, or
// match returns null. compile files each route under its index in routes_, and match compares
// these indexes to tell which route was registered first. The tables and captures hold views into
// the patterns, so the pattern strings must outlive the router and the captures taken from it.
struct PcreFree {
    void operator()(pcre *code) const { pcre_free(code); }
};
struct StudyFree {
    void operator()(pcre_extra *extra) const { pcre_free_study(extra); }
};

size_t bit_index(uint32_t bit) { return static_cast<size_t>(std::countr_zero(bit)); }

// strchr also finds the terminating NUL of its list, so a NUL character has to be ruled out
// separately.
bool is_meta(char c) { return strchr("\\^$.|?*+()[]{}", c) != nullptr && c != '\0'; }

struct Slug {
    std::string_view name;
    std::string expression;
};

// Splits a pattern into literal text and slugs. A slug's expression runs to
// the brace that balances its opening one; escaped characters and character
// classes do not count.
bool parse(std::string_view pattern, std::string &regex, std::vector<Slug> &slugs, std::string &prefix,
           std::string &error) {
    // For "/dev/{id:[0-9]+}/x" the regex becomes ^/dev/([0-9]+)/x\z and the prefix /dev/. The
    // prefix keeps its characters unescaped, because match compares it with the raw text.
    regex.assign(1, '^');
    bool in_prefix = true;
    size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c != '{') {
            if (is_meta(c))
                regex += '\\';
            regex += c;
            if (in_prefix)
                prefix += c;
            ++i;
            continue;
        }
        in_prefix = false;
        size_t start = ++i;
        while (i < pattern.size() && pattern[i] != ':' && pattern[i] != '}')
            ++i;
        if (i >= pattern.size() || i == start) {
            error = "bad slug";
            return false;
        }
        // A slug without an expression takes one non-empty path segment.
        Slug slug{pattern.substr(start, i - start), "[^/]+"};
        if (pattern[i] == ':') {
            size_t expr_start = ++i;
            int depth = 1;
            bool in_class = false;
            while (i < pattern.size()) {
                char e = pattern[i];
                // Skipping two characters keeps an escaped brace from counting. A trailing
                // backslash moves i past the end, which the check after the loop turns into an
                // error.
                if (e == '\\') {
                    i += 2;
                    continue;
                }
                if (in_class) {
                    in_class = e != ']';
                } else if (e == '[') {
                    in_class = true;
                    // A "]" right after "[" or "[^" is a member of the class.
                    if (i + 1 < pattern.size() && pattern[i + 1] == '^')
                        ++i;
                    if (i + 1 < pattern.size() && pattern[i + 1] == ']')
                        ++i;
                } else if (e == '{') {
                    // Quantifier braces nest: in "{pin:[0-9]{4}}" depth goes 1, 2, 1, 0, and the
                    // expression is [0-9]{4}.
                    ++depth;
                } else if (e == '}' && --depth == 0) {
                    break;
                }
                ++i;
            }
            if (i >= pattern.size() || i == expr_start) {
                error = "bad slug expression";
                return false;
            }
            slug.expression.assign(pattern.substr(expr_start, i - expr_start));
        }
        ++i; // the closing brace
        regex += '(';
        regex += slug.expression;
        regex += ')';
        slugs.push_back(std::move(slug));
    }
    // \z matches only at the very end, whereas $ would also accept a newline after the path.
    regex += "\\z";
    return true;
}

int capture_count(const pcre *code) {
    int count = 0;
    pcre_fullinfo(code, nullptr, PCRE_INFO_CAPTURECOUNT, &count);
    return count;
}

} // namespace

struct Router::Route {
    const char *pattern;
    uint32_t bits;
    void *data;
    bool literal;
    std::string prefix;
    std::vector<std::string_view> names;
    std::vector<int> groups; // group number of each slug
    int group_count = 0;
    std::unique_ptr<pcre, PcreFree> code;
    std::unique_ptr<pcre_extra, StudyFree> extra;
};

// Defined here and not in the header, because the unique_ptr members need the full Route type,
// which the header only declares.
Router::Router() = default;
Router::~Router() = default;

bool Router::insert(const char *pattern, uint32_t method_bits, void *data) {
    try {
        auto route = std::make_unique<Route>();
        route->pattern = pattern;
        route->bits = method_bits;
        route->data = data;
        route->literal = strchr(pattern, '{') == nullptr;
        routes_.push_back(std::move(route));
    } catch (const std::bad_alloc &) {
        // The route list and compiled_ are unchanged at this point, so tables built earlier still
        // work.
        return false;
    }
    compiled_ = false;
    return true;
}

bool Router::compile(int &code, std::string &message) {
    literal_.clear();
    for (auto &list : slugged_)
        list.clear();
    for (size_t index = 0; index < routes_.size(); ++index) {
        Route &route = *routes_[index];
        const auto at = static_cast<int32_t>(index);
        if (route.literal) {
            auto [slot, added] = literal_.try_emplace(std::string_view(route.pattern));
            if (added)
                slot->second.fill(-1);
            // The first route keeps the slot: with GET on route 0, and GET and POST on route 3 for
            // the same text, GET stays 0 and POST becomes 3.
            for (size_t bit = 0; bit < kMethods; ++bit)
                if ((route.bits & (1u << bit)) && slot->second[bit] < 0)
                    slot->second[bit] = at;
            continue;
        }
        std::string regex, error;
        std::vector<Slug> slugs;
        route.prefix.clear();
        if (!parse(route.pattern, regex, slugs, route.prefix, error)) {
            code = -1;
            message = error + " in '" + route.pattern + "'";
            return false;
        }
        route.names.clear();
        route.groups.clear();
        int next_group = 1;
        for (const Slug &slug : slugs) {
            const char *reason = nullptr;
            int offset = 0, error_code = 0;
            // Each expression is compiled alone to count the groups inside it, since these shift
            // the numbers of later slugs. In "/{a:(x|y)z}/{b}" slug a is group 1 and its inner
            // group is 2, so b is group 3.
            std::string alone = "(?:" + slug.expression + ")";
            std::unique_ptr<pcre, PcreFree> inner(
                pcre_compile2(alone.c_str(), PCRE_DUPNAMES, &error_code, &reason, &offset, nullptr));
            if (!inner) {
                code = error_code;
                message = std::string(reason ? reason : "bad expression") + " in '" + route.pattern + "'";
                return false;
            }
            route.names.push_back(slug.name);
            route.groups.push_back(next_group);
            next_group += 1 + capture_count(inner.get());
        }
        const char *reason = nullptr;
        int offset = 0, error_code = 0;
        route.code.reset(pcre_compile2(regex.c_str(), PCRE_DUPNAMES, &error_code, &reason, &offset, nullptr));
        if (!route.code) {
            code = error_code;
            message = std::string(reason ? reason : "bad expression") + " in '" + route.pattern + "'";
            return false;
        }
        // A null study result is allowed: pcre_exec then matches without the extra data, so a
        // failure here is not reported.
        route.extra.reset(pcre_study(route.code.get(), PCRE_STUDY_JIT_COMPILE, &reason));
        route.group_count = capture_count(route.code.get());
        for (size_t bit = 0; bit < kMethods; ++bit)
            if (route.bits & (1u << bit))
                slugged_[bit].push_back(at);
    }
    compiled_ = true;
    return true;
}

void *Router::match(const char *text, size_t len, uint32_t method_bit, std::vector<Capture> &captures) const {
    captures.clear();
    if (!compiled_ || method_bit == 0 || bit_index(method_bit) >= kMethods || text == nullptr)
        return nullptr;
    const size_t bit = bit_index(method_bit);
    int32_t best = -1;
    if (auto found = literal_.find(std::string_view(text, len)); found != literal_.end())
        best = found->second[bit];
    // PCRE wants three ints per group plus three for the whole match, so 48 ints serve up to 15
    // groups; a route with 16 needs 51 and uses the heap.
    int stack_vector[3 * 16];
    std::vector<int> heap_vector;
    for (int32_t index : slugged_[bit]) {
        // Indexes rise within the list, so a literal hit bounds the search: with the literal at 5
        // and slugged routes at 2 and 7, only 2 is tried.
        if (best >= 0 && index > best)
            break;
        const Route &route = *routes_[static_cast<size_t>(index)];
        if (len < route.prefix.size() || memcmp(text, route.prefix.data(), route.prefix.size()) != 0)
            continue;
        int *vector = stack_vector;
        int size = 3 * 16;
        if (route.group_count >= 16) {
            heap_vector.assign(static_cast<size_t>(3 * (route.group_count + 1)), -1);
            vector = heap_vector.data();
            size = static_cast<int>(heap_vector.size());
        }
        int rc = pcre_exec(route.code.get(), route.extra.get(), text, static_cast<int>(len), 0, PCRE_ANCHORED,
                           vector, size);
        // Matching errors are treated like a mismatch, and the next route is tried.
        if (rc < 0)
            continue;
        for (size_t slug = 0; slug < route.names.size(); ++slug) {
            const int group = route.groups[slug];
            // rc is one more than the highest group that matched, so pairs from rc on carry no
            // result. A slug without a match gets an empty value that points at text, not null.
            const int from = group < rc ? vector[2 * group] : -1;
            const int to = group < rc ? vector[2 * group + 1] : -1;
            tul_str name{route.names[slug].data(), static_cast<int32_t>(route.names[slug].size())};
            tul_str value{from >= 0 ? text + from : text, from >= 0 ? to - from : 0};
            captures.push_back(Capture{name, value});
        }
        return route.data;
    }
    return best >= 0 ? routes_[static_cast<size_t>(best)]->data : nullptr;
}

} // namespace tul::serv
