// Fuzzes the text body parser with arbitrary bytes: the header, every field, the raw tail,
// and the plain ":" splitter over the same bytes as text.
#include "CBiDirectionString.h"
#include "MessageFuzzKit.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool init = fuzzkit::quietStart();
    (void)init;
    if (size > 70000)
        return 0;
    // The parser writes into its buffer, as it does into a received datagram.
    std::vector<char> buf(data, data + size);
    MessageParser p(buf.empty() ? nullptr : buf.data(), static_cast<int>(buf.size()));
    volatile size_t sink = 0;
    if (char* h = p.getHeader())
        sink = sink + std::string(h).size();
    bool takeTail = size > 0 && (data[0] & 1);
    for (int i = 0; i < 100000; ++i) {
        if (takeTail && i == 2) {
            int left = p.getLeftDataLen();
            char* tail = p.getLeftData(true);
            if (tail && left > 0)
                sink = sink + static_cast<unsigned char>(tail[left - 1]);
        }
        char* f = p.getPara();
        if (!f)
            break;
        sink = sink + std::string(f).size();
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    MsgParse split(text.c_str(), ':', true);
    for (int i = 0; i < 100000 && split.getPara(); ++i)
        sink = sink + 1;
    MessageBuilder b(text.c_str(), 2000);
    b.addPara(text);
    sink = sink + static_cast<size_t>(b.getMessageString().getDataLen());
    return 0;
}
