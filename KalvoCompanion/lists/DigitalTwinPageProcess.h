#pragma once

#include "platform/core/Json.h"

#include <QByteArray>

namespace kalvo {

// The digital-twin web window's own process: the program started again with `argument`. It loads
// the window's module (the web engine) and shows the window; the web engine's helper processes
// and whatever the page kept end with this process, never in the program.
//
// It talks to the program in JSON objects, one a line. From the program, on standard input:
//   {"show": {"page": "<url>", "above": <X window id>}}
//                                  open the window on the page, or bring the open one forward
//   {"above": <X window id>}       the program's floating window changed (0: none floats); the
//                                  window goes over it, or takes its own level back
//   {"close": true}                close the window (the process then ends)
//   the end of the input           close the window and quit
// To the program, on standard output (other output there is not JSON and is skipped):
//   {"deepLink": "<url>"}          a link of the application's scheme the user followed
//   {"closed": true}               the window has closed; the process ends
class DigitalTwinPageProcess {
public:
    static constexpr const char* argument = "--digital-twin-page";

    static bool isRequested(int argc, char** argv);
    // Runs the window's process to its end; its exit status.
    static int run(int argc, char** argv);
};

} // namespace kalvo
