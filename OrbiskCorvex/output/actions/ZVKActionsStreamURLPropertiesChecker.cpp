/*
 * Finds out how a web page answers by requesting it through Qt and reading only the response's
 * status and headers. A check first looks for a known answer in the shared cache, then in the
 * checker's own map; otherwise it runs probes one after another, a redirect or the change to https
 * starting the next. Findings gather in m_checkedProperties until finish stores and reports them.
 * The reply handlers hold the checker weakly, so a shared_ptr must own it for a network check to
 * end.
 */
#include "ZVKActionsStreamURLPropertiesChecker.h"

#include "OrbiskCorvex/output/actions/ZVKActionsStreamURLProperties.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStreamURLPropertiesCache.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace {

constexpr int kMaximumRedirects = 5;

// The mere presence of one of these headers counts; its value is not read. Names are lowered first
// because servers may send them in any case.
bool restrictsFraming(const QNetworkReply& reply)
{
    for (const auto& pair : reply.rawHeaderPairs()) {
        const QByteArray name = pair.first.toLower();
        if (name == "x-frame-options" || name == "content-security-policy" || name == "x-content-security-policy")
            return true;
    }
    return false;
}

} // namespace

struct ZVKActionsStreamURLPropertiesChecker::Private {
    QObject context;
    std::unique_ptr<QNetworkAccessManager> session;
    QList<QSslCertificate> extraCertificates;
    QPointer<QNetworkReply> reply;
};

std::shared_ptr<ZVKActionsStreamURLPropertiesChecker> ZVKActionsStreamURLPropertiesChecker::create(std::string url)
{
    return std::make_shared<ZVKActionsStreamURLPropertiesChecker>(std::move(url));
}

ZVKActionsStreamURLPropertiesChecker::ZVKActionsStreamURLPropertiesChecker(std::string url)
    : m_url(std::move(url))
    , d(std::make_unique<Private>())
{
}

ZVKActionsStreamURLPropertiesChecker::~ZVKActionsStreamURLPropertiesChecker()
{
    // Aborting may emit finished at once, but the handlers can no longer lock their weak pointer
    // here and simply return.
    if (d->reply)
        d->reply->abort();
}

void ZVKActionsStreamURLPropertiesChecker::setDelegate(
    std::weak_ptr<ZVKActionsStreamURLPropertiesCheckerDelegate> delegate)
{
    m_delegate = std::move(delegate);
}

void ZVKActionsStreamURLPropertiesChecker::setAdditionalCaCertificatesPem(const std::string& pem)
{
    d->extraCertificates = QSslCertificate::fromData(QByteArray::fromStdString(pem), QSsl::Pem);
}

void ZVKActionsStreamURLPropertiesChecker::callDelegateWithProperties(unsigned properties)
{
    if (auto delegate = m_delegate.lock())
        delegate->actionsStreamURLPropertiesCheckerUrlAccessProperties(this, properties);
}

void ZVKActionsStreamURLPropertiesChecker::executeCheck()
{
    if (auto provider = ZVKActionsStreamURLPropertiesCache::sharedCacheProvider()) {
        if (const unsigned cached = provider->cachedPropertiesForURL(m_url)) {
            callDelegateWithProperties(cached);
            return;
        }
    }
    if (auto found = m_checkedPropertiesForURLs.find(m_url); found != m_checkedPropertiesForURLs.end()) {
        callDelegateWithProperties(found->second);
        return;
    }
    if (m_running)
        return;
    m_running = true;
    m_checkedProperties = 0;
    const QUrl address(QString::fromStdString(m_url), QUrl::StrictMode);
    const QString scheme = address.scheme().toLower();
    // Other schemes, such as file, end here with 1 | 4 = 5, without a request but stored and
    // reported like any other result.
    if (!address.isValid() || (scheme != "http" && scheme != "https")) {
        m_checkedProperties = ZVKActionsStreamURLPropertiesSSLFailed | ZVKActionsStreamURLPropertiesFramingAllowed;
        finish();
        return;
    }
    // Made only for pages on the network: a recording may show many local ones.
    if (!d->session)
        d->session = std::make_unique<QNetworkAccessManager>();
    probe(m_url, scheme == "https" ? Stage::secure : Stage::plain, 0);
}

void ZVKActionsStreamURLPropertiesChecker::probe(const std::string& url, Stage stage, int redirects)
{
    QNetworkRequest request { QUrl(QString::fromStdString(url)) };
    // Each hop must be seen here, since a step to plain http changes the findings and the hops are
    // counted.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(m_timeout.count()));
    if (stage == Stage::secure && !d->extraCertificates.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(d->extraCertificates);
        request.setSslConfiguration(ssl);
    }
    QNetworkReply* reply = d->session->get(request);
    d->reply = reply;
    std::weak_ptr<ZVKActionsStreamURLPropertiesChecker> weakSelf = weak_from_this();
    // Shared by both handlers of this reply so that only one of them acts on it.
    auto handled = std::make_shared<bool>(false);

    auto onResponse = [weakSelf, reply, stage, redirects, url, handled] {
        auto self = weakSelf.lock();
        if (!self || *handled)
            return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return; // no response yet
        *handled = true;
        const int code = status.toInt();
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        // Aborting may emit finished from inside this call; handled is already set, so the other
        // handler returns. deleteLater leaves the reply readable for the address and headers used
        // below.
        reply->abort(); // the body is never downloaded
        reply->deleteLater();
        // A 3xx without a usable target, such as 304, is taken as the page's own answer.
        if (code >= 300 && code < 400 && location.isValid()) {
            const QUrl next = reply->url().resolved(location);
            if (next.scheme().toLower() != "https") {
                self->m_checkedProperties
                    = (self->m_checkedProperties
                          & (ZVKActionsStreamURLPropertiesFramingAllowed | ZVKActionsStreamURLPropertiesFramingBlocked))
                    | ZVKActionsStreamURLPropertiesSSLFailed;
            }
            // The count is of hops already followed: at 0 to 4 another is made, at 5 the check
            // ends with what was found so far.
            if (redirects >= kMaximumRedirects) {
                self->finish();
                return;
            }
            // A plain hop in a secure chain is followed over plain http, as the site asks.
            self->probe(next.toString().toStdString(), stage, redirects + 1);
            return;
        }
        // The framing finding of the latest final response replaces an earlier one, so the secure
        // probe overrides the plain one. Error statuses such as 404 count as answers too.
        self->m_checkedProperties
            &= ~unsigned(ZVKActionsStreamURLPropertiesFramingAllowed | ZVKActionsStreamURLPropertiesFramingBlocked);
        self->m_checkedProperties |= restrictsFraming(*reply) ? ZVKActionsStreamURLPropertiesFramingBlocked
                                                              : ZVKActionsStreamURLPropertiesFramingAllowed;
        if (reply->url().scheme().toLower() == "https")
            self->m_checkedProperties |= ZVKActionsStreamURLPropertiesSSLTrusted;
        if (stage == Stage::plain) {
            // The secure probe starts from the page's own address, not from where the redirects
            // led, with a fresh hop count.
            QUrl secure(QString::fromStdString(self->m_url));
            secure.setScheme("https");
            self->probe(secure.toString().toStdString(), Stage::secure, 0);
            return;
        }
        self->finish();
    };
    auto onFinished = [weakSelf, reply, stage, handled, onResponse] {
        // A finished reply that does carry a status is still handled as a response; what gets past
        // this had none, as after a time-out, a refused connection or a rejected certificate.
        onResponse();
        auto self = weakSelf.lock();
        if (!self || *handled)
            return;
        *handled = true;
        reply->deleteLater();
        const unsigned framing = self->m_checkedProperties
            & (ZVKActionsStreamURLPropertiesFramingAllowed | ZVKActionsStreamURLPropertiesFramingBlocked);
        if (stage == Stage::plain) {
            // Nothing over http: the secure probe still decides.
            QUrl secure(QString::fromStdString(self->m_url));
            secure.setScheme("https");
            self->probe(secure.toString().toStdString(), Stage::secure, 0);
            return;
        }
        // Framing found over http is kept: 4 becomes 5, 8 becomes 9, and a 2 gained through a
        // redirect to https is dropped. With no framing finding the result is 5.
        self->m_checkedProperties &= ~unsigned(ZVKActionsStreamURLPropertiesSSLTrusted);
        if (framing)
            self->m_checkedProperties |= ZVKActionsStreamURLPropertiesSSLFailed;
        else
            self->m_checkedProperties
                = ZVKActionsStreamURLPropertiesSSLFailed | ZVKActionsStreamURLPropertiesFramingAllowed;
        self->finish();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &d->context, onResponse);
    QObject::connect(reply, &QNetworkReply::finished, &d->context, onFinished);
}

void ZVKActionsStreamURLPropertiesChecker::finish()
{
    // Cleared, and the result stored, before the report, so a delegate that calls executeCheck
    // again gets the stored answer instead of being turned away.
    m_running = false;
    const unsigned properties = m_checkedProperties;
    if (auto provider = ZVKActionsStreamURLPropertiesCache::sharedCacheProvider())
        provider->saveToCacheProperties(properties, m_url);
    m_checkedPropertiesForURLs[m_url] = properties;
    callDelegateWithProperties(properties);
}
