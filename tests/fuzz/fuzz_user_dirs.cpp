// Fuzzes the user-dirs reader of the Documents folder: any file gives an absolute folder.
#include "DocumentsFolder.h"
#include "FuzzInputFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInputFile file(data, size);
    if (file.path().empty())
        return 0;
    std::string folder = FindDocumentsFolder("/home/fuzz", file.path());
    if (folder.empty() || folder[0] != '/')
        abort();
    return 0;
}
