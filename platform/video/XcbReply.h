#pragma once

#include <cstdlib>

namespace platform {

// An xcb reply, freed with the scope that asked for it; empty when the request failed.
template <class T> struct XcbReply {
    T* value = nullptr;
    explicit XcbReply(T* reply)
        : value(reply)
    {
    }
    ~XcbReply() { std::free(value); }
    XcbReply(const XcbReply&) = delete;
    XcbReply& operator=(const XcbReply&) = delete;
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

} // namespace platform
