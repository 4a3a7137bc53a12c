#pragma once

#include "MentorInfo.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <exception>
#include <string>

namespace platform {
class HttpClient;
}

namespace kalvo {

// What the companion lists load their catalogs through.
class MentorDataLoading {
public:
    virtual ~MentorDataLoading() = default;
    // Every companion of "/cache/mentors.json", in file order.
    virtual QCoro::Task<MentorInfoList> loadMentors() = 0;
    // The companions of "/cache/mentors_featured.json", in file order.
    virtual QCoro::Task<MentorInfoList> loadFeaturedMentors() = 0;
};

// Fetches the two public catalog files of the content-delivery host, unauthenticated, and wraps
// each companion into a fresh record. Keeps no state between calls and writes nothing.
class MentorDataLoader : public MentorDataLoading {
public:
    enum class Environment { dev, prod };

    class APIError : public std::exception {
    public:
        enum class Kind { networkError, invalidURL, decodingFailed };
        APIError(Kind kind, std::exception_ptr underlying = nullptr);
        Kind kind() const { return m_kind; }
        // For networkError: what the transfer threw.
        std::exception_ptr underlying() const { return m_underlying; }
        const char* what() const noexcept override { return m_what.c_str(); }

    private:
        Kind m_kind;
        std::exception_ptr m_underlying;
        std::string m_what;
    };

    // The host both environments read; KALVO_CATALOG_URL overrides it for local runs.
    static QUrl defaultHostURL();

    explicit MentorDataLoader(
        Environment environment, QUrl hostURL = defaultHostURL(), platform::HttpClient* client = nullptr);

    Environment environment() const { return m_environment; }
    // The address of a catalog file; the environment does not change it.
    QUrl fileURL(const QString& path) const;

    QCoro::Task<MentorInfoList> loadMentors() override;
    QCoro::Task<MentorInfoList> loadFeaturedMentors() override;

private:
    QCoro::Task<QByteArray> fetch(QString path);

    Environment m_environment;
    QUrl m_hostURL;
    platform::HttpClient* m_client;
};

const char* toString(MentorDataLoader::Environment environment);

} // namespace kalvo
