// The writer of the six-line login profile file that the front ends hand to the client as
// its settings file. It only writes; the client reads the file with its settings reader.
#ifndef PROFILESETTINGSWRITER_H
#define PROFILESETTINGSWRITER_H

#include <string>

// The values of the six lines, in file order after the notice line. A null value is "".
struct ProfileSettings {
    const char* userKey1;
    const char* userKey2;
    const char* groupName;
    const char* userName;
    const char* passwd;  // the password digest form, which the client accepts as the password
};

// The file's first line, without its line feed.
extern const char kProfileNoticeLine[];
// The keys of the five profile lines, in file order.
extern const char* const kProfileKeys[5];

// The five profile lines, "key=value" and a line feed each, in file order. False when a
// value holds a line break, which would add lines of its own to the settings.
bool ProfileSettingsLines(const ProfileSettings& profile, std::string (&lines)[5]);

// Replaces the file at `path` with the notice line and "UserKey1=", "UserKey2=",
// "groupname=", "username=" and "passwd=" lines holding the values, each ended by a line
// feed. The file is made with mode 0600, and an existing file is set to 0600 too, since it
// holds the password digest. A value holding a line break would add lines of its own to
// the settings, so such a profile is refused before the file is touched. 0 written, -1 not
// (refused, cannot be created, or a write failed).
int WriteProfileSettings(const char* path, const ProfileSettings& profile);

// The result of the two functions below when the path, its symbolic links followed,
// names something that is not a regular file (a folder, a device, a FIFO, a socket); any
// other result but 0 is an errno value.
const int kSettingsNotRegularFile = -1;
// The reason to show for such a result: the system's text, or "not a regular file".
const char* SettingsFileErrorText(int err);

// Whether the settings file at `path` can be written now, without writing anything: 0, or
// why not. A missing file needs a folder the user may write; an existing one needs to be
// writable itself, or a folder in which it may be replaced by a new file that keeps its
// owner. Symbolic links are followed. For a tool to say so before it asks for anything.
int CheckSettingsFileWritable(const char* path);

// Puts `text` into the settings file at `path`, built whole beforehand. Symbolic links are
// followed: the file they name is updated and the links stay. A new file gets mode 0600.
// An existing one is replaced through a new file in the same folder that takes its owner,
// group and mode (less the bits for others: it holds the password digest) and is renamed
// over it once written whole, so a failed write leaves it as it was. Where such a new file
// could not stand for it (the folder may not be written, the file has other hard links,
// its owner or group cannot be given away), the file is rewritten in place instead, which
// a failed write leaves cut. 0 done, else kSettingsNotRegularFile or the errno value of
// what failed.
int ReplaceSettingsFile(const char* path, const std::string& text);

#endif
