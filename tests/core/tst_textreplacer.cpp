/*
 * Checks how placeholders such as {test} are replaced in strings and in files. The string tests
 * run in this process: a data table feeds a replacer set up afresh for each row, and two smaller
 * tests cover the translated {lang} and the search for the next placeholder. The file tests
 * compare bytes and permissions after a rewrite. Failures end the process with code 1, so these
 * cases run in a fixture program started by runFixture().
 */
#include "core/TextReplacer.h"
#include "platform/ProgramIdentity.h"

#include "support/base/TestPrograms.h"
#include "support/locale/MapTranslator.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Gives a marker text when the file cannot be opened, so a missing file is not mistaken for an
// empty one in a comparison.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeAll(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestTextReplacer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // Runs the file fixture on path; its log lines go to its standard error.
    QProcess *runFixture(const QString &path, const QStringList &extra = QStringList())
    {
        const QString registry = m_dir.filePath(QStringLiteral("child-registry"));
        // The temporary QSettings writes its file when it is destroyed at the end of this
        // statement, so the threshold is on disk before the child starts.
        QSettings(registry + QStringLiteral("/HKEY_CURRENT_USER/Software/Velmorworks/VelmorineLive.conf"),
                  QSettings::IniFormat)
            .setValue(QStringLiteral("MainApp/LogThreshold"), QStringLiteral("FATAL"));
        auto *child = new QProcess(this);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VLX_REGISTRY_ROOT"), registry);
        child->setProcessEnvironment(environment);
        child->start(TestSupport::TestPrograms::path(QStringLiteral("textreplacer_file")), QStringList{path} + extra);
        // Blocks for at most ten seconds and drops the result; the callers judge the run by exit
        // code, standard error and the file.
        child->waitForFinished(10000);
        return child;
    }

private slots:
    void initTestCase()
    {
        Platform::ProgramIdentity::apply();
        QVERIFY(m_dir.isValid());
    }

    void replace_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("result");

        QTest::newRow("constant") << "{test}" << "###TEST!!!!###";
        // Names are case-sensitive, and an unknown name is replaced by nothing, so just a and b
        // remain.
        QTest::newRow("names keep their case") << "a{TEST}b" << "ab";
        QTest::newRow("no placeholder") << "C:/Games/x.inf" << "C:/Games/x.inf";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("two placeholders") << "{test} and {logname}" << "###TEST!!!!### and /tmp/setup.log";
        QTest::newRow("unknown name between known ones")
            << "{test}{unknown}{test}" << "###TEST!!!!######TEST!!!!###";
        // Underscore, colon and blank are not name characters, so these braces are plain text and
        // stay, unlike a well-formed unknown name, which vanishes.
        QTest::newRow("underscore") << "{log_name}" << "{log_name}";
        QTest::newRow("colon") << "{a:b}" << "{a:b}";
        QTest::newRow("blank") << "{ }" << "{ }";
        QTest::newRow("empty braces") << "{}" << "{}";
        QTest::newRow("unclosed") << "{test" << "{test";
        QTest::newRow("double braces") << "{{test}}" << "{###TEST!!!!###}";
        QTest::newRow("placeholder in a constant") << "{nested}" << "<###TEST!!!!###>";
        // {brace} gives {te, which joins the following st} to form {test}, and the rescan replaces
        // that too.
        QTest::newRow("placeholder made across a constant's end") << "{brace}st}" << "###TEST!!!!###";
        QTest::newRow("function gets an empty argument") << "{echo}" << "echo()";
        QTest::newRow("lang untranslated") << "[{lang}]" << "[]";
        // While self is being expanded, {self} inside its own text counts as nothing: x-{self}y
        // becomes x-y.
        QTest::newRow("constant naming itself") << "{self}" << "x-y";
        // ping gives [{pong}], the function of pong gives pong({ping}), and the inner {ping} is
        // already being expanded, so it drops out.
        QTest::newRow("two constants naming each other") << "{ping}" << "[pong()]";
        // Made partly of the text after it: no cycle, the rescan ends.
        QTest::newRow("constant rebuilding itself") << "{half}lf}" << "{ha";
        QTest::newRow("constant opening a placeholder") << "{open}open}" << "{";
        QTest::newRow("cycle beside other placeholders") << "{test}{self}{test}" << "###TEST!!!!###x-y###TEST!!!!###";
        // The guard against cycles covers nesting, not repetition: nested may be used twice side
        // by side.
        QTest::newRow("same name in sibling texts") << "{twice}" << "<###TEST!!!!###><###TEST!!!!###>";
        QTest::newRow("non-ASCII") << QString::fromUtf8("Grüße {test} ✓") << QString::fromUtf8("Grüße ###TEST!!!!### ✓");
    }

    void replace()
    {
        QFETCH(QString, text);
        TextReplacer replacer;
        replacer.addConst("logname", "/tmp/setup.log");
        replacer.addConst("nested", "<{test}>");
        replacer.addConst("brace", "{te");
        replacer.addConst("self", "x-{self}y");
        replacer.addConst("ping", "[{pong}]");
        replacer.addFunc("pong", [](const QString &) { return QStringLiteral("pong({ping})"); });
        replacer.addConst("half", "{ha");
        replacer.addConst("open", "{");
        replacer.addConst("twice", "{nested}{nested}");
        replacer.addFunc("echo", [](const QString &argument) { return "echo(" + argument + ")"; });
        QTEST(replacer.replace(text), "result");
        // The maps are unchanged: a second run gives the same.
        QTEST(replacer.replace(text), "result");
    }

    // {lang} stands for the translation of the empty source text in context QObject. Without a
    // translator that is empty, as the last check shows.
    void langTranslatesTheEmptyText()
    {
        MapTranslator translator;
        translator.add("QObject", "", QString::fromUtf8("Sprache"));
        QCoreApplication::installTranslator(&translator);
        const QString result = TextReplacer().replace("[{lang}]");
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(result, QString::fromUtf8("[Sprache]"));
        QCOMPARE(TextReplacer::lang(QString()), QString());
    }

    // start is both the position to search from and, on a hit, the position found; end is one past
    // the closing brace. In {a}x{b2} a search from 2 finds the brace at 4 and sets end to 8.
    void findReplaceable()
    {
        TextReplacer replacer;
        int start = 2;
        int end = -7;
        QString name = "before";
        QString argument = "before";
        QCOMPARE(replacer.findReplaceable("{a}x{b2}", start, name, argument, end), QString("{b2}"));
        QCOMPARE(start, 4);
        QCOMPARE(end, 8);
        QCOMPARE(name, QString("b2"));
        QCOMPARE(argument, QString());

        // From 5 the search is past the last opening brace. A miss returns an empty text and
        // leaves start, end and name as they were.
        start = 5;
        QCOMPARE(replacer.findReplaceable("{a}x{b2}", start, name, argument, end), QString());
        QCOMPARE(start, 5);
        QCOMPARE(end, 8);
        QCOMPARE(name, QString("b2"));
    }

    void replaceInFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("result");

        const QByteArray install = QString::fromUtf8("/opt/Spiele/Grüße").toUtf8();
        QTest::newRow("empty file") << QByteArray() << QByteArray();
        QTest::newRow("no placeholder") << QByteArray("[Paths]\nroot=C:\\x\n") << QByteArray("[Paths]\nroot=C:\\x\n");
        QTest::newRow("CR LF kept") << QByteArray("a={test}\r\nb={instdir}\r\n")
                                    << "a=###TEST!!!!###\r\nb=" + install + "\r\n";
        QTest::newRow("last line without line end") << QByteArray("x\n{instdir}") << "x\n" + install;
        QTest::newRow("UTF-8 kept") << QByteArray("caf\xc3\xa9={test}\n") << QByteArray("caf\xc3\xa9=###TEST!!!!###\n");
        QTest::newRow("bytes that are no UTF-8 kept")
            << QByteArray("\xe9\xff=\x80{test}\n", 10) << QByteArray("\xe9\xff=\x80###TEST!!!!###\n", 18);
        // The lengths are given because a literal would otherwise end at its first zero byte.
        // Replacing six bytes by fourteen turns 11 into 19.
        QTest::newRow("zero bytes kept") << QByteArray("a\0b{test}\n\0", 11)
                                         << QByteArray("a\0b###TEST!!!!###\n\0", 19);
        QTest::newRow("unknown name removed") << QByteArray("{gone}x\n") << QByteArray("x\n");

        // The file is handled in pieces, and a placeholder split between two of them is not
        // recognised. After 4095 bytes the opening brace is byte 4096 and the name starts at 4097.
        const QByteArray longLine(4095, 'x');
        QTest::newRow("placeholder on a piece boundary stays")
            << longLine + "{test}\n" << longLine + "{test}\n";
        QTest::newRow("placeholders in long lines")
            << QByteArray(5000, 'y') + "{test}\n{test}" << QByteArray(5000, 'y') + "###TEST!!!!###\n###TEST!!!!###";
    }

    void replaceInFile()
    {
        QFETCH(QByteArray, content);
        const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(writeAll(path, content));
        // The rewrite must neither drop the group's read right nor give one to others.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));

        TextReplacer replacer;
        replacer.addConst("instdir", QString::fromUtf8("/opt/Spiele/Grüße"));
        replacer.replaceInFile(path);

        QTEST(readAll(path), "result");
        QCOMPARE(QFile::permissions(path) & (QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther),
                 QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
    }

    // The replacer ends its process when it cannot open the file, so this runs in a child. The
    // missing file must not be created along the way.
    void unreadableFileEndsTheProcess()
    {
        const QString path = m_dir.filePath(QStringLiteral("missing.cfg"));
        QProcess *child = runFixture(path);
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QCOMPARE(child->exitCode(), 1);
        QVERIFY(child->readAllStandardError().contains(("Failed to open file '" + path + "'").toUtf8()));
        QVERIFY(!QFile::exists(path));
    }

    void failedWriteKeepsTheFile()
    {
        // A folder of its own, so that the listing at the end shows any temporary file left behind
        // by the failed write.
        QTemporaryDir folder(m_dir.filePath(QStringLiteral("write-XXXXXX")));
        const QString path = folder.filePath(QStringLiteral("game.cfg"));
        // 15 bytes times 20 gives 300, which is passed on as the cap. With the fixture's
        // /opt/games/Velmorine each line grows to 26 bytes, 520 in all, so the write runs out of
        // room.
        const QByteArray content = QByteArray("path={instdir}\n").repeated(20);
        QVERIFY(writeAll(path, content));

        // The rewritten text is longer than the original and the cap.
        QProcess *child = runFixture(path, {QString::number(content.size())});
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QCOMPARE(child->exitCode(), 1);
        QVERIFY(child->readAllStandardError().contains(("Failed to write file '" + path + "'").toUtf8()));
        QCOMPARE(readAll(path), content);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"game.cfg"});
    }

    void fixtureRewritesAFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("fixture.cfg"));
        QVERIFY(writeAll(path, "path={instdir}\n"));
        QProcess *child = runFixture(path);
        QCOMPARE(child->exitCode(), 0);
        QCOMPARE(readAll(path), QByteArray("path=/opt/games/Velmorine\n"));
    }
};

QTEST_MAIN(TestTextReplacer)
#include "tst_textreplacer.moc"
