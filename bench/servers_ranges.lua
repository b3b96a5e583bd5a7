-- wrk script for the media server: random 1 MiB ranges of the 2 GiB file that `bench_servers --serve`
-- makes, and the 99th percentile of the whole answer time in the summary.
local size = 2 * 1024 * 1024 * 1024
local piece = 1024 * 1024
math.randomseed(7)

request = function()
  local start = math.random(0, size - piece)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. start .. "-" .. (start + piece - 1) })
end
