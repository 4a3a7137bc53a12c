/*
 * Copies the three values of a state object by separate reads, not as one atomic step.
 */
#include "ZVKOutputStates.h"

ZVKOutputStates::ZVKOutputStates(std::string name, ZVKOutputState state, ZVKOutputState destinationState)
    : m_name(std::move(name))
    , m_state(state)
    , m_destinationState(destinationState)
{
}

std::shared_ptr<ZVKOutputStates> ZVKOutputStates::outputStates(const ZVKOutputStateProtocol& object)
{
    return std::make_shared<ZVKOutputStates>(object.name(), object.state(), object.destinationState());
}
