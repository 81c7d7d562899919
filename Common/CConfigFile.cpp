// Reading of key=value settings files and their typed look-ups with defaults.
#include "CConfigFile.h"

#include "Util.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// fgets buffer: a longer line arrives in parts, each read as a line of its own.
const int kLineBufferSize = 1024;
// Messages are cut to this many characters.
const size_t kMessageMax = 99;

bool isAsciiBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

CConfigFile::CConfigFile(const char* path)
{
    if (path == nullptr || *path == '\0')
        m_errorFlag = 1;
    else
        m_path = path;
}

CConfigFile::~CConfigFile() = default;

char* CConfigFile::ltrim(char* text)
{
    if (text == nullptr)
        return nullptr;
    while (isAsciiBlank(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

char* CConfigFile::rtrim(char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text);
    while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1])))
        --n;
    text[n] = '\0';
    return text;
}

int CConfigFile::loadSetting()
{
    if (m_path.empty())
        return -1;
    FILE* f = fopen(m_path.c_str(), "r");
    if (f == nullptr) {
        m_errorFlag = 1;
        printMessage(getGUILanguageStr("ErrorMsgOpenConfigFileFail", "Can not open config file") + ": " +
                     m_path);
        return -1;
    }
    std::string section;
    char line[kLineBufferSize];
    while (fgets(line, sizeof line, f) != nullptr)
        parseLine(line, section);
    fclose(f);
    return 0;
}

// One line (or one part of a long line), as fgets delivered it.
void CConfigFile::parseLine(char* line, std::string& section)
{
    // The line end goes first, CR included, so that a file with Windows line ends reads
    // exactly like one with plain newlines ("key=\r\n" is a key without a value).
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r')
        line[--n] = '\0';

    char* p = ltrim(line);
    if (*p == '\0' || *p == '#')
        return;

    if (*p == '[') {
        char* name = p + 1;
        char* close = strchr(name, ']');
        if (close != nullptr)
            *close = '\0';
        name = rtrim(ltrim(name));
        if (*name != '\0') {
            section = name;
            m_sections.insert(section);
        }
        return;
    }

    // Split like a tokenizer on '=': leading '=' are skipped, the key runs to the next
    // '=', the value is everything after it (further '=' belong to the value).
    while (*p == '=')
        ++p;
    char* eq = strchr(p, '=');
    if (*p == '\0' || eq == nullptr || eq[1] == '\0')
        return;
    *eq = '\0';
    char* key = rtrim(p);
    char* value = rtrim(ltrim(eq + 1));
    m_settings[section + key] = value;
}

std::string CConfigFile::fullKey(const char* key, const char* section)
{
    std::string full = (section != nullptr) ? section : "";
    return full + key;
}

const std::string* CConfigFile::find(const std::string& key) const
{
    auto it = m_settings.find(key);
    return it == m_settings.end() ? nullptr : &it->second;
}

void CConfigFile::setConfValue(const std::string& key, const std::string& value)
{
    m_settings[key] = value;
}

void CConfigFile::missingRequiredKey(const std::string& key)
{
    m_errorFlag = 1;
    printMessage(getGUILanguageStr("ErrorMsgLackCfgItem", "Lack config item") + " \"" + key + "\"!");
}

std::string CConfigFile::getStringConfValue(const char* key, const char* def, const char* section)
{
    if (key == nullptr || *key == '\0')
        return def != nullptr ? def : "";
    std::string full = fullKey(key, section);
    if (const std::string* value = find(full))
        return *value;
    if (def == nullptr) {
        missingRequiredKey(full);
        return "";
    }
    m_settings[full] = def;
    return def;
}

int CConfigFile::getNumberConfValue(const char* key, int def, const char* section)
{
    if (key == nullptr || *key == '\0')
        return def;
    std::string full = fullKey(key, section);
    if (const std::string* value = find(full))
        return ParseLeadingInt(value->c_str());
    if (def == -1) {
        missingRequiredKey(full);
        return -1;
    }
    m_settings[full] = std::to_string(def);
    return def;
}

// Printed as text: a '%' in a language text, a key or a path is shown as it is.
void CConfigFile::printMessage(const std::string& message)
{
    fputs(message.substr(0, kMessageMax).c_str(), stdout);
    fputs("\n", stdout);
    fflush(stdout);
}
