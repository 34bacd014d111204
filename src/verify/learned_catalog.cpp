#include "verify/learned_catalog.h"

#include "cartridges/cartridge.h"
#include "cartridges/ngp_cartridge.h"
#include "cartridges/ws_cartridge.h"
#include "catalogs/game_catalog_key.h"
#include "catalogs/game_descriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QString>

#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>

namespace {

const char* const FORMAT = "neotandro learned catalog";
const int VERSION = 1;
// A catalog far beyond any real collection is not read into memory.
const qint64 MAX_FILE_BYTES = 16 * 1024 * 1024;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

const char* system_name(system_type s) {
    switch (s) {
    case SYSTEM_NEO_GEO_POCKET:
        return "ngp";
    case SYSTEM_WONDERSWAN:
        return "ws";
    default:
        return "";
    }
}

system_type system_of(const QString& name) {
    if (name == QLatin1String("ngp"))
        return SYSTEM_NEO_GEO_POCKET;
    if (name == QLatin1String("ws"))
        return SYSTEM_WONDERSWAN;
    return SYSTEM_UNKNOWN;
}

QString key_text(std::uint64_t key) {
    char text[19];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(key));
    return QString::fromLatin1(text);
}

// Throws on anything that is not a well-formed entry.
learned_game entry_of(const QJsonValue& value) {
    if (!value.isObject())
        throw std::runtime_error("entry is not an object");
    const QJsonObject o = value.toObject();
    learned_game g;
    g.system = system_of(o.value(QLatin1String("system")).toString());
    bool ok = false;
    const QString key = o.value(QLatin1String("key")).toString();
    g.key = key.toULongLong(&ok, 16);
    const double size = o.value(QLatin1String("size")).toDouble(-1);
    if (g.system == SYSTEM_UNKNOWN || !ok || key.size() != 16 || size < 0 ||
        size > std::numeric_limits<std::uint32_t>::max() ||
        !o.value(QLatin1String("name")).isString())
        throw std::runtime_error("malformed entry");
    g.num_bytes = static_cast<std::uint32_t>(size);
    g.name = o.value(QLatin1String("name")).toString().toStdString();
    g.publisher = o.value(QLatin1String("publisher")).toString().toStdString();
    g.crc32 = o.value(QLatin1String("crc32")).toString().toStdString();
    g.sha1 = o.value(QLatin1String("sha1")).toString().toStdString();
    return g;
}

QJsonObject object_of(const learned_game& g) {
    QJsonObject o;
    o.insert(QLatin1String("system"), QLatin1String(system_name(g.system)));
    o.insert(QLatin1String("key"), key_text(g.key));
    o.insert(QLatin1String("name"), q(g.name));
    o.insert(QLatin1String("publisher"), q(g.publisher));
    o.insert(QLatin1String("size"), static_cast<double>(g.num_bytes));
    o.insert(QLatin1String("crc32"), q(g.crc32));
    o.insert(QLatin1String("sha1"), q(g.sha1));
    return o;
}

// Moves a damaged file out of the way under a name no earlier one took.
QString set_aside(const QString& path) {
    for (int n = 1; n < 1000; ++n) {
        const QString aside = path + QStringLiteral(".damaged-%1").arg(n);
        if (QFileInfo::exists(aside))
            continue;
        if (QFile::rename(path, aside))
            return aside;
        break;
    }
    return QString();
}

} // namespace

std::string learned_catalog::default_path() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return std::string();
    return (base + QStringLiteral("/neotandro/") + QLatin1String(FILE_NAME)).toStdString();
}

learned_catalog::learned_catalog(std::string path) : file(std::move(path)) {
    try {
        load();
    } catch (const std::exception& e) {
        // Nothing about a catalog file may stop the program.
        known.clear();
        damage_warning = std::string("The learned game catalog could not be read: ") + e.what();
    }
}

void learned_catalog::load() {
    if (file.empty())
        return;
    QFile in(q(file));
    const QFileInfo info(q(file));
    if (!info.exists())
        return;
    std::string problem;
    QByteArray bytes;
    // Whatever is there but is no file (a folder, say) is not ours to move.
    const bool opened = info.isFile() && in.open(QIODevice::ReadOnly);
    if (!opened)
        problem = "it cannot be opened";
    else if (in.size() > MAX_FILE_BYTES)
        problem = "it is too large";
    else
        bytes = in.readAll();
    in.close();

    std::map<std::pair<int, std::uint64_t>, learned_game> games;
    if (problem.empty()) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
        const QJsonObject root = doc.object();
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            problem = "it is not a JSON document";
        else if (root.value(QLatin1String("format")).toString() != QLatin1String(FORMAT) ||
                 root.value(QLatin1String("version")).toInt(-1) != VERSION ||
                 !root.value(QLatin1String("games")).isArray())
            problem = "it is not a learned catalog of this version";
        else {
            try {
                for (const QJsonValue& v : root.value(QLatin1String("games")).toArray()) {
                    const learned_game g = entry_of(v);
                    games[{g.system, g.key}] = g;
                }
            } catch (const std::exception& e) {
                problem = std::string("it holds a ") + e.what();
            }
        }
    }
    if (problem.empty()) {
        known.swap(games);
        return;
    }
    // Only a file that is there but unreadable as a catalog is moved aside;
    // one that cannot be opened at all is left alone and not written over.
    const QString aside = opened ? set_aside(q(file)) : QString();
    damage_warning = "The learned game catalog " + file + " is damaged (" + problem + ")";
    if (!aside.isEmpty())
        damage_warning +=
            "; it has been set aside as " + aside.toStdString() + " and a new one is started";
    else
        damage_warning += "; games learned now may not be kept";
}

std::string learned_catalog::warning() const {
    std::lock_guard<std::mutex> lock(mutex);
    return damage_warning;
}

std::size_t learned_catalog::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return known.size();
}

std::optional<learned_game> learned_catalog::find(system_type system, std::uint64_t key) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = known.find({system, key});
    if (it == known.end())
        return std::nullopt;
    return it->second;
}

void learned_catalog::learn(const learned_game& game) {
    if (game.system != SYSTEM_NEO_GEO_POCKET && game.system != SYSTEM_WONDERSWAN)
        throw std::invalid_argument("A learned game needs a system");
    std::lock_guard<std::mutex> lock(mutex);
    auto games = known;
    games[{game.system, game.key}] = game;
    save(games);
    known.swap(games);
}

void learned_catalog::save(
    const std::map<std::pair<int, std::uint64_t>, learned_game>& games) const {
    if (file.empty())
        throw std::runtime_error("There is no place to keep the learned game catalog");
    const QString path = q(file);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw std::runtime_error("Unable to create the folder of " + file);
    QJsonArray list;
    for (const auto& entry : games)
        list.append(object_of(entry.second));
    QJsonObject root;
    root.insert(QLatin1String("format"), QLatin1String(FORMAT));
    root.insert(QLatin1String("version"), VERSION);
    root.insert(QLatin1String("games"), list);
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);

    // Written beside the old file and renamed over it only once complete.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw std::runtime_error("Unable to write the learned game catalog " + file);
}

std::optional<std::uint64_t> game_catalog_key_of(const cartridge& cart, int slot) {
    if (slot == -1)
        slot = 0;
    try {
        if (const auto* ngp = dynamic_cast<const ngp_cartridge*>(&cart)) {
            const ngp_cartridge::game_metadata* header = ngp->get_game_metadata(slot);
            if (header)
                return ngp_game_catalog_key(*header);
        } else if (const auto* ws = dynamic_cast<const ws_cartridge*>(&cart)) {
            const ws_cartridge::game_metadata* footer = ws->get_game_metadata(slot);
            if (footer)
                return ws_game_catalog_key(*footer);
        }
    } catch (const std::exception&) {
        // not initialised, or no such slot
    }
    return std::nullopt;
}

learning_game_catalog::learning_game_catalog(game_catalog* shipped, const learned_catalog* learned)
    : shipped(shipped), learned(learned) {}

game_descriptor* learning_game_catalog::identify_game(cartridge* cartridge, int slot) {
    if (shipped) {
        if (game_descriptor* game = shipped->identify_game(cartridge, slot))
            return game;
    }
    if (!learned || !cartridge)
        return nullptr;
    const std::optional<std::uint64_t> key = game_catalog_key_of(*cartridge, slot);
    if (!key)
        return nullptr;
    const std::optional<learned_game> game = learned->find(cartridge->system(), *key);
    if (!game)
        return nullptr;
    auto* descriptor = new game_descriptor(game->name.c_str(), game->publisher.c_str());
    descriptor->system = game->system;
    descriptor->num_bytes = game->num_bytes;
    return descriptor;
}
