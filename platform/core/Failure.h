#pragma once

#include <exception>

namespace platform {

// An error that is one case of an enumeration. Its what() is the case's name, given by a
// function `const char* caseName(Reason)` found next to the enumeration (by argument-dependent
// lookup: a friend of the enclosing class, or a function in its namespace).
template <class Reason> class Failure : public std::exception {
public:
    explicit Failure(Reason reason)
        : failure(reason)
    {
    }

    const char* what() const noexcept override { return caseName(failure); }

    Reason failure;
};

} // namespace platform
