// A key=value text file read into memory, with [section] lines and typed look-ups that
// fall back to defaults. It only reads: nothing here ever writes the file.
#ifndef CCONFIGFILE_H
#define CCONFIGFILE_H

#include <map>
#include <set>
#include <string>

class CConfigFile {
public:
    // Keeps the path; a null or empty path sets the error flag. Reads nothing yet.
    explicit CConfigFile(const char* path);
    virtual ~CConfigFile();

    // Reads the file into memory; lines already in memory stay unless the file names them
    // again. 0 when the file was read; -1 for an empty path (nothing done, nothing printed)
    // or a file that cannot be opened (error flag set, message printed). Called once by
    // the owner right after construction.
    virtual int loadSetting();

    // The value of section+key. A null or empty key gives `def` ("" when null). A missing
    // key with a non-null default stores the default in memory and returns it; a missing
    // key with a null default is a required key: the error flag is set, a message is
    // printed and "" returned. `section` may be null or empty (no prefix).
    std::string getStringConfValue(const char* key, const char* def, const char* section);

    // The same for numbers: the stored text's leading number (0 when there is none). A
    // default of -1 marks a required key; any other default is stored as decimal text.
    int getNumberConfValue(const char* key, int def, const char* section);

    // Pointer to the first character that is not an ASCII blank; null gives null.
    static char* ltrim(char* text);
    // Cuts trailing blanks in place and returns the same pointer; null gives null.
    static char* rtrim(char* text);

    unsigned short getLocalListenPort() const { return m_localListenPort; }
    void setLocalListenPort(unsigned short port) { m_localListenPort = port; }
    int getLifeValueCheckInterval() const { return m_lifeValueCheckInterval; }
    int getMaxLifeValue() const { return m_maxLifeValue; }

    // 1 once an empty path, an unopenable file or a missing required key was met; never
    // cleared.
    int getErrorFlag() const { return m_errorFlag; }

protected:
    // Stores a value under a full key in memory only (the file is never written).
    void setConfValue(const std::string& fullKey, const std::string& value);
    // Everything in memory, by full key.
    const std::map<std::string, std::string>& settings() const { return m_settings; }
    // The path the file is read from.
    const std::string& path() const { return m_path; }
    // The names of the file's "[section]" lines, each once.
    const std::set<std::string>& sections() const { return m_sections; }

    unsigned short m_localListenPort = 0;
    int m_lifeValueCheckInterval = 0; // milliseconds
    int m_maxLifeValue = 0;           // seconds

private:
    void parseLine(char* line, std::string& section);
    static std::string fullKey(const char* key, const char* section);
    static void printMessage(const std::string& message);
    // Looks up a full key: the stored value, or null.
    const std::string* find(const std::string& key) const;
    void missingRequiredKey(const std::string& key);

    std::map<std::string, std::string> m_settings;
    std::set<std::string> m_sections;
    int m_errorFlag = 0;
    std::string m_path;
};

#endif
