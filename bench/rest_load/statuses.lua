-- Counts answers whose status is not one of those in WANT (e.g. "404,429").
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  wanted = {}
  for s in string.gmatch(os.getenv("WANT") or "", "%d+") do wanted[tonumber(s)] = true end
  other = 0
end
function response(status, headers, body)
  if not wanted[status] then other = other + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("other") end
  io.write(string.format("OTHER_STATUS %d\n", n))
  io.write(string.format("P99_US %d\n", latency:percentile(99)))
  io.write(string.format("REQUESTS %d\n", summary.requests))
  local e = summary.errors
  io.write(string.format("SOCKET_ERRORS %d\n", e.connect + e.read + e.write + e.timeout))
end
