/*
 * Holds a frozen copy of a state object's name and states behind the same interface, so admission
 * rules can be asked about an earlier moment while the live object moves on.
 */
#pragma once

#include "OrbiskCorvex/output/outputs/ZVKOutputProtocols.h"

#include <memory>

// A snapshot of a state object.
class ZVK_EXPORT ZVKOutputStates : public ZVKOutputStateProtocol {
public:
    ZVKOutputStates(std::string name, ZVKOutputState state, ZVKOutputState destinationState);
    static std::shared_ptr<ZVKOutputStates> outputStates(const ZVKOutputStateProtocol& object);

    std::string name() const override { return m_name; }
    ZVKOutputState state() const override { return m_state; }
    ZVKOutputState destinationState() const override { return m_destinationState; }

private:
    std::string m_name;
    ZVKOutputState m_state;
    ZVKOutputState m_destinationState;
};
