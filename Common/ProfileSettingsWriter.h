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

// Replaces the file at `path` with `text` through a new file of mode 0600 in the same
// folder, renamed over the old one once it is written whole: a write that fails leaves
// the old file as it was. 0 done, else the errno value of what failed.
int ReplaceSettingsFile(const char* path, const std::string& text);

#endif
