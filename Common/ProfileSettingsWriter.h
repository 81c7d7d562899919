// The writer of the six-line login profile file that the front ends hand to the client as
// its settings file. It only writes; the client reads the file with its settings reader.
#ifndef PROFILESETTINGSWRITER_H
#define PROFILESETTINGSWRITER_H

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

// Replaces the file at `path` with the notice line and "UserKey1=", "UserKey2=",
// "groupname=", "username=" and "passwd=" lines holding the values, each ended by a line
// feed. The file is made with mode 0600, and an existing file is set to 0600 too, since it
// holds the password digest. A value holding a line break would add lines of its own to
// the settings, so such a profile is refused before the file is touched. 0 written, -1 not
// (refused, cannot be created, or a write failed).
int WriteProfileSettings(const char* path, const ProfileSettings& profile);

#endif
