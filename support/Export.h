#pragma once

// What the libraries export. They are compiled with hidden visibility, so a shared library
// shows only what carries this mark; the same mark serves the library and its users. A static
// library is not affected.
#define MSGPASS_API __attribute__((visibility("default")))
