-- One script for every wrk scenario of bench/rest/run; the scenario comes
-- from the environment.
--   BENCH_COOKIE  the acs_token value every request carries
--   BENCH_PAGE    JSON body of a user page request with the page number as
--                 %d; each request asks for a page drawn from 1..BENCH_PAGES
--   BENCH_IDS     file of user ids, one a line; each request is a GET of
--                 BENCH_PREFIX .. id for an id drawn at random

wrk.headers["Cookie"] = "acs_token=" .. assert(os.getenv("BENCH_COOKIE"))

local page = os.getenv("BENCH_PAGE")
local pages = tonumber(os.getenv("BENCH_PAGES") or "1")
local ids = nil
local prefix = os.getenv("BENCH_PREFIX") or ""

local id_file = os.getenv("BENCH_IDS")
if id_file ~= nil and id_file ~= "" then
    ids = {}
    for line in io.lines(id_file) do
        if line ~= "" then
            ids[#ids + 1] = line
        end
    end
    assert(#ids > 0, "no ids in " .. id_file)
end

function init(args)
    -- Each thread its own sequence.
    math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 100000)
end

if page ~= nil and page ~= "" then
    wrk.method = "POST"
    wrk.headers["Content-Type"] = "application/json"
    function request()
        return wrk.format(nil, nil, nil, string.format(page, math.random(1, pages)))
    end
elseif ids ~= nil then
    function request()
        return wrk.format("GET", prefix .. ids[math.random(1, #ids)])
    end
end

-- One machine-readable line for the runner; latencies in microseconds.
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        "BENCH requests=%d duration_us=%d p50_us=%.1f p99_us=%.1f connect=%d read=%d write=%d timeout=%d status=%d\n",
        summary.requests, summary.duration, latency:percentile(50.0), latency:percentile(99.0),
        e.connect, e.read, e.write, e.timeout, e.status))
end
