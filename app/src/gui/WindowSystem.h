// Whether the window system that Qt would use can be reached, found out before Qt starts:
// where it cannot, Qt's platform plugin ends the program with an abort, or waits for ever
// on a display that accepts and never answers. No Qt here.
#ifndef WINDOWSYSTEM_H
#define WINDOWSYSTEM_H

#include <string>

// How long a display may take to accept a connection and answer its first request.
const int kDisplayAnswerSeconds = 3;

// "" when Qt can reach a window system, judged as Qt chooses one from the environment:
// QT_QPA_PLATFORM names the platforms to try in turn ("name:options;name..."); without it
// Qt takes X11 (DISPLAY), or Wayland (WAYLAND_DISPLAY) in a Wayland session. An X display
// must accept a connection and answer the connection set-up within kDisplayAnswerSeconds
// (any answer counts, a refusal for want of authorization too: Qt brings its own); a
// Wayland display must have a compositor listening at its socket. A platform that is
// neither (offscreen, the tests' own) is left to Qt. Otherwise what stands in the way, as
// the middle of the line the program prints: which display, through which variable, and
// why it cannot be used.
std::string UnreachableWindowSystem();

#endif
