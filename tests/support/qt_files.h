#pragma once

#include "support/random_bytes.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstddef>

// random_bytes() for the Qt tests: the same bytes for the same seed.
inline QByteArray randomBytes(int n, unsigned int seed) {
    return QByteArray::fromStdString(random_bytes(static_cast<std::size_t>(n), seed));
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The whole of a file, or a text that no test expects when it cannot be read.
inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}
