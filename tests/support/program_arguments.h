#pragma once

#include <QByteArray>
#include <QList>

#include <initializer_list>
#include <vector>

// The command line of one Qt application object made by a test: the program
// name and the extra arguments. The application object keeps pointers to
// them, so they must outlive it.
struct ProgramArguments {
    ProgramArguments(const char* program, std::initializer_list<const char*> extra = {}) {
        storage << QByteArray(program);
        for (const char* a : extra)
            storage << QByteArray(a);
        for (QByteArray& a : storage)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        argc = storage.size();
    }
    QList<QByteArray> storage;
    std::vector<char*> pointers;
    int argc;
    char** argv() { return pointers.data(); }
};
