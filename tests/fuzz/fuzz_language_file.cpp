// Fuzzes the language text file: arbitrary contents, then text and result-code look-ups
// through it. The first input also decides the tables' texts, once per process.
#include "CConfigFile.h"
#include "FuzzInputFile.h"
#include "Util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInputFile file(data, size);
    if (file.path().empty())
        return 0;
    const std::string& path = file.path();
    CConfigFile* lang = new CConfigFile(path.c_str());
    lang->loadSetting();
    pGUILanguageCfgFile = lang;

    // Codes taken from the input's first bytes, short ones and null included.
    char code[4] = {};
    if (size > 0)
        memcpy(code, data, size < 3 ? size : 3);
    std::string text;
    parrseResultCode(code, &text);
    parrseIndexResultCode(code, &text);
    parrseResultCode(nullptr, &text);
    parrseIndexResultCode(code + 1, &text);
    for (const char* key : {"LoginFailed", "LoginSucc", "ErrorMsgWrongPasswd", "ErrorMsgUnknownError"})
        text += getGUILanguageStr(key, "default");
    for (const ResultCodeItem& row : glErrItem)
        if (memchr(row.text, '\0', sizeof row.text) == nullptr)
            abort();
    for (const ResultCodeItem& row : glErrItemOfIndexSrv)
        if (memchr(row.text, '\0', sizeof row.text) == nullptr)
            abort();

    pGUILanguageCfgFile = nullptr;
    delete lang;
    return 0;
}
