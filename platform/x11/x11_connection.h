#pragma once
// The process's one connection to the X server, shared by the launcher
// window and message boxes. Events are routed to the window they belong to.
#include <X11/Xlib.h>

#include <string>

#include "platform/surface.h"

namespace platform::x11 {

class EventTarget {
public:
    virtual void HandleEvent(const XEvent& event) = 0;

protected:
    ~EventTarget() = default;
};

// Opens the connection at first use; null when there is no display, with the
// reason in *error.
Display* Connection(std::string* error);

// Creates a top-level window without decorations at bounds, for `target`.
::Window CreateTopLevel(EventTarget& target, int x, int y, int width, int height, bool fixed_size);
void DestroyTopLevel(::Window window);

// Handles every event that is waiting, routing each to its window.
void DispatchPending();

// Copies a picture onto a window at 0,0.
void PutPicture(::Window window, const Surface& picture);

}  // namespace platform::x11
