#pragma once

#include <QObject>
#include <QString>

class Configuration;
class QAuthenticator;
class MainTaskSpecification;
class Mirrors;
class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkReply;
class QTimer;

// Drives update runs for the main window, which owns it. Owns the network access manager of
// every download, the mirror pool, a one-second poll of the download figures and the root task
// of the current run, and downloads the news banner image.
//
// Calling order: construct, connect, getBanner(); per run: if !busy(), initialize() and, when
// that succeeded, startUpdate(); after updateCanceled(), reset().
class UpdateEngine : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateEngine)

public:
    enum State {
        EngineIdle = 0,
        EngineReady = 1,
        EngineUpdating = 2,
        EngineFinished = 3,
        EngineCanceled = 4
    };

    // The banner image is dropped once more than this many bytes arrive.
    static constexpr qint64 MaxBannerImageSize = 270000;

    // configuration must outlive the engine.
    UpdateEngine(Configuration& configuration, QObject* parent);

    // Prepares a run: crypto, "mirrors.ini", resume or wipe of an interrupted run, the temporary
    // directory, the session record and a new mirror pool. True: state is EngineReady.
    bool initialize();
    // Creates the root task and executes it; always true.
    bool startUpdate();
    bool busy() const;
    // Back to EngineIdle; drops the root task of an ended run. The mirror pool stays.
    void reset();
    // Starts the banner query unless an image download is already in progress.
    void getBanner();
    // Removes the run's temporary directory and its session record.
    void cleanup();
    // Deletes the "_old_" copies of the special files in dir, left by a replacement while the
    // updater was running.
    static void removeOldFiles(const QString& dir);
    // Removes the new files a killed run left half-written, and calls removeOldFiles() on the
    // installation and its "imageformats" and "accessible" directories unless update.ini
    // records a run that has not ended. Called at start-up, only once this process is the
    // single instance.
    static void removeOldFilesAtStart();
    // Process-wide settings a run relies on; called first in main(), before the application.
    static void prepareProcess();
    // An HTTP proxy from the `proxy` setting: host, host:port, http://host:port or
    // http://user:password@host:port (port 3128 when none is given). False if unusable.
    static bool proxyFromSetting(const QString& setting, QNetworkProxy& proxy);
    // Adds the authorities of a PEM file to those trusted; a fatal error when it holds none.
    bool trustAuthorities(const QString& path);

    int state = EngineIdle;
    // The last run changed the installation: it finished, or it was cancelled only after its
    // replacement step had finished. False while a run goes on.
    bool installationChanged = false;

signals:
    // Ends the program with exit code 2 (the window shows the text first).
    void fatalError(QString errorMessage);
    // Relayed from the task that failed.
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    // Once a second during a run; speed is bytes since the previous poll. All zero at the end.
    void downloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed,
                          bool downloading);
    void message(QString message);
    // After the temporary files were removed and "Update successfully finished".
    void updateFinished();
    // The run ended by error or by the user; its temporary files stay for the next start.
    void updateCanceled();
    void bannerFound(QByteArray bannerImage, QString clickUrl);
    // The proxy wants a user name and password; a receiver that asks the user fills them in and
    // returns only then (direct connection). Emitted at most once per run.
    void proxyCredentialsNeeded(QString proxyName, QString* user, QString* password);

public slots:
    // The user's cancel; only during a run.
    void cancelUpdate();
    // Offers the credentials typed in this run; asks for them once when there is a user, else
    // says what update.ini needs.
    void onProxyAuthenticationRequired(const QNetworkProxy& proxy, QAuthenticator* authenticator);

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();
    void onBannerFound(const QString& bannerUrl, const QString& clickUrl);
    void onBannerDownloadFinished();
    void onBannermetaDataChanged();

private:
    void dropBanner();
    // Removes a run's temporary directory: its contents, then the directory itself.
    bool removeTempDir(const QString& dir);
    // UpdateIniData::get(), and a details-log line when the recorded directory is refused.
    bool recordedSession(int* version, QString* dir);

    Configuration& configuration;
    Mirrors* mirrors = nullptr;
    MainTaskSpecification* mainTask = nullptr;
    QTimer* timer;
    QNetworkAccessManager* networkAccessManager;
    QString bannerClickUrl;
    QNetworkReply* bannerReply = nullptr;
    // The proxy's failure is logged once per run, not once per request.
    bool proxyFailureReported = false;
    bool proxyCredentialsAsked = false;
    bool proxyRefusalReported = false;
    // Typed by the user; kept in memory only, for the life of this program.
    QString proxyUser;
    QString proxyPassword;
};
