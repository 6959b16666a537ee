-- wrk script of bench/scale.sh: the path and query come from wrk's URL; answers whose envelope is
-- not code 200 are counted (bad_answers=N on the RESULT line) by the shared harness's envelope.lua.
dofile(os.getenv("BENCH_SHARED") .. "/wrk/envelope.lua")
