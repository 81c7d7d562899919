// The Documents folder on Linux: the XDG user-dirs setting, else ~/Documents.
#include "DocumentsFolder.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string trimmed(const std::string& s)
{
    // Strips spaces, tabs and carriage returns at both ends, so a file with CRLF line ends still
    // parses. For example, "  x \r" becomes "x", and a line of only blanks becomes "".
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The folder a value of XDG_DOCUMENTS_DIR names, or "" when it names none we can use.
std::string folderOfValue(std::string value, const std::string& home)
{
    // Strips one pair of surrounding quotes. An opening quote without a closing one rejects the
    // value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    else if (!value.empty() && value.front() == '"')
        return "";
    std::string folder;
    if (value == "$HOME")
        folder = home;
    else if (value.compare(0, 6, "$HOME/") == 0)
        folder = home + value.substr(5);
    else if (!value.empty() && value.front() == '/')
        folder = value;
    else
        return "";
    // Trailing slashes are dropped, but a lone "/" is kept, so that DocumentsPath never produces a
    // doubled slash.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string homeFolder()
{
    const char* home = getenv("HOME");
    if (home && *home)
        return home;
    // Reached when HOME is unset or empty.
    struct passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::string userDirsFile(const std::string& home)
{
    const char* config = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, the same as an unset one.
    if (config && *config == '/')
        return std::string(config) + "/user-dirs.dirs";
    return home + "/.config/user-dirs.dirs";
}

// Makes the folder and its missing parents, mode 0700. Failures are left to the first
// file opened in it, which reports them.
void makeFolders(const std::string& folder)
{
    // Makes each prefix that ends before a slash, then the whole path. For example, "/a/b" makes
    // "/a" and then "/a/b". Starting at 1 skips the empty prefix before the root. Results are not
    // checked, so existing folders are passed over.
    for (size_t i = 1; i <= folder.size(); ++i) {
        if (i == folder.size() || folder[i] == '/')
            mkdir(folder.substr(0, i).c_str(), 0700);
    }
}

}  // namespace

std::string FindDocumentsFolder(const std::string& home, const std::string& userDirs)
{
    if (home.empty())
        return "";
    std::string fallback = home + "/Documents";
    std::ifstream in(userDirs);
    std::string line;
    // Every assignment overwrites found, so a later unusable value resets it to the fallback even
    // after an earlier good one.
    std::string found = fallback;
    // The file is shell syntax: the last assignment wins.
    while (in && std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || trimmed(line.substr(0, eq)) != "XDG_DOCUMENTS_DIR")
            continue;
        std::string folder = folderOfValue(trimmed(line.substr(eq + 1)), home);
        found = folder.empty() ? fallback : folder;
    }
    return found;
}

const std::string& DocumentsFolder()
{
    static std::once_flag once;
    static std::string folder;
    // call_once ensures one thread does the look-up and folder creation while others wait, so
    // later changes to HOME are never seen.
    std::call_once(once, []() {
        std::string home = homeFolder();
        folder = FindDocumentsFolder(home, userDirsFile(home));
        if (!folder.empty())
            makeFolders(folder);
    });
    return folder;
}

std::string DocumentsPath(const std::string& folder, const char* name)
{
    if (folder.empty())
        return "";
    // A null name gives folder + "/".
    return folder + "/" + (name ? name : "");
}

std::string DocumentsPath(const char* name)
{
    return DocumentsPath(DocumentsFolder(), name);
}
