#include "config/configuration.h"
#include "config/installlayout.h"
#include "engine/updateengine.h"
#include "engine/updateinidata.h"
#include "install/filespecifications.h"
#include "support/bannerpeer.h"
#include "support/faulthttpserver.h"
#include "support/files.h"
#include "support/tasklog.h"
#include "support/treesnapshot.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

void writeSettings(const QString& group, const QVariantMap& values) {
    QSettings settings(InstallLayout::settingsFilePath(), QSettings::IniFormat);
    settings.beginGroup(group);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
}

} // namespace

// Every test gets a fresh installation directory and its own system temporary directory.
class TstUpdateEngine : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void proxy_data();
    void proxy();
    void unusableProxyIsNamed();
    void initializeNeedsMirrorsIni();
    void recordedDirectory_data();
    void recordedDirectory();
    void recordOfOtherVersionIsWiped();
    void cleanupRemovesDirectoryAndRecord();
    void removeOldFiles_data();
    void removeOldFiles();
    void setAsideCopiesAtStart_data();
    void setAsideCopiesAtStart();
    void sessionRecord();
    void bannerImageSizeCap_data();
    void bannerImageSizeCap();

private:
    // The settings files are read when the configuration is made: a test that changes them makes
    // it again.
    void newConfiguration();
    std::unique_ptr<QTemporaryDir> install, tmp;
    std::unique_ptr<Configuration> configuration;
};

void TstUpdateEngine::init() {
    install = std::make_unique<QTemporaryDir>();
    tmp = std::make_unique<QTemporaryDir>();
    qputenv("TMPDIR", QFile::encodeName(tmp->path()));
    InstallLayout::setAppRootPath(install->path());
    newConfiguration();
}

void TstUpdateEngine::newConfiguration() {
    configuration = std::make_unique<Configuration>();
    configuration->updateType = QStringLiteral("client_linux_amd64");
    configuration->clientVersion = 130;
}

void TstUpdateEngine::cleanup() {
    configuration.reset();
    InstallLayout::setAppRootPath({});
    install.reset();
    tmp.reset();
    qunsetenv("TMPDIR");
}

void TstUpdateEngine::proxy_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    const int http = QNetworkProxy::HttpProxy;
    const int invalid = QNetworkProxy::DefaultProxy;
    QTest::newRow("none, not even the system's")
        << "" << int(QNetworkProxy::NoProxy) << "" << 0 << ""
        << "";
    QTest::newRow("host") << "proxy.example" << http << "proxy.example" << 3128 << ""
                          << "";
    QTest::newRow("localhost:port") << "localhost:3128" << http << "localhost" << 3128 << ""
                                    << "";
    QTest::newRow("address:port") << "127.0.0.1:8080" << http << "127.0.0.1" << 8080 << ""
                                  << "";
    QTest::newRow("with port") << "http://proxy.example:8080" << http << "proxy.example" << 8080
                               << ""
                               << "";
    QTest::newRow("default port") << "http://proxy.example" << http << "proxy.example" << 3128 << ""
                                  << "";
    QTest::newRow("credentials") << "http://alice:s%40cret@proxy.example:8080" << http
                                 << "proxy.example" << 8080 << "alice"
                                 << "s@cret";
    QTest::newRow("invalid") << "http://[::1" << invalid << "" << 0 << ""
                             << "";
    QTest::newRow("other scheme") << "socks5://proxy.example:1080" << invalid << "" << 0 << ""
                                  << "";
    QTest::newRow("port out of range") << "proxy.example:70000" << invalid << "" << 0 << ""
                                       << "";
}

void TstUpdateEngine::proxy() {
    QFETCH(QString, setting);
    QFETCH(int, type);
    writeSettings("update", {{"proxy", setting}});
    newConfiguration();
    UpdateEngine engine(*configuration, nullptr);
    QSignalSpy fatalErrors(&engine, &UpdateEngine::fatalError);
    const QNetworkProxy proxy = engine.findChild<QNetworkAccessManager*>()->proxy();
    QCOMPARE(int(proxy.type()), type);
    QTEST(proxy.hostName(), "host");
    QTEST(int(proxy.port()), "port");
    QTEST(proxy.user(), "user");
    QTEST(proxy.password(), "password");
    const bool fatal = type == QNetworkProxy::DefaultProxy;
    // Reported after construction, when the window has connected to the engine.
    QCOMPARE(fatalErrors.size(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(fatalErrors.size(), fatal ? 1 : 0);
    if (fatal)
        QCOMPARE(fatalErrors.first().at(0).toString(),
                 QString("'%1' is an invalid proxy specification").arg(setting));
}

void TstUpdateEngine::unusableProxyIsNamed() {
    quint16 closedPort = 0;
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        closedPort = closed.serverPort();
    }
    const QString setting = QString("http://alice:s3cret@127.0.0.1:%1").arg(closedPort);
    writeSettings("update", {{"proxy", setting}});
    newConfiguration();
    UpdateEngine engine(*configuration, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    auto* nam = engine.findChild<QNetworkAccessManager*>();
    // Every request fails for the same reason; the log names it once.
    for (int i = 0; i < 2; ++i) {
        QNetworkReply* reply = nam->get(QNetworkRequest(QUrl("http://mirror.example/130/a")));
        QTRY_VERIFY(reply->isFinished());
        QVERIFY(reply->error() != QNetworkReply::NoError);
        reply->deleteLater();
    }
    QCOMPARE(messages.size(), 1);
    const QString line = messages.first().at(0).toString();
    QVERIFY2(line.startsWith(QString("The proxy 127.0.0.1:%1 cannot be used: ").arg(closedPort)),
             qPrintable(line));
    QVERIFY(!line.contains("s3cret"));
}

void TstUpdateEngine::initializeNeedsMirrorsIni() {
    UpdateEngine engine(*configuration, nullptr);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    QVERIFY(!engine.initialize());
    QCOMPARE(texts(fatal), QStringList{"mirrors.ini is missing, cannot proceed."});
    QVERIFY(!engine.busy());
    QVERIFY(
        QDir(tmp->path()).entryList({"quillon_temp_*"}, QDir::AllEntries | QDir::System).isEmpty());
}

void TstUpdateEngine::recordedDirectory_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("adopted");
    QTest::newRow("own session directory") << "own" << true;
    QTest::newRow("symbolic link to own directory") << "link" << false;
    QTest::newRow("group-writable directory") << "groupwritable" << false;
    QTest::newRow("directory of another owner") << "foreign" << false;
    QTest::newRow("private 0755 directory holding .ssh") << "home" << false;
    QTest::newRow("own directory of another temporary directory") << "outside" << false;
    QTest::newRow("named otherwise") << "wrongname" << false;
    QTest::newRow("no marker") << "nomarker" << false;
    QTest::newRow("marker is a link") << "markerlink" << false;
}

// Refused directories are recorded for another version: a wipe is what would hurt.
void TstUpdateEngine::recordedDirectory() {
    QFETCH(QString, kind);
    QFETCH(bool, adopted);
    QVERIFY(writeFile(install->filePath("mirrors.ini"), ""));
    newConfiguration();
    QVERIFY(configuration->createTempDir());
    QString planted = configuration->tempDir;
    QVERIFY(writeFile(planted + "/file.txt", "x"));
    const QByteArray native = QFile::encodeName(planted);
    QString recorded = planted;
    QTemporaryDir elsewhere;
    if (kind == "link") {
        recorded = tmp->filePath("quillon_temp_link");
        QVERIFY(QFile::link(planted, recorded));
    } else if (kind == "groupwritable") {
        QVERIFY(::chmod(native.constData(), 0770) == 0);
    } else if (kind == "foreign") {
        if (::geteuid() != 0)
            QSKIP("needs root to give the directory to another user");
        QVERIFY(::chown(native.constData(), 65534, 65534) == 0);
    } else if (kind == "home") {
        planted = recorded = elsewhere.filePath("home");
        QVERIFY(QDir().mkpath(planted + "/.ssh"));
        QVERIFY(::chmod(QFile::encodeName(planted).constData(), 0755) == 0);
        QVERIFY(writeFile(planted + "/.ssh/id_ed25519", "private key"));
    } else if (kind == "outside") {
        qputenv("TMPDIR", QFile::encodeName(elsewhere.path()));
        QVERIFY(configuration->createTempDir());
        qputenv("TMPDIR", QFile::encodeName(tmp->path()));
        planted = recorded = configuration->tempDir;
        QVERIFY(writeFile(planted + "/file.txt", "x"));
    } else if (kind == "wrongname") {
        recorded = tmp->filePath("session");
        QVERIFY(QDir().rename(planted, recorded));
        planted = recorded;
    } else if (kind == "nomarker" || kind == "markerlink") {
        const QString marker = planted + "/.quillon_session";
        // Unchecked: where no marker was ever written, the refusal below must hold all the same.
        QFile::rename(marker, elsewhere.filePath("marker"));
        if (kind == "markerlink")
            QVERIFY(QFile::link(elsewhere.filePath("marker"), marker));
    }
    const int version = adopted ? 130 : 120;
    UpdateIniData::modify(version, recorded, "client_linux_amd64");
    const TreeSnapshot before = snapshotTree(planted);
    configuration->tempDir.clear();

    UpdateEngine engine(*configuration, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    QCOMPARE(engine.state, int(UpdateEngine::EngineReady));
    if (adopted) {
        QCOMPARE(configuration->tempDir, recorded);
        QCOMPARE(texts(messages), QStringList{"Previous update session for v. 130 found"});
    } else {
        QVERIFY(configuration->tempDir != recorded);
        QVERIFY(InstallLayout::isSessionDirectory(configuration->tempDir));
        QCOMPARE(texts(messages),
                 QStringList{QString("Recorded session directory %1 was not made by the "
                                     "updater; left untouched")
                                 .arg(recorded)});
        // Not ours to touch: left exactly as it was.
        QCOMPARE(snapshotTree(planted), before);
    }
    int recordedVersion = 0;
    QString dir;
    QVERIFY(UpdateIniData::get(&recordedVersion, nullptr, &dir));
    QCOMPARE(dir, configuration->tempDir);
    QCOMPARE(recordedVersion, 130);
}

void TstUpdateEngine::recordOfOtherVersionIsWiped() {
    QVERIFY(writeFile(install->filePath("mirrors.ini"), ""));
    newConfiguration();
    QVERIFY(configuration->createTempDir());
    const QString old = configuration->tempDir;
    QVERIFY(QDir().mkpath(old + "/client/sub"));
    QVERIFY(writeFile(old + "/.hidden", "x"));
    QVERIFY(writeFile(old + "/client/sub/a.dll", "x"));
    UpdateIniData::modify(120, old, "client_linux_amd64");

    UpdateEngine engine(*configuration, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    QCOMPARE(
        texts(messages),
        (QStringList{QString("Cleanup previous session (v. 120, %1) files...").arg(old), "Ok"}));
    QVERIFY(!QFileInfo::exists(old));
    QVERIFY(configuration->tempDir != old);
    int version = 0;
    QVERIFY(UpdateIniData::get(&version, nullptr, nullptr));
    QCOMPARE(version, 130);
}

void TstUpdateEngine::cleanupRemovesDirectoryAndRecord() {
    writeSettings("Channel", {{"beta", true}});
    UpdateEngine engine(*configuration, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    engine.cleanup();
    const QStringList both{"Remove temporary files...", "Temporary files removed."};
    QCOMPARE(texts(messages), both);

    QVERIFY(configuration->createTempDir());
    QVERIFY(writeFile(configuration->tempDir + "/.partial", "x"));
    QVERIFY(QDir().mkpath(configuration->tempDir + "/client/deep"));
    QVERIFY(writeFile(configuration->tempDir + "/client/deep/file", "x"));
    // Links in the directory go; what they point to is never touched.
    QTemporaryDir outside;
    QVERIFY(writeFile(outside.filePath("kept"), "kept"));
    QVERIFY(QFile::link(outside.path(), configuration->tempDir + "/client/dirlink"));
    QVERIFY(QFile::link(outside.filePath("kept"), configuration->tempDir + "/filelink"));
    UpdateIniData::modify(130, configuration->tempDir, "client_linux_amd64");
    messages.clear();
    engine.cleanup();
    QCOMPARE(texts(messages), both);
    QVERIFY(!QFileInfo(configuration->tempDir).exists());
    QVERIFY(!QFileInfo(configuration->tempDir).isSymLink());
    QCOMPARE(readAll(outside.filePath("kept")), QByteArray("kept"));
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
    // The user's settings in the same file stay.
    QSettings settings(InstallLayout::settingsFilePath(), QSettings::IniFormat);
    QVERIFY(settings.value("Channel/beta").toBool());
    QVERIFY(!settings.childGroups().contains("current"));
}

void TstUpdateEngine::removeOldFiles_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");
    // What replacement sets aside for each special file is what the next start removes.
    for (const char* special : {"update", "libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4",
                                "libqgif.so", "libqjpeg.so", "libqtaccessiblewidgets.so"}) {
        FileReplaceSpecification spec;
        spec.fileName = special;
        QTest::newRow(qPrintable("copy of " + spec.fileName)) << spec.oldDestFileName() << true;
    }
    QTest::newRow("the updater") << "update" << false;
    QTest::newRow("a special file") << "libQtCore.so.4" << false;
    QTest::newRow("copy of another file") << "_old_other.so" << false;
    QTest::newRow("longer name") << "_old_libqjpeg.so.bak" << false;
    QTest::newRow("other letter case") << "_old_Update" << false;
    QTest::newRow("without the prefix's underscore") << "old_update" << false;
}

void TstUpdateEngine::removeOldFiles() {
    QFETCH(QString, name);
    QFETCH(bool, removed);
    QVERIFY(writeFile(install->filePath(name), "x"));
    UpdateEngine::removeOldFiles(install->path());
    QCOMPARE(QFile::exists(install->filePath(name)), !removed);
}
void TstUpdateEngine::setAsideCopiesAtStart_data() {
    QTest::addColumn<bool>("runRecorded");
    QTest::newRow("nothing recorded: removed") << false;
    QTest::newRow("run recorded: kept for its rollback") << true;
}

void TstUpdateEngine::setAsideCopiesAtStart() {
    QFETCH(bool, runRecorded);
    const QStringList copies{"_old_update", "imageformats/_old_libqjpeg.so",
                             "accessible/_old_libqtaccessiblewidgets.so"};
    for (const QString& copy : copies) {
        QVERIFY(QDir().mkpath(QFileInfo(install->filePath(copy)).path()));
        QVERIFY(writeFile(install->filePath(copy), "x"));
    }
    if (runRecorded) {
        QVERIFY(configuration->createTempDir());
        UpdateIniData::modify(130, configuration->tempDir, "client_linux_amd64");
    }
    UpdateEngine::removeOldFilesAtStart();
    for (const QString& copy : copies)
        QVERIFY2(QFile::exists(install->filePath(copy)) == runRecorded, qPrintable(copy));
}

void TstUpdateEngine::sessionRecord() {
    QVERIFY(configuration->createTempDir());
    const QString dir = configuration->tempDir;
    UpdateIniData::modify(125, dir, "client_linux_amd64");
    int version = 1;
    QString type = "unchanged", gotDir;
    QVERIFY(UpdateIniData::get(&version, &type, &gotDir));
    QCOMPARE(version, 125);
    QCOMPARE(type, QString("client_linux_amd64"));
    QCOMPARE(gotDir, dir);

    // A version that is not a number, or a directory that went, makes the record absent and
    // leaves the outputs alone.
    writeSettings("current", {{"version", "abc"}});
    version = 7;
    QVERIFY(!UpdateIniData::get(&version, nullptr, &gotDir));
    QCOMPARE(version, 7);
    UpdateIniData::modify(125, dir, "client_linux_amd64");
    QVERIFY(QDir(dir).removeRecursively());
    QVERIFY(!UpdateIniData::get(&version, nullptr, nullptr));
}

void TstUpdateEngine::bannerImageSizeCap_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<bool>("kept");
    QTest::newRow("270000 announced") << 270000 << true << true;
    QTest::newRow("270001 announced") << 270001 << true << false;
    QTest::newRow("270000 unannounced") << 270000 << false << true;
    QTest::newRow("270001 unannounced") << 270001 << false << false;
}

void TstUpdateEngine::bannerImageSizeCap() {
    QFETCH(int, size);
    QFETCH(bool, announced);
    QFETCH(bool, kept);
    FaultHttpServer http;
    QVERIFY(http.listen());
    FaultRule rule;
    rule.body = QByteArray(size, 'b');
    rule.sendContentLength = announced;
    http.setRule("/banner.png", rule);
    BannerPeer peer;
    peer.answer = (http.baseUrl() + "/banner.png,http://quillon.example/click").toLatin1();
    writeSettings("update", {{"server", "127.0.0.1"}, {"bannerPort", peer.port()}});
    newConfiguration();

    UpdateEngine engine(*configuration, nullptr);
    QSignalSpy found(&engine, &UpdateEngine::bannerFound);
    engine.getBanner();
    QTRY_COMPARE(http.requestCount("/banner.png"), 1);
    if (kept) {
        QTRY_COMPARE(found.size(), 1);
        QCOMPARE(found.first().at(0).toByteArray().size(), size);
        QCOMPARE(found.first().at(1).toString(), QString("http://quillon.example/click"));
    } else {
        QTRY_COMPARE(http.openResponses(), 0);
        QTest::qWait(200);
        QCOMPARE(found.size(), 0);
    }
}

QTEST_MAIN(TstUpdateEngine)
#include "tst_updateengine.moc"
