// Fuzzes the client's reading of its settings file: every key read into its member, and
// the lines that name a key it does not know or a number it cannot mean.
#include "CClientConfigFile.h"
#include "ClientFuzzKit.h"
#include "FuzzInputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

// The lines about the file go to standard error, where libFuzzer reports too: they are sent
// to /dev/null for the read only.
class QuietStderr {
public:
    QuietStderr()
    {
        fflush(stderr);
        m_saved = dup(2);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    ~QuietStderr()
    {
        fflush(stderr);
        if (m_saved >= 0) {
            dup2(m_saved, 2);
            close(m_saved);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int m_saved;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzkit::QuietStdout();
    FuzzInputFile file(data, size);
    if (file.path().empty())
        return 0;
    QuietStderr quiet;
    CClientConfigFile cfg(file.path().c_str(), nullptr, -1, nullptr, nullptr, nullptr, 0);
    volatile int n = cfg.getHeartBeatTxInterval() + cfg.getEncryptionFlag() + cfg.getForceForwardFlag();
    (void)n;
    return 0;
}
