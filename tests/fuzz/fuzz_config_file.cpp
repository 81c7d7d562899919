// Fuzzes the settings-file reader with arbitrary file contents and checks what it keeps.
#include "CConfigFile.h"
#include "FuzzInputFile.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class Probe : public CConfigFile {
public:
    explicit Probe(const char* path) : CConfigFile(path) {}
    using CConfigFile::settings;
};

bool blankAtEnd(const std::string& s)
{
    return !s.empty() && (isspace(static_cast<unsigned char>(s.front())) ||
                          isspace(static_cast<unsigned char>(s.back())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInputFile file(data, size);
    if (file.path().empty())
        return 0;
    const std::string& path = file.path();
    {
        Probe cfg(path.c_str());
        if (cfg.loadSetting() != 0)
            abort();
        for (const auto& entry : cfg.settings()) {
            // A stored value never keeps blanks at its ends nor a line end.
            if (blankAtEnd(entry.second) || entry.second.find('\n') != std::string::npos)
                abort();
            // An empty full key (a blank key outside any section) is kept but not asked for.
            if (!entry.first.empty() && cfg.getStringConfValue(entry.first.c_str(), "d", nullptr) != entry.second)
                abort();
            volatile int n = cfg.getNumberConfValue(entry.first.c_str(), 0, nullptr);
            (void)n;
        }
        cfg.getNumberConfValue("LocalPortOffset", 0, nullptr);
        cfg.getStringConfValue("groupname", "", "KERNEL");
    }
    return 0;
}
