#pragma once

#include "Subscription.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace platform {

// Typed preferences in one JSON file, written atomically once the changes made meanwhile are in:
// when the application's loop next runs, at synchronize(), or as the application object goes
// (without one, at every change). Supported values:
// bool, integer, double, string, data, array and dictionary (nested of the same). A value read
// as another type is absent (integers and doubles convert into each other). Every instance on
// the same file in this process shares one store. Safe from any thread.
class UserDefaults {
public:
    // <XDG config>/<bundle id>/UserDefaults.json
    static UserDefaults& standard();
    static QString standardFilePath();

    explicit UserDefaults(const QString& filePath);
    ~UserDefaults();

    QString filePath() const;
    // Writes the changes not yet in the file now.
    void synchronize();

    bool contains(const QString& key) const;
    // The stored value (QMetaType Bool, LongLong, Double, QString, QByteArray, QVariantList,
    // QVariantMap), or an invalid QVariant.
    QVariant object(const QString& key) const;
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<qint64> integer(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QVariantList> array(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;

    // An invalid QVariant removes the key; an unsupported type, a NaN or infinite number (also
    // inside a list or map) or lists and maps nested 30 deep are refused (returns false) and the
    // stored value stays.
    bool set(const QString& key, const QVariant& value);
    void set(const QString& key, bool value) { set(key, QVariant(value)); }
    void set(const QString& key, int value) { set(key, QVariant(qint64(value))); }
    void set(const QString& key, qint64 value) { set(key, QVariant(value)); }
    void set(const QString& key, double value) { set(key, QVariant(value)); }
    void set(const QString& key, const QString& value) { set(key, QVariant(value)); }
    void set(const QString& key, const char* value) { set(key, QVariant(QString::fromUtf8(value))); }
    void set(const QString& key, const QByteArray& value) { set(key, QVariant(value)); }
    void removeObject(const QString& key);

    // Called with the new value (invalid when removed) after each change of `key`, on the
    // observing thread.
    [[nodiscard]] Subscription observe(const QString& key, std::function<void(const QVariant&)> callback);

    struct Store;

private:
    std::shared_ptr<Store> m_store;
};

} // namespace platform
