-- One script for every wrk scenario of bench/http/run; the scenario comes
-- from the environment so that the request shape is the same for both servers.
--   BENCH_BODY   file whose bytes are POSTed as application/json
--   BENCH_CLOSE  set: every request carries "Connection: close"

local body_file = os.getenv("BENCH_BODY")
if body_file ~= nil and body_file ~= "" then
    local file = assert(io.open(body_file, "rb"))
    wrk.method = "POST"
    wrk.body = file:read("*a")
    file:close()
    wrk.headers["Content-Type"] = "application/json"
end

if os.getenv("BENCH_COOKIE") ~= nil then
    wrk.headers["Cookie"] = "acs_token=" .. os.getenv("BENCH_COOKIE")
end

if os.getenv("BENCH_CLOSE") ~= nil then
    wrk.headers["Connection"] = "close"
end

-- One machine-readable line for the runner; latencies in microseconds.
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        "BENCH requests=%d duration_us=%d p50_us=%.1f p99_us=%.1f connect=%d read=%d write=%d timeout=%d status=%d\n",
        summary.requests, summary.duration, latency:percentile(50.0), latency:percentile(99.0),
        e.connect, e.read, e.write, e.timeout, e.status))
end
