#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <string>

namespace kalvo {

// Why the reachability monitor could not be made or run; the code is the source's own.
class ReachabilityError : public std::exception {
public:
    enum class Kind { failedToCreateWithAddress, unableToSetCallback, unableToSetDispatchQueue, unableToGetFlags };

    ReachabilityError(Kind kind, int32_t code, QString address = {});

    Kind kind() const { return m_kind; }
    int32_t code() const { return m_code; }
    // For failedToCreateWithAddress: the address watched.
    const QString& address() const { return m_address; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Kind m_kind;
    int32_t m_code;
    QString m_address;
    std::string m_what;
};

} // namespace kalvo
