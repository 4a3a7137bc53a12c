#pragma once

#include <span>

namespace platform {

// Libraries loaded when the program first calls one of their functions, rather than with the
// program: the dynamic loader maps and relocates every linked library, and what it links in turn,
// at every start, before the first window shows, though many serve only once the user has signed
// in, or plays, records, calls or reads a document. They come in sets (below), each with a list of
// the functions the program calls (one file per set, e.g. FFmpegFunctionList.h); a call to a
// function missing from its list fails to link, with an undefined reference: add it there. Only
// functions can be reached so, not variables; and a C++ function's address, taken here, is not
// the library's own (a Qt signal, found by its address, could not be).
//
// Code calls the functions as usual. Each listed function is a jump through a slot; until the set
// is loaded every slot leads to a loader. The first call of any of them loads the set's libraries
// and fills every slot, then goes on, with its own arguments, into the library. A library that
// cannot be loaded ends the process with exit status 127 and a line on standard error, as the
// dynamic loader would have at the start.
//
// Each of the program's own shared libraries that calls into a set holds slots of its own; the
// libraries themselves are loaded once for the process. On a processor the jumps are not written
// for (anything but x86-64), the sets are linked as usual.

struct OnDemandFunction {
    int library; // index in the set's libraries
    const char* name; // its symbol
};

// Loads the libraries, by the names they are loaded by (their sonames), in order, and puts each
// function's address (its default version, as the linker would have bound it) into its slot
// (slots[i] for functions[i]). Ends the process, as said above, when a library or a function is
// missing.
void fillOnDemandSlots(
    std::span<const char* const> libraries, std::span<const OnDemandFunction> functions, std::span<void*> slots);

// The sets. Each function loads its set now if it is not loaded yet, and fills the slots of the
// caller's program or library. The first time it takes a few to tens of milliseconds: call them
// off the main thread once the program has shown itself, so that the first call that needs a set
// does not wait for it. Any thread.

// FFmpeg (libavformat, libavcodec, libavutil, libswscale, libswresample): with what they link in
// turn, some eighty libraries. Functions: FFmpegFunctionList.h.
void loadFFmpegLibraries();

// OpenCV's dnn and objdetect modules (which bring calib3d, features2d and flann), XNNPACK,
// pthreadpool, ONNX's checker, oneDNN and the OpenMP runtime its threads come from. Functions:
// InferenceFunctionList.h.
void loadInferenceLibraries();

// GStreamer (the core, its app and video libraries), which the cameras are read through.
// Functions: CameraFunctionList.h. GStreamer's type variables (GST_TYPE_FRACTION and the like)
// cannot be reached so: call their functions (gst_fraction_get_type()) instead.
void loadCameraLibraries();

// What only a call needs: libsrtp (which brings NSS) and libvpx. Functions: CallFunctionList.h.
void loadCallLibraries();

// The document libraries: cmark for Markdown, libzip, pugixml. Functions: DocumentFunctionList.h.
void loadDocumentLibraries();

// OpenSSL (libcrypto, libssl), for a call's DTLS and the program's own hashes and ciphers. Qt's
// TLS backend loads them too, on its own, for the first secure connection. Functions:
// TlsFunctionList.h.
void loadTlsLibraries();

} // namespace platform
