// The error table and the error answer a handler leaves.
#include "api_error.h"

#include <gtest/gtest.h>

#include <json-c/json.h>

#include <string>

namespace {

// One row of the expected table: the code, its text and the HTTP status that goes with it.
struct Expected {
    int code;
    const char *info;
    int status;
};

// Written out here rather than taken from the code under test, so a changed text or status there
// shows as a difference.
const Expected kTable[] = {
    {0, "Ok", 200},
    {5, "Invalid JSON", 400},
    {10, "No file access", 500},
    {15, "Not authorized", 401},
    {20, "Missing parameter", 400},
    {21, "Bad parameter", 400},
    {25, "Orvo Local Eventing network error", 500},
    {30, "Database error", 500},
    {40, "Printer error", 500},
    {50, "System error", 500},
    {60, "Object not found", 404},
    {65, "Limits reached", 412},
    {70, "Not allowed", 412},
    {80, "Cannot unpack OTA file", 400},
    {90, "Invalid OTA signature", 400},
    {100, "Mismatched OTA version", 400},
    {110, "Already exists", 412},
};

// Null means that the code is not in the table. The test below then expects "Unknown" and 500.
const Expected *listed(int code) {
    for (const Expected &e : kTable)
        if (e.code == code)
            return &e;
    return nullptr;
}

TEST(ApiError, EveryCodeOfTheTableAndUnknownForTheRest) {
    // Every code around the table, its neighbours and far outside it.
    for (int code = -3; code <= 130; ++code) {
        // Codes between the rows, such as 1 to 4 or 22 to 24, must not fall to a neighbouring row.
        const Expected *e = listed(code);
        SCOPED_TRACE(code);
        EXPECT_STREQ(api_error_info(code), e ? e->info : "Unknown");
        EXPECT_EQ(api_error_status(code), e ? e->status : 500);
    }
    // 256 cut to eight bits would be 0 and answer "Ok", so these values also show a code that is
    // narrowed on its way to the lookup.
    for (int code : {1000, 255, 256, 1 << 30, -(1 << 30)}) {
        EXPECT_STREQ(api_error_info(code), "Unknown") << code;
        EXPECT_EQ(api_error_status(code), 500) << code;
    }
}

// Owns the body of one answer. The destructor releases whatever res.json holds by then, which need
// not be the object the constructor made.
struct Response {
    tul_serv_res res{};
    Response() { res.json = json_object_new_object(); res.status = 200; }
    ~Response() { json_object_put(res.json); }
    // The plain format adds no spaces, so the body can be compared as exact text, key order
    // included.
    std::string body() const { return json_object_to_json_string_ext(res.json, JSON_C_TO_STRING_PLAIN); }
};

TEST(ApiError, ErrorReplacesTheBodyWithErrAndInfoOnly) {
    struct Case {
        int code;
        int status;
        const char *body;
    };
    const Case cases[] = {
        {20, 400, R"({"err":20,"info":"Missing parameter"})"},
        {60, 404, R"({"err":60,"info":"Object not found"})"},
        {65, 412, R"({"err":65,"info":"Limits reached"})"},
        {70, 412, R"({"err":70,"info":"Not allowed"})"},
        {110, 412, R"({"err":110,"info":"Already exists"})"},
        {111, 500, R"({"err":111,"info":"Unknown"})"},
        {-1, 500, R"({"err":-1,"info":"Unknown"})"},
    };
    for (const Case &c : cases) {
        Response r;
        // What the handler had built before it failed is gone.
        json_object_object_add(r.res.json, "name", json_object_new_string("half done"));
        api_set_error(&r.res, c.code);
        EXPECT_EQ(r.res.status, c.status) << c.code;
        EXPECT_EQ(r.body(), c.body) << c.code;
    }
    // An array body is replaced as well, and a second error wins.
    Response r;
    // The constructor's object has to be released before the pointer is overwritten, or nothing
    // would free it.
    json_object_put(r.res.json);
    r.res.json = json_object_new_array();
    api_set_error(&r.res, 30);
    api_set_error(&r.res, 21);
    // Code 30 had set 500. Both the status and the body must now be those of code 21.
    EXPECT_EQ(r.res.status, 400);
    EXPECT_EQ(r.body(), R"({"err":21,"info":"Bad parameter"})");
}

} // namespace
