#pragma once

// The state of one HTTP connection of the server.
#include "serv_internal.h"
#include "serv_router.h"

#include <libtul/network.h>
#include <libtul/serv.h>
#include <libtul/ws.h>

#include <http_parser.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tul::serv {

class HttpConn {
  public:
    // Drain: the request was refused and answered with "close"; what the
    // client still sends is read and dropped (Keep from then on) until it
    // closes or the connection's deadline passes, so that the answer is
    // not lost to a reset.
    enum class Outcome { Keep, Close, Upgraded, Drain };

    explicit HttpConn(std::unique_ptr<ConnSlot> slot = nullptr) : slot_(std::move(slot)) { reset_parse(); }
    ~HttpConn();
    HttpConn(const HttpConn &) = delete;
    HttpConn &operator=(const HttpConn &) = delete;

    // Takes the bytes that arrived (changed in place where they are parsed
    // in place) and answers every request they complete.
    Outcome feed(tul_network_conn *conn, uint8_t *bytes, size_t len);
    // After Upgraded: the WebSocket state whose handshake was answered.
    tul_ws *take_upgraded();
    // After Upgraded: the connection's place, which goes with it.
    std::unique_ptr<ConnSlot> take_slot() { return std::move(slot_); }
    void set_deadline(tul_network_conn *conn, bool partial);
    tul_network_conn *conn() const { return conn_; }
    // On the loop thread, with the job's handler done: its answer goes out
    // and the requests behind it are taken up.
    Outcome finish(tul_network_conn *conn, Job &job);
    // The answers sent so far have left the send queue.
    Outcome drained(tul_network_conn *conn);

  private:
    static const http_parser_settings &settings();
    static int on_url(http_parser *parser, const char *at, size_t len);
    static int on_header_field(http_parser *parser, const char *at, size_t len);
    static int on_header_value(http_parser *parser, const char *at, size_t len);
    static int on_headers_complete(http_parser *parser);
    static int on_body(http_parser *parser, const char *at, size_t len);
    static int on_message_complete(http_parser *parser);

    struct Span {
        size_t off = 0;
        int32_t len = -1; // -1: not set
    };
    bool extend(Span &span, const char *at, size_t len, bool only_contiguous = false);
    tul_str to_str(const Span &span) const;
    bool rebase_headers();
    void reset_parse();
    void split_target();
    void parse_cookies();
    void prepare_request(const tul_network_conn *conn);
    void copy_peer(const tul_network_conn *conn);
    int32_t check_framing() const;
    bool body_follows() const;
    void check_head();
    // true: the middlewares and the handler are still to run.
    bool route();
    bool offload() const;
    std::shared_ptr<Job> make_job(const char *from, size_t len);
    // Stops taking requests until the connection can go on: the bytes from
    // `from` on are kept.
    Outcome pause(tul_network_conn *conn, const char *from, size_t len, bool own);
    Outcome refuse(tul_network_conn *conn, int32_t status);
    Outcome upgrade(tul_network_conn *conn);
    bool answer(tul_network_conn *conn, int32_t status, bool keep_alive);
    void keep(const char *from, size_t len, bool own);

    http_parser parser_{};
    // Bytes of a request that is not complete yet; parsed from the start
    // again when more arrive.
    std::vector<char> buffer_;
    size_t parsed_ = 0; // bytes of the buffer the parser has seen
    size_t needed_ = 0;
    const char *base_ = nullptr; // first byte of the message being parsed
    Span target_span_, body_span_;
    // The route found when the head was complete, its slug values as
    // offsets (the bytes may move before the body is complete) and the
    // body size it takes.
    const RestRoute *route_ = nullptr;
    std::vector<std::pair<tul_str, Span>> capture_spans_;
    uint64_t body_limit_ = 0;
    tul_network_conn *conn_ = nullptr;
    std::unique_ptr<ConnSlot> slot_;
    std::vector<std::pair<Span, Span>> header_spans_;
    int64_t head_started_ms_ = 0;

    tul_serv_req req_{};
    tul_serv_res res_{};
    // The storage behind the request's pair arrays, kept between requests.
    std::vector<tul_kv_pair> headers_, query_, cookies_, params_;
    std::vector<Capture> captures_;
    std::string chunked_;
    uint64_t body_bytes_ = 0;
    bool in_field_ = false;
    bool complete_ = false;
    bool keep_alive_ = false;
    bool headers_done_ = false;
    bool too_large_ = false;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool body_copied_ = false;
    // The answer was decided when the head was complete and is in res_.
    bool head_answered_ = false;
    // No route takes this GET: the server's fallback answers it.
    bool fallback_ = false;
    // Answer this status and close (-1: the answer in res_).
    int32_t reject_ = 0;
    bool draining_ = false;
    tul_ws *upgraded_ = nullptr;
    // The request in a worker's hands, if any.
    std::shared_ptr<Job> job_;
    // An answer waits in the send queue: the next request waits for it.
    bool waiting_drain_ = false;
};

// What the loop does with the connection after feed: false closes it.
bool http_outcome(tul_network_conn *conn, HttpConn *http, HttpConn::Outcome outcome);

} // namespace tul::serv
