#pragma once
// Xlib's default error handler ends the program on any X error, even on a request whose result
// nobody looks at: a property answered on a requestor's window that is already gone, a part of a
// frame copied while the window changed size. The window installs a handler of its own at start,
// over SDL's, that says each kind of error once on standard error (the request, the error and the
// resource) and lets the program go on; what the request was for is lost for that frame at most.
// The I/O error (the X server gone) still ends the program, as Xlib has it.

namespace gui {

// Installs the handler for the whole process. Where the window system is not X11, nothing.
void install_x_error_handler();

}  // namespace gui
