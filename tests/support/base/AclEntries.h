#pragma once

#include <QProcess>
#include <QStringList>
#include <QtTest>

#include <unistd.h>

// Gives a file or folder the ACL entries that setfacl's arguments name, for
// a test that lets user 65534 in: the test is skipped without root (the
// entries name another user) or without setfacl (package acl), and fails
// where the file system takes no ACL.
#define VLX_SET_ACL(arguments)                                                                                   \
    do {                                                                                                         \
        if (::geteuid() != 0)                                                                                    \
            QSKIP("the entries name user 65534 and need root");                                                 \
        const int vlxSetAcl = QProcess::execute(QStringLiteral("setfacl"), QStringList(arguments));              \
        if (vlxSetAcl < 0)                                                                                       \
            QSKIP("setfacl (package acl) is missing");                                                           \
        QVERIFY2(vlxSetAcl == 0, "the file system takes no ACL");                                                \
    } while (false)
