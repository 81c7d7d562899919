// The writer of the six-line login profile file that the front ends hand to the client as
// its settings file. It only writes; the client reads the file with its settings reader.
#ifndef PROFILESETTINGSWRITER_H
#define PROFILESETTINGSWRITER_H

#include <functional>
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

// Results of the two functions below besides 0 and errno values (which are positive).
// The path, its symbolic links followed, names something that is not a regular file (a
// folder, a device, a FIFO, a socket).
const int kSettingsNotRegularFile = -1;
// A symbolic link on the way lies in a shared folder (sticky, and others may write it, as
// /tmp) and belongs neither to this user nor to the folder's owner: anyone could have put
// it there to make this user write where it points. It is not followed.
const int kSettingsForeignLink = -2;
// The file lies in such a folder and belongs neither to this user nor to the folder's
// owner: whoever put it there reads what is written into it. It is not written.
const int kSettingsForeignFile = -3;
// A folder on the way belongs neither to root nor to this user: its owner could put
// anything in it, or move it away, while the tool reads and writes through it.
const int kSettingsForeignFolder = -4;
// A folder on the way that others may write (group or everyone) and that is not sticky:
// anyone who may write it could change what its names lead to.
const int kSettingsOpenFolder = -5;
// The file has more than one name (hard links) and lies in a shared folder, where anyone
// may have made the name to have this user rewrite someone else's file; it is replaced by
// a new file of its own, and refused where it could not be.
const int kSettingsSharedHardLink = -6;
// The file lies in a shared folder and belongs to root, and this user is not root: there
// only the file's owner may replace it, and it may not be written in place, since what the
// tool writes in such a folder must be a file of this user's own that no one else may read.
const int kSettingsSharedNotOwn = -7;
// The reason to show for a result: the system's text for an errno value, else a text of
// our own ("not a regular file" for kSettingsNotRegularFile). For a folder refused, the
// functions below give a fuller text that names it (their `reason`).
const char* SettingsFileErrorText(int err);

// Whether the settings file at `path` can be written now, without writing anything: 0, or
// why not. A missing file needs a folder the user may write; an existing one needs to be
// readable and writable itself, or a folder in which it may be replaced by a new file that
// keeps its owner; in a shared folder it is always replaced, by a new file of this user's
// own (kSettingsSharedHardLink, kSettingsSharedNotOwn, or the folder's errno value where
// that cannot be done). The path is walked one name at a time from "/" (a relative path from
// the working folder's own path), and every folder met, the working folder's too, must be
// root's or this user's and written by no one else (kSettingsForeignFolder,
// kSettingsOpenFolder), or be a shared one (sticky, others may write it, as /tmp), where
// each name met must be root's or this user's (kSettingsForeignLink, kSettingsForeignFile)
// and the next folder again one of theirs. Every symbolic link on the way (a folder's or
// the file's) is followed. A path of PATH_MAX bytes or more is refused (ENAMETOOLONG): the
// client could not open it. For a tool to say so before it asks for anything.
// `reason`, when given, gets the text to show for a refusal (it names a refused folder,
// its owner and what to do). `oldFile`, when given, gets the existing file opened for
// reading by that same walk (a regular file, opened without following a link or waiting
// on it), or -1 when there is none yet or it may not be read; the caller closes it. Its
// old values are read from it, never by the path again.
int CheckSettingsFileWritable(const char* path, std::string* reason = nullptr,
                              int* oldFile = nullptr);

// Puts `text` into the settings file at `path`, built whole beforehand. The path is walked
// and judged as CheckSettingsFileWritable does it, once, and everything after is done in
// the folder that walk found, by the file's name there: the existing file is opened (a link
// or another user's file that took its name since is refused), and its new text goes into
// a new file made in that folder without a name (O_TMPFILE), which gets the file's name
// only once it is whole: so the new text, which holds the password digest, is never left
// under another name, whatever ends the program. Where the file system cannot make such a
// file, a temporary name ".settings-XXXXXX" is used, removed on every failure. The file
// the links lead to is updated and the links stay. A new file gets mode 0600. An existing
// one is replaced through the new file, which takes its owner, group and mode (less the
// bits for others) and takes its name once written whole (linked under a temporary name
// and renamed over it at once: Linux cannot link a file over a name). Where such a new file
// could not stand for it (the folder may not be written, the file has other hard links,
// its owner or group cannot be given away), the file is rewritten in place instead: the new
// text goes over the old, the file is cut to the new length only after that, and a write
// that fails puts the old text and mode back. Not so in a shared folder, where anyone may
// have made the name or given the file its group: there the file is always replaced by a
// new one that belongs to this user and his own group, mode 0600, whatever the old one's
// owner, group and mode, and its other names (hard links) keep the old text; where that
// cannot be done it is refused (kSettingsSharedHardLink, kSettingsSharedNotOwn). Every new
// file has only the mode's permissions: the entries a folder's default ACL adds are taken
// off before the text goes in. Either way a failure leaves the file as it was and no temporary
// file behind; the file and then its folder are synced. Every signal that ends a program
// by default and comes from outside it (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM,
// SIGPIPE, the real-time ones...) waits on the calling thread meanwhile and takes its
// course once the file is whole and any temporary name gone; a write past a file size
// limit fails (EFBIG). 0 done, else one of the results above or the errno value of what
// failed.
int ReplaceSettingsFile(const char* path, const std::string& text);
// Makes the new text from the old: `old` is the file's text, null when there is no file
// yet. 0, or an errno value that stops the write with nothing written.
using SettingsTextMaker = std::function<int(const std::string* old, std::string* text)>;
// The same, with the text made from what the opened file holds: read from the file that is
// then replaced, never by its path again. An existing file that cannot be read is refused
// (EACCES).
// `reason`, when given, gets the text to show for a failure, as CheckSettingsFileWritable's.
int ReplaceSettingsFile(const char* path, const SettingsTextMaker& make,
                        std::string* reason = nullptr);

#endif
