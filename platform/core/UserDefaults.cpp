/*
 * Keeps typed preferences in memory and mirrors them to one JSON file. A setter checks and
 * normalises its value, changes the shared Store under its mutex, schedules a write and, once the
 * mutex is free, notifies the observers of that key; getters read memory alone. A registry of weak
 * pointers by absolute path lets instances on the same path share a Store, which reads its file
 * once, before anyone else can see it. Pending changes reach the file from the application's loop,
 * synchronize(), the application's shutdown or the Store's destructor, whichever comes first.
 */
#include "UserDefaults.h"

#include "Async.h"
#include "AtomicFile.h"
#include "Json.h"
#include "Logger.h"
#include "StateFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

namespace {

const Logger& logger()
{
    static const Logger instance("UserDefaults");
    return instance;
}

// Lists and maps nested deeper than this could be written but not read back: each level takes
// two levels of the file's JSON, under the file's own two.
constexpr int maximumValueDepth = (json::maximumNestingDepth - 3) / 2;

// NaN and infinities have no JSON form: one stored would make every later save fail.
bool isSupported(const QVariant& value, int depth = 0)
{
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
        return std::isfinite(value.toDouble());
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return true;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        // The outermost list is at depth 0, so maximumValueDepth levels pass and the next is
        // refused, even when it is empty. Plain values inside the last allowed level still pass,
        // as only containers are checked for depth.
        if (depth >= maximumValueDepth)
            return false;
        for (const auto& element : value.toList()) {
            if (!isSupported(element, depth + 1))
                return false;
        }
        return true;
    case QMetaType::QVariantMap:
        if (depth >= maximumValueDepth)
            return false;
        for (const auto& element : value.toMap()) {
            if (!isSupported(element, depth + 1))
                return false;
        }
        return true;
    // Unsigned 64-bit integers end here too, so every integer that gets past this check fits the
    // signed 64 bits it is stored in.
    default:
        return false;
    }
}

// Normalises to the canonical stored types.
QVariant canonical(const QVariant& value)
{
    // The typed getters compare the exact type id, so a value left as Int or QStringList would
    // read as absent. An int 3 becomes LongLong 3, a float 0.5 a double 0.5, and a string list a
    // QVariantList, at every level of nesting.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
        return QVariant(value.toLongLong());
    case QMetaType::Float:
        return QVariant(value.toDouble());
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QVariantList list;
        for (const auto& element : value.toList())
            list.append(canonical(element));
        return list;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map;
        // toMap() returns a new map on each call; begin() and end() must come from this one copy.
        const auto source = value.toMap();
        for (auto it = source.begin(); it != source.end(); ++it)
            map.insert(it.key(), canonical(it.value()));
        return map;
    }
    default:
        return value;
    }
}

// Wraps each value with the name of its type, as {"type": "integer", "value": 5}. Without the tag,
// data could not be told from a string when read back. Expects canonical() values: an Int or Float
// has no case here.
json::Json encode(const QVariant& value)
{
    json::Json tagged;
    switch (value.typeId()) {
    case QMetaType::Bool:
        tagged = { { "type", "bool" }, { "value", value.toBool() } };
        break;
    case QMetaType::LongLong:
        tagged = { { "type", "integer" }, { "value", value.toLongLong() } };
        break;
    case QMetaType::Double:
        tagged = { { "type", "double" }, { "value", value.toDouble() } };
        break;
    case QMetaType::QString:
        tagged = { { "type", "string" }, { "value", value.toString().toStdString() } };
        break;
    case QMetaType::QByteArray:
        // JSON strings hold Unicode text, which arbitrary bytes need not be, hence Base64.
        tagged = { { "type", "data" }, { "value", value.toByteArray().toBase64().toStdString() } };
        break;
    case QMetaType::QVariantList: {
        auto list = json::Json::array();
        for (const auto& element : value.toList())
            list.push_back(encode(element));
        tagged = { { "type", "array" }, { "value", list } };
        break;
    }
    case QMetaType::QVariantMap: {
        auto object = json::Json::object();
        const auto map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[it.key().toStdString()] = encode(it.value());
        tagged = { { "type", "dictionary" }, { "value", object } };
        break;
    }
    default:
        break;
    }
    return tagged;
}

// The reverse of encode(), giving the same canonical types. A missing or unknown tag, or a value
// that doesn't match its tag, throws; load() catches that and drops the whole file's values.
QVariant decode(const json::Json& tagged)
{
    const auto type = json::required<std::string>(tagged, "type");
    const auto& value = tagged.at("value");
    if (type == "bool")
        return value.get<bool>();
    if (type == "integer")
        return QVariant(value.get<qint64>());
    if (type == "double")
        return value.get<double>();
    if (type == "string")
        return QString::fromStdString(value.get<std::string>());
    if (type == "data")
        return QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>()));
    if (type == "array") {
        QVariantList list;
        for (const auto& element : value)
            list.append(decode(element));
        return list;
    }
    if (type == "dictionary") {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(QString::fromStdString(it.key()), decode(it.value()));
        return map;
    }
    throw DecodingError(DecodingError::Kind::dataCorrupted, "Unknown value type " + type);
}

// Writes every store's pending changes: run as the application object goes, after its loop.
void flushAllStores();

} // namespace

// The state shared by the instances on one file. The mutex guards the values, the observers, their
// next id and savePending; the path is set before the store is shared and read without the lock
// afterwards. Must be owned by a shared_ptr, since scheduleSave() takes a weak pointer to itself.
struct UserDefaults::Store : std::enable_shared_from_this<UserDefaults::Store> {
    // One registration. Held by shared pointer so that a notification already queued can still use
    // it after it has been removed from the map.
    struct Observer {
        QString key;
        std::function<void(const QVariant&)> callback;
        // Its thread is the one the callback runs on; becomes null when the object is destroyed,
        // and the observer is then skipped.
        QPointer<QObject> context;
        // Shared with the Subscription, which clears it; tested just before each call, so a queued
        // notification is dropped once the subscription has ended.
        std::shared_ptr<std::atomic<bool>> alive;
    };

    QString path;
    mutable QMutex mutex;
    std::map<QString, QVariant> values;
    uint64_t nextObserverId = 1;
    std::map<uint64_t, std::shared_ptr<Observer>> observers;
    // Changes not yet in the file.
    bool savePending = false;

    // Needs no lock, as the last owner is gone. A flush still queued will find its weak pointer
    // expired, so pending changes must be written here.
    ~Store()
    {
        if (savePending)
            save();
    }

    // Runs without the mutex, before the registry hands the store to anyone else. A missing file
    // simply means no preferences yet.
    void load()
    {
        // What a writer that died mid-write left beside the file goes.
        sweepBesideStateFile(path);
        QFile file(path);
        if (!file.exists())
            return;
        if (!file.open(QIODevice::ReadOnly)) {
            logger().logError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
            return;
        }
        try {
            const auto document = json::parse(file.readAll());
            for (auto it = document.at("values").begin(); it != document.at("values").end(); ++it)
                values.emplace(QString::fromStdString(it.key()), decode(it.value()));
        } catch (const std::exception& error) {
            // All or nothing: if the third entry fails to decode, the two already read go as well.
            values.clear();
            logger().logError(QStringLiteral("Ignoring unreadable preferences file %1: %2")
                                  .arg(path, QString::fromUtf8(error.what())));
        }
    }

    // Called with the mutex held.
    void save() const
    {
        auto object = json::Json::object();
        for (const auto& [key, value] : values)
            object[key.toStdString()] = encode(value);
        const json::Json document = { { "version", 1 }, { "values", object } };
        QByteArray bytes;
        try {
            bytes = json::dumpBytes(document);
        } catch (const std::exception& error) {
            logger().logError(QStringLiteral("Cannot encode preferences: %1").arg(QString::fromUtf8(error.what())));
            return;
        }
        // The folder may not exist at the first save. A failure here shows up as the failure of
        // the write below.
        QDir().mkpath(QFileInfo(path).absolutePath());
        // On a full disk the file keeps its previous values; these stay in memory and the next
        // change writes them all.
        if (const auto failure = writeStateFile(path, bytes))
            logger().logError(QStringLiteral("Preferences not saved: %1").arg(*failure));
    }

    // Called with the mutex held. The file is written once the application's loop gets to it: a
    // burst of changes (a window's settings, a queue) makes one write, one flush of the file and
    // of its folder, instead of one each. Without an application, at once.
    void scheduleSave()
    {
        // The flush already queued writes all values as they are when it runs, this change
        // included.
        if (savePending)
            return;
        QCoreApplication* application = QCoreApplication::instance();
        if (!application || QCoreApplication::closingDown()) {
            save();
            return;
        }
        static std::once_flag flushAtExit;
        // Calls still queued when the application object is destroyed are not run; this routine,
        // called from its destructor, writes what they would have. Once per process is enough,
        // since it goes through all stores.
        std::call_once(flushAtExit, [] { qAddPostRoutine(flushAllStores); });
        savePending = true;
        // Queued to the application's thread, whichever thread made the change. The weak pointer
        // keeps the pending call from prolonging the store's life.
        QMetaObject::invokeMethod(
            application,
            [weak = weak_from_this()] {
                if (auto store = weak.lock())
                    store->flush();
            },
            Qt::QueuedConnection);
    }

    // Does nothing when no change is pending, so a queued call that comes after synchronize()
    // costs no second write.
    void flush()
    {
        QMutexLocker lock(&mutex);
        if (!savePending)
            return;
        // Cleared before writing, so that the next change schedules a save again even if this one
        // fails.
        savePending = false;
        save();
    }

    // Stores a canonical value, or removes the key when the value is invalid. Removing a key that
    // isn't there neither saves nor notifies; storing a value equal to the old one does both.
    void change(const QString& key, const QVariant& value)
    {
        std::vector<std::shared_ptr<Observer>> toNotify;
        {
            QMutexLocker lock(&mutex);
            if (value.isValid())
                values[key] = value;
            else if (values.erase(key) == 0)
                return;
            scheduleSave();
            // Only collects the observers here. The mutex is not recursive, so a callback that
            // read or set a preference while it was held would deadlock.
            for (const auto& [id, observer] : observers) {
                if (observer->key == key)
                    toNotify.push_back(observer);
            }
        }
        for (const auto& observer : toNotify) {
            if (!observer->context)
                continue;
            // An observer on the changing thread is called before change() returns; others get the
            // value through their own thread's event loop.
            if (observer->context->thread() == QThread::currentThread()) {
                // An earlier callback in this same loop may have ended this subscription.
                if (observer->alive->load())
                    observer->callback(value);
                continue;
            }
            QMetaObject::invokeMethod(
                observer->context.data(),
                [observer, value] {
                    if (observer->alive->load())
                        observer->callback(value);
                },
                Qt::QueuedConnection);
        }
    }
};

namespace {

QMutex& registryMutex()
{
    static QMutex mutex;
    return mutex;
}

// Weak pointers, so that being listed doesn't keep a store alive. An expired entry stays until its
// path is opened again and is then replaced. Use only with registryMutex() held.
std::map<QString, std::weak_ptr<UserDefaults::Store>>& registry()
{
    static std::map<QString, std::weak_ptr<UserDefaults::Store>> stores;
    return stores;
}

// Takes strong pointers under the registry's mutex and writes after releasing it, so slow disk
// writes don't block the opening of other files.
void flushAllStores()
{
    std::vector<std::shared_ptr<UserDefaults::Store>> stores;
    {
        QMutexLocker lock(&registryMutex());
        for (const auto& [path, weak] : registry())
            if (auto store = weak.lock())
                stores.push_back(std::move(store));
    }
    for (const auto& store : stores)
        store->flush();
}

} // namespace

UserDefaults& UserDefaults::standard()
{
    static UserDefaults defaults(standardFilePath());
    return defaults;
}

QString UserDefaults::standardFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
        + bundleIdentifier() + QStringLiteral("/UserDefaults.json");
}

// Looks up and creates under one lock: two threads opening the same path get one store, and the
// second waits until the file has been loaded. The path is made absolute first, so a relative
// spelling finds the same entry.
UserDefaults::UserDefaults(const QString& filePath)
{
    const auto path = QFileInfo(filePath).absoluteFilePath();
    QMutexLocker lock(&registryMutex());
    auto& entry = registry()[path];
    m_store = entry.lock();
    if (!m_store) {
        m_store = std::make_shared<Store>();
        m_store->path = path;
        m_store->load();
        entry = m_store;
    }
}

UserDefaults::~UserDefaults() = default;

void UserDefaults::synchronize()
{
    m_store->flush();
}

QString UserDefaults::filePath() const
{
    return m_store->path;
}

bool UserDefaults::contains(const QString& key) const
{
    QMutexLocker lock(&m_store->mutex);
    return m_store->values.count(key) != 0;
}

QVariant UserDefaults::object(const QString& key) const
{
    QMutexLocker lock(&m_store->mutex);
    auto it = m_store->values.find(key);
    return it == m_store->values.end() ? QVariant() : it->second;
}

std::optional<bool> UserDefaults::boolValue(const QString& key) const
{
    const auto value = object(key);
    if (value.typeId() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

// Reads a stored double as well, truncated toward zero: 2.9 gives 2 and -2.9 gives -2. Other
// types, a bool or a numeric string included, count as absent.
std::optional<qint64> UserDefaults::integer(const QString& key) const
{
    const auto value = object(key);
    if (value.typeId() == QMetaType::LongLong)
        return value.toLongLong();
    if (value.typeId() == QMetaType::Double)
        return static_cast<qint64>(value.toDouble());
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const
{
    const auto value = object(key);
    // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::LongLong)
        return value.toDouble();
    return std::nullopt;
}

std::optional<QString> UserDefaults::string(const QString& key) const
{
    const auto value = object(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

std::optional<QByteArray> UserDefaults::data(const QString& key) const
{
    const auto value = object(key);
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

std::optional<QVariantList> UserDefaults::array(const QString& key) const
{
    const auto value = object(key);
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    return value.toList();
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString& key) const
{
    const auto value = object(key);
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value.toMap();
}

bool UserDefaults::set(const QString& key, const QVariant& value)
{
    if (!value.isValid()) {
        m_store->change(key, QVariant());
        return true;
    }
    if (!isSupported(value)) {
        // For a list or map this names the outer type, even when it is an element inside that was
        // refused.
        logger().logError(QStringLiteral("Refusing to store a value of type %1 under \"%2\": not storable")
                              .arg(QString::fromLatin1(value.typeName()), key));
        return false;
    }
    m_store->change(key, canonical(value));
    return true;
}

void UserDefaults::removeObject(const QString& key)
{
    m_store->change(key, QVariant());
}

// Call it on the thread that is to receive the changes: the context is taken from the calling
// thread. The callback hears of later changes only, not of the present value.
Subscription UserDefaults::observe(const QString& key, std::function<void(const QVariant&)> callback)
{
    auto observer = std::make_shared<Store::Observer>(Store::Observer {
        key, std::move(callback), detail::threadContext(), std::make_shared<std::atomic<bool>>(true) });
    uint64_t id;
    {
        QMutexLocker lock(&m_store->mutex);
        id = m_store->nextObserverId++;
        m_store->observers.emplace(id, observer);
    }
    // The subscription may outlive the store and must not keep it alive.
    std::weak_ptr<Store> weak = m_store;
    return Subscription([weak, id, alive = observer->alive] {
        // Cleared first, so notifications already collected or queued are dropped too. A callback
        // already running on another thread is not waited for.
        alive->store(false);
        if (auto store = weak.lock()) {
            // Declared after the strong pointer and so released before it, which matters if that
            // pointer turns out to be the store's last owner. Callbacks run without this mutex, so
            // one may end its own subscription.
            QMutexLocker lock(&store->mutex);
            store->observers.erase(id);
        }
    });
}

} // namespace platform
