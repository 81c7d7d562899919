// Cost of the buffer operations on the datagram path: prepending the packet header in place
// and skipping a received header by an index move (neither should depend on the body size).
#include "CBiDirectionString.h"

#include <benchmark/benchmark.h>

#include <string>

static void BM_PrependHeaderAndSkipIt(benchmark::State& state)
{
    const int bodyLen = static_cast<int>(state.range(0));
    const std::string body(bodyLen, 'b');
    const char header[] = "STUN;000000042;R;";
    CBiDirectionString buf(2000);
    buf.push_back(body.data(), bodyLen);
    for (auto _ : state) {
        buf.push_front(header, 17);
        benchmark::DoNotOptimize(buf.getData());
        buf.push_begin_index(17);
    }
}
BENCHMARK(BM_PrependHeaderAndSkipIt)->Arg(16)->Arg(1400)->Arg(1983);

static void BM_DirectReceiveCommit(benchmark::State& state)
{
    CBiDirectionString buf(2000);
    for (auto _ : state) {
        buf.getBuffer()[0] = 'x';
        buf.push_end_index(static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(buf.getDataLen());
        buf.push_end_index(-static_cast<int>(state.range(0)));
    }
}
BENCHMARK(BM_DirectReceiveCommit)->Arg(1500);
