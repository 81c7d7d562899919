// Fuzzes the client's message dispatch: any body a server or peer can send goes through
// the name hash, the table look-up and the row's field checks and lower-casing. Without a
// client every row stops after its checks, so nothing but the parsing is exercised.
#include "MessageCodec.h"
#include "StunClientMsgHandler.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static StunClientMsgHandler* handler = [] {
        // The dispatcher prints a line per message; the fuzzer reports on stderr.
        if (!freopen("/dev/null", "w", stdout))
            return static_cast<StunClientMsgHandler*>(nullptr);
        return new StunClientMsgHandler(nullptr);
    }();
    if (!handler)
        return 0;
    if (size > 4096)
        return 0;
    // As the socket hands it: the body and a closing NUL, len counting the NUL.
    std::vector<char> body(data, data + size);
    body.push_back('\0');
    std::vector<char> copy = body;
    handler->process_pkt(body.data(), static_cast<int>(body.size()));

    // Every row's field rule over the same body, so each rule sees every input.
    for (const auto* row = StunClientMsgHandler::msgHandleFuncs; row->name; ++row) {
        std::vector<char> b = copy;
        MessageParser parser(b.data(), static_cast<int>(b.size()), ';', ',');
        if (!parser.getHeader())
            break;
        char* fields[13] = {nullptr};
        if (StunClientMsgHandler::ReadFields(&parser, row->rule, fields)) {
            for (int i = 0; i < row->rule.count; ++i)
                if (fields[i])
                    (void)strlen(fields[i]);
            parser.getLeftDataLen();
            parser.getLeftData(true);
        }
    }
    return 0;
}
