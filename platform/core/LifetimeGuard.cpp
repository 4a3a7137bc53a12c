/*
 * Makes the shared object whose release expires the guard's tokens.
 */
#include "LifetimeGuard.h"

namespace platform {

LifetimeGuard::LifetimeGuard()
    : m_alive(std::make_shared<char>(0))
{
}

} // namespace platform
