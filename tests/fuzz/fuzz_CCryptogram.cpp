// Feeds a peer's crypto texts and enciphered payloads to a session: the input is split at the
// first two NUL bytes into P, G and public-key texts (an empty part is absent), and the rest
// is a payload deciphered by a ready session and checked for its indicator bytes.
#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "PLShmLogManager.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
// One agreed pair, made once: group generation is too slow to repeat per input.
struct Sessions {
    CCryptogram offer{1};
    CCryptogram ready{1};
    Sessions()
    {
        std::string p = offer.getHexP(), g = offer.getHexG(), pub = offer.getHexPubkey();
        ready.setEncryptParameters(p.c_str(), g.c_str(), pub.c_str());
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Sessions* s = [] {
        // No key file there: the sessions' log registration never touches a real log segment.
        static char noLog[] = "/nonexistent/fuzz-shm-log-key";
        setShmLogKeyPath(noLog);
        // Every refused text prints a line: kept out of the fuzzer's log, which they would
        // fill at hundreds of megabytes a minute.
        if (!freopen("/dev/null", "w", stdout))
            return static_cast<Sessions*>(nullptr);
        return new Sessions();
    }();
    if (s == nullptr)
        return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = i < 2 ? in.find('\0', at) : in.find('\n', at);
        if (end == std::string::npos)
            end = in.size();
        parts[i] = in.substr(at, end - at);
        at = end < in.size() ? end + 1 : in.size();
    }
    std::string payload = in.substr(at);

    CCryptogram peer(s->offer);
    auto arg = [](const std::string& t) { return t.empty() ? nullptr : t.c_str(); };
    peer.setEncryptParameters(arg(parts[0]), arg(parts[1]), arg(parts[2]));

    CBiDirectionBuffer buf(2000);
    buf.push_back(payload.data(), static_cast<int>(payload.size()));
    if (s->ready.DecryptMsg(buf) == 0)
        s->ready.CompareIndicator(buf.getDataLen() >= 2 ? buf.getData() : nullptr);
    return 0;
}
