#pragma once

#include <QString>
#include <QUrl>

namespace kalvo {

// The product's web pages by key: "portal" (the web app, ending in "/"), "myProfile" (its
// account page), "help" (the help centre); any other key gives the product's home page. Keys
// are compared exactly. The table is built once.
QUrl webPageURL(const QString& key);

// The product website's pages opened from the settings ("/terms", "/privacy").
QUrl websitePageURL(const QString& path);

} // namespace kalvo
