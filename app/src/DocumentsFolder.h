// The user's Documents folder, where the application shell keeps "stun.config" and the QR
// image "qrimg.png". Found without any toolkit so the worker object and the windows agree.
#ifndef DOCUMENTSFOLDER_H
#define DOCUMENTSFOLDER_H

#include <string>

// The folder named by XDG_DOCUMENTS_DIR in `userDirsFile` (a user-dirs.dirs file; its
// "$HOME/..." form is taken relative to `home`), else home + "/Documents". An absent or
// unreadable file, a commented or malformed line and a relative value all fall back.
// Pure look-up: nothing is created. "" when home is empty.
std::string FindDocumentsFolder(const std::string& home, const std::string& userDirsFile);

// The user's Documents folder: the look-up above with $HOME (else the password database's
// home) and $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs). Found once per
// process, on the first call; the folder is created (mode 0700) when it is missing. Safe to
// call from any thread. "" when there is no home.
const std::string& DocumentsFolder();

// folder + "/" + name; "" when folder is empty (there is no folder), so that no caller
// reads or writes its file at the root of the file system.
std::string DocumentsPath(const std::string& folder, const char* name);

// The same in DocumentsFolder().
std::string DocumentsPath(const char* name);

#endif
