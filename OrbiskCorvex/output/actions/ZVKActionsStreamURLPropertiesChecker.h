#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

class ZVKActionsStreamURLPropertiesChecker;

class ZVK_EXPORT ZVKActionsStreamURLPropertiesCheckerDelegate {
public:
    virtual ~ZVKActionsStreamURLPropertiesCheckerDelegate() = default;
    virtual void actionsStreamURLPropertiesCheckerUrlAccessProperties(
        ZVKActionsStreamURLPropertiesChecker* checker, unsigned properties)
        = 0;
};

// Probes a web page once: whether it allows framing and whether it answers securely with a
// trusted certificate (the flag set of ZVKActionsStreamURLProperties). An https address is only
// ever requested over https; an http address over http, then over https for the secure finding.
// Redirects are followed by hand, at most 5; each request times out after 10 s; certificates are
// verified. Every check ends in exactly one report (5 when nothing answers). Runs on the main
// thread (Qt's network access); reports arrive there, or at once when the answer is known.
class ZVK_EXPORT ZVKActionsStreamURLPropertiesChecker
    : public std::enable_shared_from_this<ZVKActionsStreamURLPropertiesChecker> {
public:
    static std::shared_ptr<ZVKActionsStreamURLPropertiesChecker> create(std::string url);
    ~ZVKActionsStreamURLPropertiesChecker();

    const std::string& url() const { return m_url; }
    void setDelegate(std::weak_ptr<ZVKActionsStreamURLPropertiesCheckerDelegate> delegate);
    void executeCheck();

    // Certificates trusted besides the system's (PEM text), and the time-out per request.
    void setAdditionalCaCertificatesPem(const std::string& pem);
    void setRequestTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

    explicit ZVKActionsStreamURLPropertiesChecker(std::string url);

private:
    struct Private;
    enum class Stage { plain, secure };
    void probe(const std::string& url, Stage stage, int redirects);
    void finish();
    void callDelegateWithProperties(unsigned properties);

    std::string m_url;
    unsigned m_checkedProperties = 0;
    std::map<std::string, unsigned> m_checkedPropertiesForURLs;
    std::weak_ptr<ZVKActionsStreamURLPropertiesCheckerDelegate> m_delegate;
    std::chrono::milliseconds m_timeout { 10000 };
    bool m_running = false;
    std::unique_ptr<Private> d;
};
