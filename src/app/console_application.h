// The one application object: the framework's console application and the client's
// LocalApplication. Created by the framework through the creation hook; every in-process event is
// bound on it and queued to it.
#pragma once

#include <wx/app.h>
#include <wx/cmdline.h>

#include <string>
#include <vector>

#include "app/local_application.h"
#include "app/termination_signal.h"
#include "control/client_lock.h"
#include "foundation/log/log_delivery.h"

namespace kt {

class ConsoleApplication : public wxAppConsole, public LocalApplication {
  public:
    // Opens the event queue (foundation/app_events.h); the destructor and CleanUp close it, so
    // that a worker thread's late post never reaches an application object that is going.
    // Ignores SIGPIPE and installs the SIGTERM handler, whose requests wait until the client
    // watches for them.
    ConsoleApplication();
    ~ConsoleApplication() override;

    bool OnInit() override;
    // The end of the event loop (a daemon's exit): delivers the records worker threads logged
    // since the loop last did.
    int OnExit() override;
    // Called by the framework before it lets go of the object.
    void CleanUp() override;
    // The framework calls this from a worker thread that has just queued a log record.
    void WakeUpIdle() override;
    // An exception nothing caught ends the client, and never with exit code 0: only an orderly
    // exit does that (reportUnhandledException).
    void OnUnhandledException() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;

  protected:
    void stopSignalWatching() override { terminationSignal_.stopWatching(); }

  private:
    // The start-up sequence; true runs the event loop.
    bool OnInitImpl();

    bool runCommandMode();
    bool anotherInstanceAnswers();
    // What a start beside a running client says: `answered` with that client's reply to
    // "IS SERVICE".
    void endSecondStart(bool answered, const wxString& reply);
    // False when another process holds the client lock: a client runs, too busy to answer, and
    // this start has ended as a second start does.
    bool takeClientLock();
    bool configFileUsable();
    bool logFileUsable(bool opened);
    bool becomeDaemon();
    void chooseLogTarget();
    void logStart();
    void applyLanguage();
    void initAdminIfSet();
    bool prepareVirtualHostController();
    bool startIPCServer();
    // Ends a start-up that failed: exit code 1 and no pid file left behind.
    bool failStart();
    // From here on SIGTERM starts the exit (after the daemon's fork: threads do not survive it).
    void watchTerminationSignal();

    bool commandLineAccepted_ = false;
    // Taken before anything is made, handed to the IPC server.
    ClientLock clientLock_;
    LogDelivery logDelivery_;
    TerminationSignal terminationSignal_;
};

// Set by main just before it enters the framework; until then the creation hook creates nothing.
extern bool creationAllowed;

// The framework's assertion handler: one "assert:" line to the system log and standard error.
void clientAssertHandler(const wxString& file, int line, const wxString& function,
                         const wxString& condition, const wxString& message);

// Inside a handler of an exception nothing else caught: the process will end with exit code 1,
// and the log, the system log and standard error say which exception ended it.
void reportUnhandledException();

// The process entry, given the arguments as main took them (command_line_bytes.h): returns the
// process-wide exit code.
int runClient(const std::vector<std::string>& arguments);

}  // namespace kt
